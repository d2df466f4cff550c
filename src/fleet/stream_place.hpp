#pragma once
/// A message's place in a fleet's stream: the stream's epoch (offsets start again at 0
/// when a stream is deleted and declared again, and each such life is an epoch of its
/// own) and the message's offset. The fleet's instances read the same messages at the
/// same places, so what is made from a place is the same on all of them.

#include <cstdint>
#include <string>

#include "common/amqp/amqp_connection.hpp"

namespace tidewire::fleet {

struct StreamPlace {
  std::string epoch;
  std::int64_t offset = 0;
};

/// The key of the event read at `place` where a lone instance makes a fresh one (a
/// notification, a broadcast): every instance makes the same.
std::string place_key(const StreamPlace& place);

/// The digest a checkpoint keeps of the message it stands on, to tell the same message
/// at that offset from another one after the stream was made anew.
std::string message_digest(const amqp::Delivery& delivery);

}  // namespace tidewire::fleet
