#pragma once
/// The service's metrics outside the fan-out path, in one registry for the whole process:
/// the consumer's deliveries, the store, the chain node and the broadcast endpoint. Every
/// call is thread-safe and cheap next to the work it counts (a store round trip, a chain
/// lookup, a broadcast request).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace tidewire::metrics {

/// The class of a consumed delivery, by its publishing source.
enum class DeliveryClass : std::uint8_t { intent_engine, deposit_indexer, program_indexer, unparsed };
inline constexpr std::size_t delivery_class_count = 4;

/// What became of a delivery.
enum class DeliveryOutcome : std::uint8_t {
  stored,             // stored (and broadcast)
  duplicate,          // the store held it already
  parse_failure,      // the message or its attributes could not be read
  permanent_failure,  // the store refused it for good
  retried,            // left for the broker to deliver again (the run ended before it was stored)
  skipped,            // nothing to store (no attributes, or an instruction of no interest)
};
inline constexpr std::size_t delivery_outcome_count = 6;

enum class ChainOutcome : std::uint8_t { found, failed };
inline constexpr std::size_t chain_outcome_count = 2;

/// Why clients of `/events?catchup-period=…` got no history.
enum class CatchupRefusal : std::uint8_t {
  budget,    // the histories together would have held more than their byte budget
  store,     // the store could not be read
  stopping,  // the service was stopping
};
inline constexpr std::size_t catchup_refusal_count = 3;

/// How a resume-mode request began.
enum class ResumeStart : std::uint8_t {
  fresh,           // an empty id: from now on
  from_memory,     // replayed from the items the channel still held
  from_store,      // replayed from the event stream
  reset_expired,   // the stream no longer holds the id's message, or it is too far behind
  reset_too_many,  // more items after the id than one replay sends
  reset_unknown,   // the id was not one of this stream's
  store_failed,    // the event stream (or the store) could not be read: ended without items
};
inline constexpr std::size_t resume_start_count = 7;

using Seconds = std::chrono::duration<double>;

class ServiceMetrics {
 public:
  /// The process's metrics, made on first use.
  static ServiceMetrics& instance();

  prometheus::Registry& registry() { return *registry_; }

  void delivery(DeliveryClass event_class, DeliveryOutcome outcome);
  /// One write to the store (a group of inserts or a single one).
  void store_write(Seconds took);
  /// A store write that failed for a reason that may pass, and will be tried again.
  void store_retry();
  /// The time from the first failed try of an insert to its success (or to giving up).
  void store_outage(Seconds lasted);
  void catchup_query(Seconds took);
  /// `clients` waiting for one catch-up query got no history.
  void catchup_histories_refused(CatchupRefusal reason, std::size_t clients);
  void chain_lookup(ChainOutcome outcome, Seconds took);
  void broadcast_answered(unsigned status);
  /// A connection closed unanswered at the connection cap.
  void connection_refused();
  /// A resume-mode request began as `start` says.
  void resume_started(ResumeStart start);
  /// One read of the event stream for clients that resume (alone or together).
  void resume_stream_read();
  /// In a fleet: the offset of the last message of the stream handled here, and how many
  /// offsets the stream's end was ahead of it when last looked at (registered on first use,
  /// so that an instance outside a fleet shows neither).
  void stream_position(std::int64_t handled, std::int64_t behind);

 private:
  ServiceMetrics();

  std::shared_ptr<prometheus::Registry> registry_;
  std::array<std::array<prometheus::Counter*, delivery_outcome_count>, delivery_class_count> deliveries_{};
  prometheus::Histogram* store_write_seconds_;
  prometheus::Counter* store_retries_;
  prometheus::Counter* store_outage_seconds_;
  prometheus::Histogram* catchup_query_seconds_;
  std::array<prometheus::Counter*, catchup_refusal_count> catchup_refusals_{};
  std::array<prometheus::Counter*, chain_outcome_count> chain_lookups_{};
  prometheus::Histogram* chain_lookup_seconds_;
  prometheus::Family<prometheus::Counter>* broadcast_requests_;
  prometheus::Counter* connections_refused_;
  std::array<prometheus::Counter*, resume_start_count> resume_starts_{};
  prometheus::Counter* resume_stream_reads_;
  std::once_flag stream_gauges_made_;
  prometheus::Gauge* stream_offset_ = nullptr;
  prometheus::Gauge* stream_behind_ = nullptr;
  std::mutex broadcast_mutex_;
  std::map<unsigned, prometheus::Counter*> broadcast_by_status_;
};

}  // namespace tidewire::metrics
