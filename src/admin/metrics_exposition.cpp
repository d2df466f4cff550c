#include "admin/metrics_exposition.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "admin/readiness.hpp"
#include "metrics/process_metrics.hpp"
#include "metrics/service_metrics.hpp"
#include "metrics/stream_counters.hpp"
#include "resume/fleet_resume.hpp"
#include "state/build_info.hpp"

namespace tidewire::admin {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

ClientMetric unlabelled_gauge(double number) {
  ClientMetric metric;
  metric.gauge.value = number;
  return metric;
}

ClientMetric labelled(const char* name, std::string_view value, double number, MetricType type) {
  ClientMetric metric;
  metric.label.push_back({name, std::string(value)});
  if (type == MetricType::Counter) {
    metric.counter.value = number;
  } else {
    metric.gauge.value = number;
  }
  return metric;
}

/// The families of the SSE streams: open connections, items written and lag notices.
void add_stream_families(const AppState& state, std::vector<MetricFamily>& families) {
  const ClientCounts::HealthCounts open = state.client_counts->health();
  MetricFamily connections{"tidewire_sse_connections", "Open SSE connections, by stream kind", MetricType::Gauge, {}};
  auto add_open = [&](StreamKind kind, std::size_t count) {
    connections.metric.push_back(
        labelled("stream", label_of(kind), static_cast<double>(count), MetricType::Gauge));
  };
  add_open(StreamKind::all_events, open.all_events);
  add_open(StreamKind::request, open.request_specific);
  add_open(StreamKind::deposit, open.deposit_specific);
  families.push_back(std::move(connections));

  const metrics::StreamTotals totals = metrics::stream_totals();
  MetricFamily items{"tidewire_sse_items_written_total",
                     "Events written to SSE clients (live and replayed), by stream kind", MetricType::Counter, {}};
  MetricFamily lags{"tidewire_sse_lag_notices_total", "Lag notices written to SSE clients, by stream kind",
                    MetricType::Counter, {}};
  for (std::size_t k = 0; k < stream_kind_count; ++k) {
    const char* kind = label_of(static_cast<StreamKind>(k));
    items.metric.push_back(labelled("stream", kind, static_cast<double>(totals.items_written[k]), MetricType::Counter));
    lags.metric.push_back(labelled("stream", kind, static_cast<double>(totals.lag_notices[k]), MetricType::Counter));
  }
  families.push_back(std::move(items));
  families.push_back(std::move(lags));

  MetricFamily latency{"tidewire_delivery_to_write_seconds",
                       "Time from receiving a delivery or a broadcast request to writing its item to a client "
                       "(live items), by stream kind",
                       MetricType::Histogram, {}};
  for (std::size_t k = 0; k < stream_kind_count; ++k) {
    const metrics::WriteLatencies& written = totals.write_latencies[k];
    ClientMetric metric;
    metric.label.push_back({"stream", label_of(static_cast<StreamKind>(k))});
    metric.histogram.sample_count = written.count;
    metric.histogram.sample_sum = static_cast<double>(written.nanoseconds) / 1e9;
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < metrics::write_latency_bucket_count; ++b) {
      cumulative += written.buckets[b];
      ClientMetric::Bucket bucket;
      bucket.cumulative_count = cumulative;
      bucket.upper_bound = b < metrics::write_latency_bounds.size() ? metrics::write_latency_bounds[b]
                                                                     : std::numeric_limits<double>::infinity();
      metric.histogram.bucket.push_back(bucket);
    }
    latency.metric.push_back(std::move(metric));
  }
  families.push_back(std::move(latency));
}

void add_channel_families(const AppState& state, std::vector<MetricFamily>& families) {
  MetricFamily items{"tidewire_channel_items", "Items a channel holds for its subscribers", MetricType::Gauge, {}};
  MetricFamily bytes{"tidewire_channel_bytes", "Bytes the items of a channel hold (as counted for its budget)",
                     MetricType::Gauge, {}};
  auto add = [&](const char* channel, auto held) {
    items.metric.push_back(labelled("channel", channel, static_cast<double>(held.items), MetricType::Gauge));
    bytes.metric.push_back(labelled("channel", channel, static_cast<double>(held.bytes), MetricType::Gauge));
  };
  add("all_events", state.os_event_tx.held());
  add("request", state.notification_tx.held());
  add("deposit", state.deposit_tx.held());
  families.push_back(std::move(items));
  families.push_back(std::move(bytes));
  if (state.fleet_resume && state.fleet_resume->recent() != nullptr) {
    const auto kept = static_cast<double>(state.fleet_resume->recent()->kept_bytes());
    families.push_back(MetricFamily{"tidewire_resume_kept_bytes",
                                    "Bytes the request notifications and deposits sent lately take, kept "
                                    "compressed for replays from memory",
                                    MetricType::Gauge,
                                    {unlabelled_gauge(kept)}});
  }
}

/// The peers as readiness sees them, for alerts that need no readiness probe.
void add_peer_families(const AppState& state, std::vector<MetricFamily>& families) {
  const PeerHealth health = peer_health_of(*state.status, ServiceStatus::now_ms());
  families.push_back(MetricFamily{"tidewire_broker_connected",
                                  "1 while the consumer holds a live broker connection, else 0",
                                  MetricType::Gauge,
                                  {unlabelled_gauge(health.broker_connected ? 1 : 0)}});
  families.push_back(MetricFamily{"tidewire_store_answering",
                                  "1 while the store answered a ping within the last 10 s and took the "
                                  "consumer's login, else 0",
                                  MetricType::Gauge,
                                  {unlabelled_gauge(health.store_answering ? 1 : 0)}});
}

}  // namespace

std::string render_metrics(const AppState& state) {
  std::vector<MetricFamily> families = metrics::ServiceMetrics::instance().registry().Collect();
  add_stream_families(state, families);
  add_channel_families(state, families);
  add_peer_families(state, families);
  MetricFamily build{"tidewire_build_info", "The running build: always 1, with its version and commit",
                     MetricType::Gauge, {}};
  ClientMetric running = labelled("version", build_version(), 1, MetricType::Gauge);
  running.label.push_back({"commit", std::string(build_commit())});
  build.metric.push_back(std::move(running));
  families.push_back(std::move(build));
  for (MetricFamily& family : metrics::process_families()) families.push_back(std::move(family));
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace tidewire::admin
