#pragma once
/// The standard `process_*` metrics of this process, read from /proc at each scrape:
/// CPU seconds, resident and virtual memory, open and allowed descriptors, start time.

#include <vector>

#include <prometheus/metric_family.h>

namespace tidewire::metrics {

std::vector<prometheus::MetricFamily> process_families();

}  // namespace tidewire::metrics
