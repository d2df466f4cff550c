#pragma once
/// `GET /metrics`: every metric of the service in the Prometheus text format. The counters
/// and histograms come from their owners; the gauges (connections, channels) and the
/// process metrics are read at each scrape.

#include <string>

#include "state/app_state.hpp"

namespace tidewire::admin {

/// The media type of the text format.
inline constexpr const char* metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

std::string render_metrics(const AppState& state);

}  // namespace tidewire::admin
