#pragma once
/// Numbers of open SSE streams by kind and key, behind one mutex held only for one update
/// or read at a time; the totals are kept as they change, so that reading them costs the
/// same at any number of clients. Thread-safe.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "models/stream_kind.hpp"

namespace tidewire {

class ClientCounts {
 public:
  struct HealthCounts {
    std::size_t all_events = 0;
    std::size_t request_specific = 0;
    std::size_t deposit_specific = 0;
  };
  struct BroadcastCounts {
    std::size_t request_specific = 0;
    std::size_t all_events = 0;
  };

  /// Keyed streams: `kind` is `request` or `deposit`.
  /// The count of `key` grows by one (inserted with 1 when absent).
  void stream_opened(StreamKind kind, std::string_view key);
  /// The count of `key` drops by one, never below 0; a key whose count reaches 0 is
  /// removed. Logs "SSE client disconnected from stream: <key>. Remaining clients: <n>"
  /// (the key cut to 128 bytes) once the lock is let go. Returns the remaining count.
  std::size_t stream_closed(StreamKind kind, std::string_view key);

  void all_events_opened();
  /// `all_events` drops by one, never below 0; logs "SSE catchup client disconnected. All
  /// events clients: <n>" once the lock is let go. Returns the new count.
  std::size_t all_events_closed();

  HealthCounts health() const;
  BroadcastCounts for_broadcast() const;
  /// The count of one key (0 when absent).
  std::size_t count_of(StreamKind kind, std::string_view key) const;

 private:
  using Map = std::unordered_map<std::string, std::size_t>;
  Map& map(StreamKind kind) { return kind == StreamKind::request ? request_specific_ : deposit_specific_; }
  const Map& map(StreamKind kind) const {
    return kind == StreamKind::request ? request_specific_ : deposit_specific_;
  }
  std::size_t& total(StreamKind kind) {
    return kind == StreamKind::request ? request_total_ : deposit_total_;
  }

  mutable std::mutex mutex_;
  Map request_specific_;
  Map deposit_specific_;
  std::size_t request_total_ = 0;
  std::size_t deposit_total_ = 0;
  std::size_t all_events_ = 0;
};

}  // namespace tidewire
