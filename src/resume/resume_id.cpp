#include "resume/resume_id.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <charconv>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tidewire::resume {
namespace {

constexpr std::size_t mac_digits = 12;
constexpr int number_base = 36;

char kind_letter(StreamKind kind) { return *letter_of(kind); }

void append_number(std::string& out, std::uint64_t value) {
  std::array<char, 16> digits{};
  auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value, number_base);
  out.append(digits.data(), end);
}

/// A base-36 number in lowercase without leading zeros (so that one number has one text).
template <typename Number>
std::optional<Number> read_number(std::string_view text) {
  if (text.empty() || text.size() > 13 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  }
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, number_base);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string random_text(std::size_t length, std::string_view alphabet) {
  std::string bytes(length, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(length)) != 1) {
    throw std::runtime_error("the system's random source failed");
  }
  for (char& c : bytes) c = alphabet[static_cast<unsigned char>(c) % alphabet.size()];
  return bytes;
}

}  // namespace

struct ResumeIds::Keyed {
  using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  Context inner{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  Context outer{EVP_MD_CTX_new(), &EVP_MD_CTX_free};

  explicit Keyed(std::string_view secret) {
    // HMAC-SHA256: a key longer than the hash's block is hashed first, then padded.
    constexpr std::size_t block = 64;
    std::array<unsigned char, block> key{};
    if (secret.size() > block) {
      unsigned int size = 0;
      EVP_Digest(secret.data(), secret.size(), key.data(), &size, EVP_sha256(), nullptr);
    } else {
      std::copy(secret.begin(), secret.end(), key.begin());
    }
    std::array<unsigned char, block> pad{};
    for (auto [context, mask] : {std::pair{inner.get(), 0x36}, std::pair{outer.get(), 0x5c}}) {
      for (std::size_t i = 0; i < block; ++i) pad[i] = static_cast<unsigned char>(key[i] ^ mask);
      if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1 ||
          EVP_DigestUpdate(context, pad.data(), pad.size()) != 1) {
        throw std::runtime_error("cannot set up the resume ids' MAC");
      }
    }
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(pad.data(), pad.size());
  }
};

ResumeIds::ResumeIds(std::string tag, std::string secret)
    : tag_(std::move(tag)), keyed_(std::make_shared<const Keyed>(secret)) {
  OPENSSL_cleanse(secret.data(), secret.size());
}

std::string ResumeIds::mac_of(std::string_view head, std::string_view key) const {
  // The key follows a NUL, which neither the head nor a key from a URL path holds.
  thread_local const Keyed::Context work{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  static constexpr unsigned char separator = 0;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  const bool made = work && EVP_MD_CTX_copy_ex(work.get(), keyed_->inner.get()) == 1 &&
                    EVP_DigestUpdate(work.get(), head.data(), head.size()) == 1 &&
                    EVP_DigestUpdate(work.get(), &separator, 1) == 1 &&
                    EVP_DigestUpdate(work.get(), key.data(), key.size()) == 1 &&
                    EVP_DigestFinal_ex(work.get(), digest.data(), &size) == 1 &&
                    EVP_MD_CTX_copy_ex(work.get(), keyed_->outer.get()) == 1 &&
                    EVP_DigestUpdate(work.get(), digest.data(), size) == 1 &&
                    EVP_DigestFinal_ex(work.get(), digest.data(), &size) == 1;
  if (!made) throw std::runtime_error("cannot make a resume id's MAC");
  static constexpr char hex[] = "0123456789abcdef";
  std::string mac;
  for (std::size_t i = 0; i < mac_digits / 2; ++i) {
    mac.push_back(hex[digest[i] >> 4]);
    mac.push_back(hex[digest[i] & 0xf]);
  }
  return mac;
}

std::string ResumeIds::id_of(StreamKind kind, std::string_view key, StreamPlace place) const {
  std::string id = tag_;
  id.push_back('-');
  id.push_back(kind_letter(kind));
  append_number(id, place.seq);
  id.push_back('-');
  append_number(id, static_cast<std::uint64_t>(std::max<std::int64_t>(place.at_ms, 0)));
  id += '-' + mac_of(id, key);
  return id;
}

std::optional<StreamPlace> ResumeIds::place_of(std::string_view id, StreamKind kind,
                                               std::string_view key) const {
  if (id.size() > max_id_bytes || id.size() < tag_.size() + 1 + mac_digits) return std::nullopt;
  const std::size_t mac_start = id.size() - mac_digits;
  const std::string_view head = id.substr(0, mac_start - 1);
  if (id[mac_start - 1] != '-' || head.substr(0, tag_.size()) != tag_ || head.size() < tag_.size() + 2 ||
      head[tag_.size()] != '-' || head[tag_.size() + 1] != kind_letter(kind)) {
    return std::nullopt;
  }
  const std::string_view numbers = head.substr(tag_.size() + 2);
  const std::size_t dash = numbers.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto seq = read_number<std::uint64_t>(numbers.substr(0, dash));
  const auto at_ms = read_number<std::int64_t>(numbers.substr(dash + 1));
  if (!seq || !at_ms) return std::nullopt;
  const std::string expected = mac_of(head, key);
  if (CRYPTO_memcmp(expected.data(), id.data() + mac_start, mac_digits) != 0) return std::nullopt;
  return StreamPlace{*seq, *at_ms};
}

std::string new_instance_tag() { return random_text(6, "abcdefghijklmnopqrstuvwxyz0123456789"); }

std::string new_instance_secret() {
  return random_text(32, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
}

}  // namespace tidewire::resume
