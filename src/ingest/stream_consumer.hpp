#pragma once
/// A consumer run on the fleet's stream. It declares the stream when missing, then reads
/// from where this process stopped (a run after a lost connection), else from the fleet's
/// furthest checkpoint (a process that starts), else from the stream's first message. The
/// first message read must be the one that checkpoint stands on: when it is another one
/// (the stream was deleted and declared again), a new epoch begins at the first message.
/// Each message is handled at its place (epoch and offset); the checkpoint is stored
/// every second, and claims no process needs any more are purged every minute.

#include <atomic>
#include <chrono>
#include <functional>

#include "channels/shutdown_channel.hpp"
#include "common/amqp/amqp_consumer.hpp"
#include "common/result.hpp"
#include "ingest/delivery_handler.hpp"
#include "ingest/fleet_reading.hpp"

namespace tidewire {

Result<void> start_stream_consumer(const ConsumerContext& context, const ShutdownChannel::Subscription& shutdown,
                                   const std::atomic<bool>& stopping,
                                   const std::function<void(amqp::DeliveryStream*)>& on_stream);

/// At the process's start, before it takes clients: where its reading begins, the fleet's
/// furthest checkpoint, so that what its clients are sent from then on is not skipped by
/// a first run that starts later; with resume on, the channels number their items from
/// there, so that the ids clients come back with are judged before the first run. Blocks.
Result<void> begin_reading_blocking(const ConsumerContext& context);

/// How long a look at the stream's end takes at most to connect, and to see a first
/// message before the stream is taken as empty; the whole look takes at most twice that.
inline constexpr std::chrono::seconds stream_end_longest{3};

/// The offset of the stream's last message now, read by a consumer of its own attached at
/// its last chunk; none when the stream is empty. On a stream that never falls quiet, the
/// highest offset seen within the look (past the end when it began).
Result<std::optional<std::int64_t>> stream_end_blocking(const AppConfig& config,
                                                        std::chrono::milliseconds longest = stream_end_longest);

}  // namespace tidewire
