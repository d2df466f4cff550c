#pragma once
/// Latency samples in microseconds, kept as counts per bucket: exact below 1,024 µs, then
/// 64 buckets per power of two (under 1.6% error). Histograms of several client processes
/// merge by adding their sparse bucket lists.

#include <cstdint>
#include <string>
#include <vector>

namespace tidewire::bench {

class LatencyHistogram {
 public:
  LatencyHistogram();

  void add(std::int64_t micros);
  std::uint64_t count() const { return count_; }
  /// The smallest value v such that at least `fraction` of the samples are <= v.
  std::int64_t percentile(double fraction) const;
  std::int64_t max() const { return max_; }

  /// "[[bucket lower bound, count], ...]" for the non-empty buckets.
  std::string to_json() const;

  static std::size_t bucket_of(std::int64_t micros);
  static std::int64_t lower_bound_of(std::size_t bucket);

 private:
  std::vector<std::uint64_t> buckets_;
  std::uint64_t count_ = 0;
  std::int64_t max_ = 0;
};

}  // namespace tidewire::bench
