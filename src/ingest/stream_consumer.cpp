#include "ingest/stream_consumer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/helpers/wall_clock.hpp"
#include "common/log_targets.hpp"
#include "common/logging.hpp"
#include "fleet/event_stream.hpp"
#include "fleet/stream_place.hpp"
#include "ingest/consumer_supervisor.hpp"
#include "ingest/fleet_reading.hpp"
#include "metrics/service_metrics.hpp"

namespace tidewire {
namespace {

/// Chunks the broker sends ahead at most (a stream's prefetch counts chunks, not
/// messages); the bytes waiting are bounded as on a queue.
constexpr std::uint16_t stream_prefetch = 16;
/// What the look at the stream's end lets the broker send ahead.
constexpr std::uint16_t end_prefetch = 256;
constexpr std::chrono::seconds checkpoint_interval{1};
constexpr std::chrono::minutes purge_interval{1};
/// A process whose checkpoint is older than this is gone: the records of stored places are
/// not kept for it.
constexpr std::chrono::minutes live_process{10};
/// How long the end of the stream is looked for once its last chunk has come: the highest
/// offset seen by then is the end (messages published meanwhile may count or not).
constexpr std::chrono::milliseconds end_quiet{300};
/// How long a stream must end before a checkpoint (or send nothing) before it is taken for
/// one made anew: a consumer attached to a copy still catching up, or one the broker does
/// not answer during an election, sees that for a while too.
constexpr std::chrono::seconds new_epoch_evidence{20};
/// How often the stream's end is looked at, for how far behind this process is, and how long
/// such a look may take (it holds up the end of a stop at most that long, thrice).
constexpr std::chrono::seconds end_look_interval{15};
constexpr std::chrono::seconds end_look_longest{1};

auto logger() {
  static const auto instance = logging::logger_for(log_targets::amqp_consumer);
  return instance;
}

/// Stores the checkpoint once a second (`now` at once) and purges the records of stored
/// places once a minute.
void keep_records(FleetReading& reading, bool now) {
  const auto at = std::chrono::steady_clock::now();
  if (reading.own && (now || at - reading.recorded >= checkpoint_interval)) {
    reading.recorded = at;
    if (Result<void> recorded = reading.records->record_checkpoint_blocking(reading.process, *reading.own);
        !recorded) {
      logger()->warn("Failed to record this process's place in the event stream: {}", recorded.error().message);
    }
  }
  if (!now && at - reading.purged >= purge_interval) {
    reading.purged = at;
    if (!reading.purger) reading.purger = std::make_unique<FleetRecordsPurger>(reading.records);
    const std::int64_t live_since =
        current_time_ms() - std::chrono::duration_cast<std::chrono::milliseconds>(live_process).count();
    std::optional<std::int64_t> chain_reads_before;
    if (reading.chain_reads_kept_for) {
      chain_reads_before =
          current_time_ms() - std::chrono::duration_cast<std::chrono::milliseconds>(*reading.chain_reads_kept_for).count();
    }
    reading.purger->purge(reading.epoch, live_since, chain_reads_before);
  }
}

/// The place of the last message handled, for the metrics and readiness.
void note_position(FleetReading& reading) {
  if (!reading.own) return;
  const std::int64_t end = reading.end_watch ? reading.end_watch->end() : -1;
  metrics::ServiceMetrics::instance().stream_position(reading.own->offset, end - reading.own->offset);
  if (reading.catch_up_to && reading.own->offset >= *reading.catch_up_to) {
    reading.catch_up_to.reset();
    if (reading.status) reading.status->catching_up.store(false);
    logger()->info("Caught up with the event stream at offset {}", reading.own->offset);
  }
}

/// Where this run reads from, and the checkpoint whose message must come first; moves to
/// a new epoch when the stream no longer reaches the checkpoint.
Result<std::optional<FleetRecords::Checkpoint>> plan_start(const AppConfig& config, FleetReading& reading,
                                                           amqp::StreamStart& start) {
  FleetRecords& records = *reading.records;
  if (reading.epoch.empty()) {
    Result<std::string> latest = records.latest_epoch_blocking();
    if (!latest) return std::move(latest).error();
    if (latest->empty()) {
      Result<std::string> first = records.epoch_after_blocking("");
      if (!first) return std::move(first).error();
      reading.epoch = *first;
      reading.from_first = true;
    } else {
      reading.epoch = *latest;
    }
  }
  start = amqp::StreamStart{amqp::StreamStart::At::first, 0};
  if (std::exchange(reading.from_first, false)) return std::optional<FleetRecords::Checkpoint>{};
  // This process's own checkpoint, or the fleet's furthest when the process began: a
  // checkpoint made by another process since then is not where this one's clients stand.
  std::optional<FleetRecords::Checkpoint> anchor = reading.own;
  if (!anchor || anchor->offset < 0) return std::optional<FleetRecords::Checkpoint>{};
  // A consumer attached past the end waits without a word: the end is looked at first.
  Result<std::optional<std::int64_t>> end = stream_end_blocking(config);
  if (!end) return std::move(end).error();
  // An empty stream, or one that ends before the checkpoint, cannot hold its message: once
  // it has looked so for a while, it was made anew.
  if (!*end || **end < anchor->offset) {
    const auto now = std::chrono::steady_clock::now();
    if (!reading.short_since) reading.short_since = now;
    if (now - *reading.short_since < new_epoch_evidence) {
      return Error{fmt::format("the event stream {} {} before offset {} of epoch {}; it is looked at again, and "
                               "taken as made anew if it still does after {} s",
                               *config.event_stream, *end ? fmt::format("ends at offset {},", **end) : "sent nothing",
                               anchor->offset, reading.epoch, new_epoch_evidence.count())};
    }
    reading.short_since.reset();
    Result<std::string> next = records.epoch_after_blocking(reading.epoch);
    if (!next) return std::move(next).error();
    logger()->warn("The event stream {} ends before offset {} of epoch {}: it was made anew, epoch {} begins at its "
                   "first message",
                   *config.event_stream, anchor->offset, reading.epoch, *next);
    reading.epoch = *next;
    reading.own.reset();
    return std::optional<FleetRecords::Checkpoint>{};
  }
  reading.short_since.reset();
  start = amqp::StreamStart{amqp::StreamStart::At::offset, anchor->offset};
  return anchor;
}

/// With resume on: the channels number this run's items after the message at `offset`
/// (-1: before the epoch's first) of the epoch read.
void hold_channels_from(const ConsumerContext& context, const std::string& epoch, std::int64_t offset) {
  if (!context.fleet_resume) return;
  context.fleet_resume->enter_epoch(epoch);
  const std::uint64_t seq = context.fleet_resume->seq_of(epoch, offset);
  if (resume::RecentItems* recent = context.fleet_resume->recent()) recent->begin_after(seq);
  context.os_event_tx.channel().hold_from(seq);
  context.notification_tx.channel().hold_from(seq);
  context.deposit_tx.channel().hold_from(seq);
}

/// With resume on: everything up to the message at `offset` was sent, so that the channels'
/// positions stand there though the message gave them no item.
void advance_channels(const ConsumerContext& context, const std::string& epoch, std::int64_t offset) {
  if (!context.fleet_resume) return;
  const std::uint64_t seq = context.fleet_resume->seq_of(epoch, offset);
  // Kept before the channels say so: a client that finds them there finds the items kept.
  if (resume::RecentItems* recent = context.fleet_resume->recent()) recent->handled_through(seq);
  context.os_event_tx.channel().advance(seq);
  context.notification_tx.channel().advance(seq);
  context.deposit_tx.channel().advance(seq);
}

}  // namespace

Result<void> begin_reading_blocking(const ConsumerContext& context) {
  FleetReading& reading = *context.fleet;
  Result<std::string> latest = reading.records->latest_epoch_blocking();
  if (!latest) return std::move(latest).error();
  if (latest->empty()) {
    // A new fleet: its first epoch begins now, at the stream's first message, so that the
    // positions given before the first run are of it.
    Result<std::string> first = reading.records->epoch_after_blocking("");
    if (!first) return std::move(first).error();
    reading.epoch = *first;
    reading.from_first = true;
    hold_channels_from(context, reading.epoch, -1);
    return {};
  }
  Result<std::optional<FleetRecords::Checkpoint>> furthest = reading.records->furthest_checkpoint_blocking(*latest);
  if (!furthest) return std::move(furthest).error();
  reading.epoch = *latest;
  reading.own = *furthest;
  hold_channels_from(context, reading.epoch, reading.own ? reading.own->offset : -1);
  return {};
}

Result<std::optional<std::int64_t>> stream_end_blocking(const AppConfig& config, std::chrono::milliseconds longest) {
  Result<std::unique_ptr<amqp::AmqpConnection>> connection =
      amqp::AmqpConnection::open(config.checkpoint_events_amqp_url, true, longest);
  if (!connection) return std::move(connection).error();
  (*connection)->set_timeouts(longest);
  Result<amqp_channel_t> channel = (*connection)->open_channel();
  if (!channel) return std::move(channel).error();
  Result<void> consuming = (*connection)->consume(*channel, *config.event_stream, end_prefetch,
                                                  amqp::StreamStart{amqp::StreamStart::At::last, 0});
  if (!consuming) return std::move(consuming).error();
  // The last chunk comes at once; each of its messages is acknowledged so that the broker
  // sends them all, and the end is the highest offset seen within a moment of the first
  // (a stream that events keep coming to never falls quiet). Only a stream that sends
  // nothing for `longest` is taken as empty.
  std::optional<std::int64_t> end;
  // The wait for the first chunk starts once the consumer is attached.
  const auto first_wait_until = std::chrono::steady_clock::now() + longest;
  std::optional<std::chrono::steady_clock::time_point> settled_at;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if ((!end && now >= first_wait_until) || (settled_at && now >= *settled_at)) break;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(settled_at ? *settled_at - now
                                                                                       : first_wait_until - now);
    amqp::ConsumeResult result = (*connection)->next_delivery(wait, 0);
    if (auto* delivery = std::get_if<amqp::Delivery>(&result)) {
      if (!settled_at) settled_at = std::chrono::steady_clock::now() + end_quiet;
      if (delivery->stream_offset) end = std::max(end.value_or(*delivery->stream_offset), *delivery->stream_offset);
      if (Result<void> acked = (*connection)->ack(delivery->channel, delivery->delivery_tag); !acked) {
        return std::move(acked).error();
      }
      continue;
    }
    if (auto* ended = std::get_if<amqp::ConsumeEnded>(&result)) return Error{ended->reason};
    if (end) break;  // quiet after the last chunk
  }
  return end;
}

Result<void> start_stream_consumer(const ConsumerContext& context, const ShutdownChannel::Subscription& shutdown,
                                   const std::atomic<bool>& stopping,
                                   const std::function<void(amqp::DeliveryStream*)>& on_stream) {
  const AppConfig& config = *context.config;
  FleetReading& reading = *context.fleet;
  Result<std::unique_ptr<amqp::AmqpConnection>> connection =
      amqp::AmqpConnection::open(config.checkpoint_events_amqp_url, true);
  if (!connection) return Error{"[AmqpConsumerClient] Failed to declare exchange: " + connection.error().message};
  Result<fleet::StreamReady> ready = fleet::prepare_stream(**connection, config);
  if (!ready) return Error{"[AmqpConsumerClient] " + ready.error().message};
  if (*ready == fleet::StreamReady::not_a_stream) {
    return Error{"[AmqpConsumerClient] The queue " + *config.event_stream + " is not a stream"};
  }
  if (!reading.end_watch) {
    reading.end_watch = std::make_unique<fleet::StreamEndWatch>(
        [config = context.config] { return stream_end_blocking(*config, end_look_longest); }, end_look_interval);
  }
  if (!reading.catch_up_known) {
    Result<std::optional<std::int64_t>> end = stream_end_blocking(config);
    if (!end) return Error{"Failed to find the end of the event stream: " + end.error().message};
    reading.catch_up_known = true;
    reading.catch_up_to = *end;
    if (!reading.catch_up_to && reading.status) reading.status->catching_up.store(false);
  }
  amqp::StreamStart start;
  Result<std::optional<FleetRecords::Checkpoint>> anchor = plan_start(config, reading, start);
  if (!anchor) return Error{"Failed to find where to read the event stream: " + anchor.error().message};
  if (!reading.own) {
    // Read from the first message: recorded before anything is read, so that the fleet
    // keeps the records of stored places this process will look at.
    const FleetRecords::Checkpoint before_first{reading.epoch, -1, "", current_time_ms()};
    if (Result<void> recorded = reading.records->record_checkpoint_blocking(reading.process, before_first); !recorded) {
      return Error{"Failed to record this process's place in the event stream: " + recorded.error().message};
    }
  }
  hold_channels_from(context, reading.epoch, reading.own ? reading.own->offset : -1);
  Result<amqp_channel_t> channel = (*connection)->open_channel();
  if (!channel) return std::move(channel).error();
  if (Result<void> consuming = (*connection)->consume(*channel, *config.event_stream, stream_prefetch, start);
      !consuming) {
    return std::move(consuming).error();
  }
  // A run after the first follows a lost connection or a stream that ended: said once it reads.
  if (std::exchange(reading.consumed_before, true)) {
    logger()->info("Reading the event stream {} again, after offset {} of epoch {}", *config.event_stream,
                   reading.own ? reading.own->offset : -1, reading.epoch);
  }
  amqp::DeliveryStream deliveries(std::move(*connection), amqp::StreamLimits{max_event_body_bytes, max_queued_body_bytes});
  std::optional<FleetRecords::Checkpoint> expected = std::move(*anchor);
  take_deliveries(deliveries, shutdown, stopping, on_stream,
                  [&](const amqp::Delivery* delivery, const RunControl& control) {
                    if (delivery == nullptr) {
                      keep_records(reading, false);
                      note_position(reading);
                      return true;
                    }
                    if (!delivery->stream_offset) {
                      logger()->error("A message of the event stream {} came without its offset: skipped",
                                      *config.event_stream);
                      return true;
                    }
                    const std::int64_t offset = *delivery->stream_offset;
                    if (expected) {
                      const FleetRecords::Checkpoint checkpoint = *std::exchange(expected, std::nullopt);
                      if (offset == checkpoint.offset && fleet::message_digest(*delivery) == checkpoint.digest) {
                        // Handled before: the reading goes on after it.
                        if (!reading.own) reading.own = checkpoint;
                        note_position(reading);
                        return true;
                      }
                      if (offset <= checkpoint.offset) {
                        // Another message where the checkpoint stands: the stream was made anew.
                        Result<std::string> next = reading.records->epoch_after_blocking(reading.epoch);
                        if (!next) {
                          logger()->error("Failed to begin a new epoch of the event stream: {}", next.error().message);
                          return false;
                        }
                        logger()->warn("The event stream {} holds another message at offset {} of epoch {}: it was "
                                       "made anew, epoch {} begins at its first message",
                                       *config.event_stream, checkpoint.offset, reading.epoch, *next);
                        reading.epoch = *next;
                        reading.own.reset();
                        reading.from_first = true;
                        return false;
                      }
                      logger()->warn("The event stream {} no longer holds offsets {} to {}: they went with its "
                                     "retention",
                                     *config.event_stream, checkpoint.offset + 1, offset - 1);
                      // What this process holds ends before them: a client whose id lies
                      // among them is not replayed across the gap.
                      hold_channels_from(context, reading.epoch, offset - 1);
                    }
                    const fleet::StreamPlace place{reading.epoch, offset};
                    if (!handle_received_delivery(context, *delivery, control, &place)) return false;
                    advance_channels(context, reading.epoch, offset);
                    reading.own = FleetRecords::Checkpoint{reading.epoch, offset, fleet::message_digest(*delivery),
                                                           current_time_ms()};
                    keep_records(reading, false);
                    note_position(reading);
                    return true;
                  },
                  // The checkpoint of a burst's last message is stored within a second or two.
                  checkpoint_interval,
                  // Broadcasts that come together are stored together; not before the run
                  // knows which epoch its first message is of.
                  [&](const std::vector<const amqp::Delivery*>& together) {
                    if (!expected) insert_broadcasts_ahead(context, together, reading.epoch);
                  });
  keep_records(reading, true);
  return {};
}

}  // namespace tidewire
