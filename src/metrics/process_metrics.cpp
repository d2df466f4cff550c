#include "metrics/process_metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace tidewire::metrics {
namespace {

prometheus::MetricFamily one_value(const char* name, const char* help, prometheus::MetricType type, double value) {
  prometheus::MetricFamily family{name, help, type, {}};
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family.metric.push_back(metric);
  return family;
}

/// Seconds since the epoch at which the system booted.
double boot_time_seconds() {
  std::ifstream stat("/proc/stat");
  std::string key;
  double value = 0;
  while (stat >> key) {
    if (key == "btime" && stat >> value) return value;
    stat.ignore(4096, '\n');
  }
  return 0;
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    if (count > 0) --count;  // the descriptor of the listing itself
  }
  return count;
}

}  // namespace

std::vector<prometheus::MetricFamily> process_families() {
  std::vector<prometheus::MetricFamily> families;
  // /proc/self/stat: the command name is in parentheses and may hold spaces; the fields
  // after it are counted from the closing one.
  std::ifstream file("/proc/self/stat");
  std::string line;
  std::getline(file, line);
  const std::size_t close = line.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    std::vector<std::string> values;
    while (fields >> field) values.push_back(field);
    // Field 3 (state) is values[0]; utime 14, stime 15, starttime 22, vsize 23, rss 24.
    auto at = [&](std::size_t number) { return number - 3 < values.size() ? std::stod(values[number - 3]) : 0.0; };
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    families.push_back(one_value("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                                 prometheus::MetricType::Counter, (at(14) + at(15)) / ticks));
    families.push_back(one_value("process_start_time_seconds",
                                 "Start time of the process since unix epoch in seconds.",
                                 prometheus::MetricType::Gauge, boot_time_seconds() + at(22) / ticks));
    families.push_back(one_value("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                                 prometheus::MetricType::Gauge, at(23)));
    families.push_back(one_value("process_resident_memory_bytes", "Resident memory size in bytes.",
                                 prometheus::MetricType::Gauge, at(24) * page));
  }
  families.push_back(one_value("process_open_fds", "Number of open file descriptors.",
                               prometheus::MetricType::Gauge, static_cast<double>(open_descriptors())));
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    families.push_back(one_value("process_max_fds", "Maximum number of open file descriptors.",
                                 prometheus::MetricType::Gauge, static_cast<double>(limit.rlim_cur)));
  }
  return families;
}

}  // namespace tidewire::metrics
