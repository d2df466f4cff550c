#include "fleet/stream_place.hpp"

#include "common/helpers/sha256_hex.hpp"

namespace tidewire::fleet {

std::string place_key(const StreamPlace& place) {
  return "stream:" + place.epoch + ":" + std::to_string(place.offset);
}

std::string message_digest(const amqp::Delivery& delivery) {
  std::string all = std::to_string(delivery.body_size) + "\n" + delivery.body;
  for (const auto& [key, value] : delivery.own_headers) all += "\n" + key + "=" + value;
  return sha256_hex(all);
}

}  // namespace tidewire::fleet
