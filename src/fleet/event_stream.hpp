#pragma once
/// The fleet's stream on the broker: a durable stream queue bound to the checkpoint
/// exchange, so that every event published there is kept once, in one order, for every
/// instance to read from any offset. Declared by whichever instance comes first; one
/// declared before with other arguments is used as it is.

#include <cstdint>
#include <string>

#include "common/amqp/amqp_connection.hpp"
#include "common/result.hpp"
#include "settings/config.hpp"
#include "store/fleet_records.hpp"

namespace tidewire::fleet {

/// The stream's segments: the disk bound and age retention take whole segments.
inline constexpr std::int64_t stream_segment_bytes = std::int64_t{64} << 20;

/// What the stream is declared with, from the settings.
amqp::StreamArguments stream_arguments(const AppConfig& config);

/// What the instances of a fleet must share to make the same keys and bytes from the
/// same messages: the stream, the exchange, the claim marker and the format of what is
/// made from a place. Kept in the store by the first; others must match it to join.
std::string fleet_digest(const AppConfig& config);

enum class StreamReady {
  ready,
  not_a_stream,  // a queue of the stream's name that is not a stream
};

/// Declares the exchange and the stream and binds them on `connection`, each step on a
/// channel of its own. Arguments that differ from the stream's own are logged, and the
/// stream is used as it is.
Result<StreamReady> prepare_stream(amqp::AmqpConnection& connection, const AppConfig& config);

/// At start: joins the fleet in the store (an instance whose digest differs from the
/// fleet's is refused) and makes sure the stream is a stream. A broker that cannot be
/// reached is left to the consumer, which tries again; an answer that the queue is not a
/// stream, or another fleet's digest, is an error.
Result<void> join_fleet_blocking(const AppConfig& config, FleetRecords& records);

}  // namespace tidewire::fleet
