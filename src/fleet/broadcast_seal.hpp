#pragma once
/// How a broadcast published to a fleet's stream is told from the events on it: headers
/// with its id (random), its creation time and a seal over both and the body, made with
/// the broadcast token that every instance of the fleet holds. A message whose seal does
/// not hold is an ordinary event (whoever else can publish to the exchange cannot make
/// one), and the same broadcast published again keeps its id, so it is stored once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidewire::fleet {

inline constexpr std::string_view broadcast_id_header = "x-tidewire-broadcast-id";
inline constexpr std::string_view broadcast_at_header = "x-tidewire-broadcast-at-ms";
inline constexpr std::string_view broadcast_seal_header = "x-tidewire-broadcast-seal";

struct SealedBroadcast {
  std::string id;
  std::int64_t created_at_ms = 0;
  bool operator==(const SealedBroadcast&) const = default;
};

/// The seal: HMAC-SHA256 keyed with `token` over the id, the time and the body, in hex.
std::string broadcast_seal(std::string_view token, const SealedBroadcast& broadcast, std::string_view body);

/// The headers a broadcast is published with.
std::vector<std::pair<std::string, std::string>> broadcast_headers(std::string_view token,
                                                                   const SealedBroadcast& broadcast,
                                                                   std::string_view body);

/// The id and creation time of a message sealed as a broadcast with `token`; none for any
/// other message (no seal, a wrong one, an id of other than 1 to 64 letters, digits and
/// '-', or no token here).
std::optional<SealedBroadcast> sealed_broadcast(const std::vector<std::pair<std::string, std::string>>& headers,
                                                std::string_view body, const std::optional<std::string>& token);

}  // namespace tidewire::fleet
