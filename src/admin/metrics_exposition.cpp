#include "admin/metrics_exposition.hpp"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "metrics/process_metrics.hpp"
#include "metrics/service_metrics.hpp"
#include "metrics/stream_counters.hpp"

#ifndef TIDEWIRE_VERSION
#define TIDEWIRE_VERSION "unknown"
#endif

namespace tidewire::admin {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

ClientMetric labelled(const char* name, const char* value, double number, MetricType type) {
  ClientMetric metric;
  metric.label.push_back({name, value});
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
  auto add_open = [&](metrics::StreamKind kind, std::size_t count) {
    connections.metric.push_back(
        labelled("stream", metrics::label_of(kind), static_cast<double>(count), MetricType::Gauge));
  };
  add_open(metrics::StreamKind::all_events, open.all_events);
  add_open(metrics::StreamKind::request, open.request_specific);
  add_open(metrics::StreamKind::deposit, open.deposit_specific);
  families.push_back(std::move(connections));

  const metrics::StreamTotals totals = metrics::stream_totals();
  MetricFamily items{"tidewire_sse_items_written_total",
                     "Events written to SSE clients (live and replayed), by stream kind", MetricType::Counter, {}};
  MetricFamily lags{"tidewire_sse_lag_notices_total", "Lag notices written to SSE clients, by stream kind",
                    MetricType::Counter, {}};
  for (std::size_t k = 0; k < metrics::stream_kind_count; ++k) {
    const char* kind = metrics::label_of(static_cast<metrics::StreamKind>(k));
    items.metric.push_back(labelled("stream", kind, static_cast<double>(totals.items_written[k]), MetricType::Counter));
    lags.metric.push_back(labelled("stream", kind, static_cast<double>(totals.lag_notices[k]), MetricType::Counter));
  }
  families.push_back(std::move(items));
  families.push_back(std::move(lags));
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
}

}  // namespace

std::string render_metrics(const AppState& state) {
  std::vector<MetricFamily> families = metrics::ServiceMetrics::instance().registry().Collect();
  add_stream_families(state, families);
  add_channel_families(state, families);
  MetricFamily build{"tidewire_build_info", "The running build: always 1, with its version", MetricType::Gauge, {}};
  build.metric.push_back(labelled("version", TIDEWIRE_VERSION, 1, MetricType::Gauge));
  families.push_back(std::move(build));
  for (MetricFamily& family : metrics::process_families()) families.push_back(std::move(family));
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace tidewire::admin
