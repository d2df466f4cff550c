#include "models/camel_case_keys.hpp"

#include <vector>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace tidewire {
namespace {

enum class CaseClass { lower, upper, uncased };
enum class WordMode { none, lower, upper };

constexpr UChar32 capital_sigma = 0x03A3;
constexpr UChar32 final_sigma = 0x03C2;

bool is_alphanumeric(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

CaseClass case_class(UChar32 c) {
  if (c < 0x80) {
    if (c >= 'a' && c <= 'z') return CaseClass::lower;
    if (c >= 'A' && c <= 'Z') return CaseClass::upper;
    return CaseClass::uncased;
  }
  if (u_hasBinaryProperty(c, UCHAR_LOWERCASE)) return CaseClass::lower;
  if (u_hasBinaryProperty(c, UCHAR_UPPERCASE)) return CaseClass::upper;
  return CaseClass::uncased;
}

void append_utf8(std::string& out, UChar32 c) {
  char buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(buffer, length, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buffer, static_cast<std::size_t>(length));
}

/// Full (possibly multi-character) case mapping of one character, root locale.
void append_mapped(std::string& out, UChar32 c, bool upper) {
  if (c < 0x80) {
    char ascii = static_cast<char>(c);
    if (upper && ascii >= 'a' && ascii <= 'z') ascii = static_cast<char>(ascii - 'a' + 'A');
    if (!upper && ascii >= 'A' && ascii <= 'Z') ascii = static_cast<char>(ascii - 'A' + 'a');
    out.push_back(ascii);
    return;
  }
  UChar source[U16_MAX_LENGTH];
  int32_t source_length = 0;
  UBool error = false;
  U16_APPEND(source, source_length, U16_MAX_LENGTH, c, error);
  if (error) {
    append_utf8(out, c);
    return;
  }
  UChar mapped[16];
  UErrorCode status = U_ZERO_ERROR;
  int32_t mapped_length = upper ? u_strToUpper(mapped, 16, source, source_length, "", &status)
                                : u_strToLower(mapped, 16, source, source_length, "", &status);
  if (U_FAILURE(status)) {
    append_utf8(out, c);
    return;
  }
  for (int32_t i = 0; i < mapped_length;) {
    UChar32 m;
    U16_NEXT(mapped, i, mapped_length, m);
    append_utf8(out, m);
  }
}

/// Lowercases a word; a capital sigma that ends it takes its final form.
void append_lowercase(std::string& out, const UChar32* word, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (word[i] == capital_sigma && i + 1 == length) {
      append_utf8(out, final_sigma);
    } else {
      append_mapped(out, word[i], false);
    }
  }
}

void append_word(std::string& out, const UChar32* word, std::size_t length, bool first_word) {
  if (first_word) {
    append_lowercase(out, word, length);
    return;
  }
  append_mapped(out, word[0], true);
  append_lowercase(out, word + 1, length - 1);
}

}  // namespace

std::string to_lower_camel_case(std::string_view key) {
  std::vector<UChar32> chars;
  chars.reserve(key.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(key.data());
  const auto size = static_cast<int32_t>(key.size());
  for (int32_t i = 0; i < size;) {
    UChar32 c;
    U8_NEXT(bytes, i, size, c);
    chars.push_back(c < 0 ? 0xFFFD : c);
  }

  std::string out;
  out.reserve(key.size());
  bool first_word = true;
  auto emit = [&](std::size_t from, std::size_t to) {
    append_word(out, chars.data() + from, to - from, first_word);
    first_word = false;
  };

  std::size_t i = 0;
  while (i < chars.size()) {
    if (!is_alphanumeric(chars[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < chars.size() && is_alphanumeric(chars[end])) ++end;

    // Split the segment [i, end) into words.
    std::size_t word_start = i;
    WordMode mode = WordMode::none;
    for (std::size_t k = i; k < end; ++k) {
      if (k + 1 == end) {
        emit(word_start, end);
        break;
      }
      const CaseClass c = case_class(chars[k]);
      const CaseClass n = case_class(chars[k + 1]);
      const WordMode next_mode =
          c == CaseClass::lower ? WordMode::lower : c == CaseClass::upper ? WordMode::upper : mode;
      if (next_mode == WordMode::lower && n == CaseClass::upper) {
        emit(word_start, k + 1);
        word_start = k + 1;
        mode = WordMode::none;
      } else if (mode == WordMode::upper && c == CaseClass::upper && n == CaseClass::lower) {
        emit(word_start, k);
        word_start = k;
        mode = WordMode::none;
      } else {
        mode = next_mode;
      }
    }
    i = end;
  }
  return out;
}

void rename_keys_to_camel_case(boost::json::value& value) {
  if (auto* array = value.if_array()) {
    for (auto& element : *array) rename_keys_to_camel_case(element);
    return;
  }
  auto* object = value.if_object();
  if (object == nullptr) return;
  boost::json::object renamed(object->storage());
  renamed.reserve(object->size());
  for (auto& member : *object) {
    rename_keys_to_camel_case(member.value());
    // operator[] keeps the position of a key already present; the later value replaces it.
    renamed[to_lower_camel_case(member.key())] = std::move(member.value());
  }
  *object = std::move(renamed);
}

}  // namespace tidewire
