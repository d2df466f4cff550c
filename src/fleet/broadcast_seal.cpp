#include "fleet/broadcast_seal.hpp"

#include <algorithm>
#include <charconv>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tidewire::fleet {

std::string broadcast_seal(std::string_view token, const SealedBroadcast& broadcast, std::string_view body) {
  const std::string data = broadcast.id + "\n" + std::to_string(broadcast.created_at_ms) + "\n" + std::string(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &length);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(digits[mac[i] >> 4]);
    hex.push_back(digits[mac[i] & 0xf]);
  }
  return hex;
}

std::vector<std::pair<std::string, std::string>> broadcast_headers(std::string_view token,
                                                                   const SealedBroadcast& broadcast,
                                                                   std::string_view body) {
  return {{std::string(broadcast_id_header), broadcast.id},
          {std::string(broadcast_at_header), std::to_string(broadcast.created_at_ms)},
          {std::string(broadcast_seal_header), broadcast_seal(token, broadcast, body)}};
}

std::optional<SealedBroadcast> sealed_broadcast(const std::vector<std::pair<std::string, std::string>>& headers,
                                                std::string_view body, const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  const std::string* id = nullptr;
  const std::string* at = nullptr;
  const std::string* seal = nullptr;
  for (const auto& [key, value] : headers) {
    if (key == broadcast_id_header) id = &value;
    if (key == broadcast_at_header) at = &value;
    if (key == broadcast_seal_header) seal = &value;
  }
  if (id == nullptr || at == nullptr || seal == nullptr) return std::nullopt;
  const bool plain_id = !id->empty() && id->size() <= 64 && std::all_of(id->begin(), id->end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
  if (!plain_id) return std::nullopt;
  SealedBroadcast broadcast{*id, 0};
  const auto [end, error] = std::from_chars(at->data(), at->data() + at->size(), broadcast.created_at_ms);
  if (error != std::errc{} || end != at->data() + at->size()) return std::nullopt;
  const std::string expected = broadcast_seal(*token, broadcast, body);
  if (seal->size() != expected.size() || CRYPTO_memcmp(seal->data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  return broadcast;
}

}  // namespace tidewire::fleet
