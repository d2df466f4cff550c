#include "fleet/event_stream.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "common/helpers/sha256_hex.hpp"
#include "common/log_targets.hpp"
#include "common/logging.hpp"

namespace tidewire::fleet {
namespace {

/// The format of the keys and items made from a place; a new one makes a new fleet.
constexpr const char* place_format = "1";

}  // namespace

/// The shortest age bound a stream is declared with.
constexpr std::size_t min_stream_age_seconds = 24 * 3600;

amqp::StreamArguments stream_arguments(const AppConfig& config) {
  amqp::StreamArguments arguments;
  arguments.max_length_bytes = static_cast<std::int64_t>(config.event_stream_max_mib) << 20;
  arguments.max_segment_size_bytes = stream_segment_bytes;
  if (config.resume_retention_seconds) {
    // Resume ids stay good while the stream holds their message: at least the retention,
    // and never less than a day, so that a fleet that is down for a while loses no event
    // before it is stored.
    arguments.max_age = std::to_string(std::max<std::size_t>(*config.resume_retention_seconds, min_stream_age_seconds)) + "s";
  }
  return arguments;
}

std::string fleet_digest(const AppConfig& config) {
  return sha256_hex(fmt::format("stream={}\nexchange={}\nclaim-marker={}\nformat={}", config.event_stream.value_or(""),
                                config.checkpoint_events_exchange, config.claim_marker_address, place_format));
}

Result<StreamReady> prepare_stream(amqp::AmqpConnection& connection, const AppConfig& config) {
  const std::string& stream = *config.event_stream;
  Result<amqp_channel_t> channel = connection.open_channel();
  if (!channel) return std::move(channel).error();
  if (Result<void> exchange = connection.declare_exchange(*channel, config.checkpoint_events_exchange, "fanout");
      !exchange) {
    return Error{"Failed to declare exchange: " + exchange.error().message};
  }
  connection.close_channel(*channel);

  channel = connection.open_channel();
  if (!channel) return std::move(channel).error();
  const amqp::StreamArguments arguments = stream_arguments(config);
  Result<amqp::StreamDeclared> declared = connection.declare_stream(*channel, stream, arguments);
  if (!declared) return Error{"Failed to declare the event stream " + stream + ": " + declared.error().message};
  switch (*declared) {
    case amqp::StreamDeclared::declared:
      connection.close_channel(*channel);
      break;
    case amqp::StreamDeclared::not_a_stream:
      return StreamReady::not_a_stream;
    case amqp::StreamDeclared::arguments_differ: {
      // The broker names the first argument that differs: asked again with the type alone,
      // it names the type when the queue is not a stream.
      channel = connection.open_channel();
      if (!channel) return std::move(channel).error();
      Result<amqp::StreamDeclared> typed = connection.declare_stream(*channel, stream, amqp::StreamArguments{});
      if (!typed) return Error{"Failed to declare the event stream " + stream + ": " + typed.error().message};
      if (*typed == amqp::StreamDeclared::not_a_stream) return StreamReady::not_a_stream;
      if (*typed == amqp::StreamDeclared::declared) connection.close_channel(*channel);
      logging::logger_for(log_targets::amqp_consumer)
          ->warn("The event stream {} was declared with other arguments than x-max-length-bytes={}, "
                 "x-stream-max-segment-size-bytes={}{}: it is used as it is",
                 stream, *arguments.max_length_bytes, *arguments.max_segment_size_bytes,
                 arguments.max_age ? ", x-max-age=" + *arguments.max_age : std::string());
      break;
    }
  }

  channel = connection.open_channel();
  if (!channel) return std::move(channel).error();
  if (Result<void> bound = connection.bind_queue(*channel, stream, config.checkpoint_events_exchange, ""); !bound) {
    return Error{"Failed to bind the event stream " + stream + ": " + bound.error().message};
  }
  connection.close_channel(*channel);
  return StreamReady::ready;
}

Result<void> join_fleet_blocking(const AppConfig& config, FleetRecords& records) {
  const std::string digest = fleet_digest(config);
  Result<std::string> fleet = records.join_blocking(digest);
  if (!fleet) return Error{"Failed to join the fleet of " + *config.event_stream + ": " + fleet.error().message};
  if (*fleet != digest) {
    return Error{fmt::format("This instance cannot join the fleet of {} in {}: the fleet was started with another "
                             "stream, CHECKPOINT_EVENTS_EXCHANGE or CLAIM_MARKER_ADDRESS, and its instances would "
                             "make different keys and items from the same messages",
                             *config.event_stream, records.collection())};
  }
  if (Result<void> indexed = records.index_records_blocking(); !indexed) {
    return Error{"Failed to index the fleet's records beside " + records.collection() + ": " +
                 indexed.error().message};
  }
  Result<std::unique_ptr<amqp::AmqpConnection>> connection =
      amqp::AmqpConnection::open(config.checkpoint_events_amqp_url, true);
  if (!connection) {
    logging::logger_for(log_targets::amqp_consumer)
        ->warn("The broker cannot be reached to check the event stream {}: the consumer tries again", *config.event_stream);
    return {};
  }
  Result<StreamReady> ready = prepare_stream(**connection, config);
  if (ready && *ready == StreamReady::not_a_stream) {
    return Error{fmt::format("The queue {} is not a stream: name a stream in {}, or delete that queue",
                             *config.event_stream, event_stream_variable)};
  }
  if (!ready) {
    logging::logger_for(log_targets::amqp_consumer)
        ->warn("Failed to prepare the event stream {}: {}; the consumer tries again", *config.event_stream,
               ready.error().message);
  }
  return {};
}

}  // namespace tidewire::fleet
