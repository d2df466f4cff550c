#include "latency_histogram.hpp"

#include <bit>

namespace tidewire::bench {
namespace {

constexpr int exact_bits = 10;  // values below 1,024 µs have a bucket each
constexpr int sub_bits = 6;     // 64 buckets per power of two above that
constexpr std::size_t bucket_total = (1u << exact_bits) + (63 - exact_bits) * (1u << sub_bits);

}  // namespace

LatencyHistogram::LatencyHistogram() : buckets_(bucket_total, 0) {}

std::size_t LatencyHistogram::bucket_of(std::int64_t micros) {
  if (micros < 0) micros = 0;
  const auto value = static_cast<std::uint64_t>(micros);
  if (value < (1u << exact_bits)) return static_cast<std::size_t>(value);
  const int top = 63 - std::countl_zero(value);  // >= exact_bits
  const std::uint64_t sub = (value >> (top - sub_bits)) & ((1u << sub_bits) - 1);
  return (1u << exact_bits) + static_cast<std::size_t>(top - exact_bits) * (1u << sub_bits) +
         static_cast<std::size_t>(sub);
}

std::int64_t LatencyHistogram::lower_bound_of(std::size_t bucket) {
  if (bucket < (1u << exact_bits)) return static_cast<std::int64_t>(bucket);
  const std::size_t above = bucket - (1u << exact_bits);
  const int top = exact_bits + static_cast<int>(above >> sub_bits);
  const std::uint64_t sub = above & ((1u << sub_bits) - 1);
  return static_cast<std::int64_t>((std::uint64_t{1} << top) | (sub << (top - sub_bits)));
}

void LatencyHistogram::add(std::int64_t micros) {
  ++buckets_[bucket_of(micros)];
  ++count_;
  if (micros > max_) max_ = micros;
}

std::int64_t LatencyHistogram::percentile(double fraction) const {
  if (count_ == 0) return 0;
  const auto wanted = static_cast<std::uint64_t>(fraction * static_cast<double>(count_) + 0.999999);
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    seen += buckets_[i];
    if (seen >= wanted && buckets_[i] > 0) return lower_bound_of(i);
  }
  return max_;
}

std::string LatencyHistogram::to_json() const {
  std::string text = "[";
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    if (buckets_[i] == 0) continue;
    if (text.size() > 1) text += ',';
    text += '[' + std::to_string(lower_bound_of(i)) + ',' + std::to_string(buckets_[i]) + ']';
  }
  return text + ']';
}

}  // namespace tidewire::bench
