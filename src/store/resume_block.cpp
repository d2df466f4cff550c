/*
 * Turns items into a flat run of bytes and back, and that run into a zstd frame and back. Writing
 * goes through append_item for each item and then compress once; reading goes through decompress
 * and then read_item repeatedly, each call starting where the last item ended. Nothing in the
 * bytes names a field, so append_item and read_item must keep the same order and widths.
 */
#include "store/resume_block.hpp"

#include <memory>

#include <zstd.h>

namespace tidewire::resume_block {
namespace {

// Shifting rather than copying memory keeps the bytes the same on any host: a 32-bit 300 becomes
// 2c 01 00 00.
template <typename Number>
void append_number(std::string& packed, Number value) {
  auto bits = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < sizeof(Number); ++i) {
    packed.push_back(static_cast<char>(bits & 0xff));
    bits >>= 8;
  }
}

template <typename Number>
bool take_number(std::string_view& rest, Number& value) {
  if (rest.size() < sizeof(Number)) return false;
  std::uint64_t bits = 0;
  // Starts at the highest byte; without the unsigned cast a byte of 0x80 or more would sign-extend
  // and overwrite the bits above it.
  for (std::size_t i = sizeof(Number); i-- > 0;) bits = (bits << 8) | static_cast<unsigned char>(rest[i]);
  value = static_cast<Number>(bits);
  rest.remove_prefix(sizeof(Number));
  return true;
}

void append_text(std::string& packed, std::string_view text) {
  append_number(packed, static_cast<std::uint32_t>(text.size()));
  packed.append(text);
}

bool take_text(std::string_view& rest, std::string_view& text) {
  std::uint32_t length = 0;
  // When the text is short, `rest` has already moved past the length, so a caller must give up on
  // it after a failure.
  if (!take_number(rest, length) || rest.size() < length) return false;
  text = rest.substr(0, length);
  rest.remove_prefix(length);
  return true;
}

}  // namespace

void append_item(std::string& packed, const ItemView& item) {
  append_number(packed, item.seq);
  append_number(packed, item.at_ms);
  append_text(packed, item.key);
  append_text(packed, item.source);
  append_text(packed, item.json);
}

// Works on a copy of the view, so the caller advances by the length returned. That is at least 28
// bytes (8 + 8 + three lengths of 4), so a loop over items always ends. After an error `item` may
// be partly filled.
Result<std::size_t> read_item(std::string_view packed, ItemView& item) {
  std::string_view rest = packed;
  if (!take_number(rest, item.seq) || !take_number(rest, item.at_ms) || !take_text(rest, item.key) ||
      !take_text(rest, item.source) || !take_text(rest, item.json)) {
    return Error{"a block of the resume log is cut short"};
  }
  return packed.size() - rest.size();
}

std::string compress(std::string_view packed) {
  // The fastest level (the writer compresses every group before it sends it), and a
  // checksum, so that a block changed in the store is refused rather than misread.
  thread_local const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context = [] {
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> made(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter(made.get(), ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setParameter(made.get(), ZSTD_c_checksumFlag, 1);
    return made;
  }();
  std::string stored(ZSTD_compressBound(packed.size()), '\0');
  const std::size_t size = ZSTD_compress2(context.get(), stored.data(), stored.size(), packed.data(), packed.size());
  // Cannot fail with a buffer of the bound's size.
  stored.resize(ZSTD_isError(size) ? 0 : size);
  return stored;
}

Result<std::string> decompress(std::string_view stored) {
  const unsigned long long size = ZSTD_getFrameContentSize(stored.data(), stored.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
    return Error{"a block of the resume log is not a compressed frame of known size"};
  }
  // Checked before the allocation below, which takes its size from the frame's own header.
  if (size > max_packed_bytes) return Error{"a block of the resume log says it holds more than 64 MiB"};
  std::string packed(static_cast<std::size_t>(size), '\0');
  const std::size_t got = ZSTD_decompress(packed.data(), packed.size(), stored.data(), stored.size());
  if (ZSTD_isError(got) || got != packed.size()) {
    return Error{std::string("a block of the resume log does not decompress: ") +
                 (ZSTD_isError(got) ? ZSTD_getErrorName(got) : "shorter than it says")};
  }
  return packed;
}

}  // namespace tidewire::resume_block
