#include "resume/resume_id.hpp"

#include <array>
#include <charconv>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace tidewire::resume {
namespace {

constexpr std::size_t mac_digits = 12;
constexpr int number_base = 36;

char kind_letter(metrics::StreamKind kind) { return *metrics::letter_of(kind); }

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

ResumeIds::ResumeIds(std::string tag, std::string secret) : tag_(std::move(tag)), secret_(std::move(secret)) {}

std::string ResumeIds::mac_of(std::string_view head, std::string_view key) const {
  // The key follows a NUL, which neither the head nor a key from a URL path holds.
  std::string message(head);
  message.push_back('\0');
  message.append(key);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(), &size);
  static constexpr char hex[] = "0123456789abcdef";
  std::string mac;
  for (std::size_t i = 0; i < mac_digits / 2; ++i) {
    mac.push_back(hex[digest[i] >> 4]);
    mac.push_back(hex[digest[i] & 0xf]);
  }
  return mac;
}

std::string ResumeIds::id_of(metrics::StreamKind kind, std::string_view key, StreamPlace place) const {
  std::string id = tag_;
  id.push_back('-');
  id.push_back(kind_letter(kind));
  append_number(id, place.seq);
  id.push_back('-');
  append_number(id, static_cast<std::uint64_t>(std::max<std::int64_t>(place.at_ms, 0)));
  id += '-' + mac_of(id, key);
  return id;
}

std::optional<StreamPlace> ResumeIds::place_of(std::string_view id, metrics::StreamKind kind,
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
