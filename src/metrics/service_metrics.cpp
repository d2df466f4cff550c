#include "metrics/service_metrics.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace tidewire::metrics {
namespace {

const char* label_of(DeliveryClass event_class) {
  switch (event_class) {
    case DeliveryClass::intent_engine:
      return "intent_engine";
    case DeliveryClass::deposit_indexer:
      return "deposit_indexer";
    case DeliveryClass::program_indexer:
      return "program_indexer";
    case DeliveryClass::unparsed:
      return "unparsed";
  }
  return "unknown";
}

const char* label_of(DeliveryOutcome outcome) {
  switch (outcome) {
    case DeliveryOutcome::stored:
      return "stored";
    case DeliveryOutcome::duplicate:
      return "duplicate";
    case DeliveryOutcome::parse_failure:
      return "parse_failure";
    case DeliveryOutcome::permanent_failure:
      return "permanent_failure";
    case DeliveryOutcome::retried:
      return "retried";
    case DeliveryOutcome::skipped:
      return "skipped";
  }
  return "unknown";
}

/// Latency buckets from a quarter of a millisecond to ten seconds.
prometheus::Histogram::BucketBoundaries latency_buckets() {
  return {0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

}  // namespace

ServiceMetrics& ServiceMetrics::instance() {
  static ServiceMetrics metrics;
  return metrics;
}

ServiceMetrics::ServiceMetrics() : registry_(std::make_shared<prometheus::Registry>()) {
  auto& deliveries = prometheus::BuildCounter()
                         .Name("tidewire_consumer_deliveries_total")
                         .Help("Deliveries consumed from the queue, by event class and outcome")
                         .Register(*registry_);
  for (std::size_t c = 0; c < delivery_class_count; ++c) {
    for (std::size_t o = 0; o < delivery_outcome_count; ++o) {
      deliveries_[c][o] = &deliveries.Add({{"class", label_of(static_cast<DeliveryClass>(c))},
                                           {"outcome", label_of(static_cast<DeliveryOutcome>(o))}});
    }
  }
  store_write_seconds_ = &prometheus::BuildHistogram()
                              .Name("tidewire_store_write_seconds")
                              .Help("Time of one write of events to the store (a group of inserts or one)")
                              .Register(*registry_)
                              .Add({}, latency_buckets());
  store_retries_ = &prometheus::BuildCounter()
                        .Name("tidewire_store_retries_total")
                        .Help("Inserts tried again after a failure that may pass")
                        .Register(*registry_)
                        .Add({});
  store_outage_seconds_ = &prometheus::BuildCounter()
                               .Name("tidewire_store_outage_seconds_total")
                               .Help("Time the consumer spent waiting for the store to take an event again")
                               .Register(*registry_)
                               .Add({});
  connections_refused_ = &prometheus::BuildCounter()
                              .Name("tidewire_connections_refused_total")
                              .Help("Connections closed unanswered because the connection cap was reached")
                              .Register(*registry_)
                              .Add({});
  catchup_query_seconds_ = &prometheus::BuildHistogram()
                                .Name("tidewire_catchup_query_seconds")
                                .Help("Time of one catch-up query of /events, read and rendered")
                                .Register(*registry_)
                                .Add({}, latency_buckets());
  auto& refusals = prometheus::BuildCounter()
                       .Name("tidewire_catchup_histories_refused_total")
                       .Help("Clients of /events?catchup-period that got no history, by reason")
                       .Register(*registry_);
  for (auto [reason, label] : {std::pair{CatchupRefusal::budget, "budget"}, std::pair{CatchupRefusal::store, "store"},
                               std::pair{CatchupRefusal::stopping, "stopping"}}) {
    catchup_refusals_[static_cast<std::size_t>(reason)] = &refusals.Add({{"reason", label}});
  }
  auto& resumes = prometheus::BuildCounter()
                      .Name("tidewire_resume_requests_total")
                      .Help("Stream requests that resumed by event id, by how they began")
                      .Register(*registry_);
  for (auto [start, label] : {std::pair{ResumeStart::fresh, "fresh"}, std::pair{ResumeStart::from_memory, "memory"},
                              std::pair{ResumeStart::from_store, "store"},
                              std::pair{ResumeStart::reset_expired, "reset_expired"},
                              std::pair{ResumeStart::reset_too_many, "reset_too_many"},
                              std::pair{ResumeStart::reset_unknown, "reset_unknown"},
                              std::pair{ResumeStart::store_failed, "store_failed"}}) {
    resume_starts_[static_cast<std::size_t>(start)] = &resumes.Add({{"outcome", label}});
  }
  resume_stream_reads_ = &prometheus::BuildCounter()
                              .Name("tidewire_resume_stream_reads_total")
                              .Help("Reads of the event stream for resuming clients (one may serve many)")
                              .Register(*registry_)
                              .Add({});
  auto& lookups = prometheus::BuildCounter()
                      .Name("tidewire_chain_lookups_total")
                      .Help("Account reads from the chain node, by outcome")
                      .Register(*registry_);
  chain_lookups_[static_cast<std::size_t>(ChainOutcome::found)] = &lookups.Add({{"outcome", "found"}});
  chain_lookups_[static_cast<std::size_t>(ChainOutcome::failed)] = &lookups.Add({{"outcome", "failed"}});
  chain_lookup_seconds_ = &prometheus::BuildHistogram()
                               .Name("tidewire_chain_lookup_seconds")
                               .Help("Time of one account read from the chain node")
                               .Register(*registry_)
                               .Add({}, latency_buckets());
  broadcast_requests_ = &prometheus::BuildCounter()
                             .Name("tidewire_broadcast_requests_total")
                             .Help("POST /broadcast requests answered, by status")
                             .Register(*registry_);
  // The usual answers are there from the start, at zero.
  for (unsigned status : {200u, 400u, 401u, 403u}) {
    broadcast_by_status_[status] = &broadcast_requests_->Add({{"status", std::to_string(status)}});
  }
}

void ServiceMetrics::delivery(DeliveryClass event_class, DeliveryOutcome outcome) {
  deliveries_[static_cast<std::size_t>(event_class)][static_cast<std::size_t>(outcome)]->Increment();
}

void ServiceMetrics::store_write(Seconds took) { store_write_seconds_->Observe(took.count()); }

void ServiceMetrics::store_retry() { store_retries_->Increment(); }

void ServiceMetrics::store_outage(Seconds lasted) { store_outage_seconds_->Increment(lasted.count()); }

void ServiceMetrics::catchup_query(Seconds took) { catchup_query_seconds_->Observe(took.count()); }

void ServiceMetrics::catchup_histories_refused(CatchupRefusal reason, std::size_t clients) {
  catchup_refusals_[static_cast<std::size_t>(reason)]->Increment(static_cast<double>(clients));
}

void ServiceMetrics::chain_lookup(ChainOutcome outcome, Seconds took) {
  chain_lookups_[static_cast<std::size_t>(outcome)]->Increment();
  chain_lookup_seconds_->Observe(took.count());
}

void ServiceMetrics::broadcast_answered(unsigned status) {
  std::lock_guard lock(broadcast_mutex_);
  prometheus::Counter*& counter = broadcast_by_status_[status];
  if (counter == nullptr) counter = &broadcast_requests_->Add({{"status", std::to_string(status)}});
  counter->Increment();
}

void ServiceMetrics::connection_refused() { connections_refused_->Increment(); }

void ServiceMetrics::resume_started(ResumeStart start) {
  resume_starts_[static_cast<std::size_t>(start)]->Increment();
}

void ServiceMetrics::resume_stream_read() { resume_stream_reads_->Increment(); }

void ServiceMetrics::stream_position(std::int64_t handled, std::int64_t behind) {
  std::call_once(stream_gauges_made_, [this] {
    stream_offset_ = &prometheus::BuildGauge()
                          .Name("tidewire_event_stream_offset")
                          .Help("The offset of the last message of the fleet's stream handled by this process")
                          .Register(*registry_)
                          .Add({});
    stream_behind_ = &prometheus::BuildGauge()
                          .Name("tidewire_event_stream_behind_messages")
                          .Help("How many offsets the end of the fleet's stream was ahead of this process when "
                                "last looked at")
                          .Register(*registry_)
                          .Add({});
  });
  stream_offset_->Set(static_cast<double>(handled));
  stream_behind_->Set(static_cast<double>(std::max<std::int64_t>(behind, 0)));
}

}  // namespace tidewire::metrics
