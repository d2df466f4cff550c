#pragma once
/// The SSE wire format shared by every stream: its chunks, the heartbeat schedule, and the
/// batch of chunks that are ready for one client and go out in one write.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tidewire::sse {

inline constexpr std::string_view heartbeat_chunk = ": heartbeat\n\n";
inline constexpr std::string_view lag_notice_chunk = "data: Connection lagged, please reconnect\n\n";
inline constexpr std::chrono::seconds heartbeat_period{30};

using Clock = std::chrono::steady_clock;

/// The time to poll a stream with when only news is wanted: no heartbeat is ever due at
/// it (a session's heartbeats are its timer's to write).
inline constexpr Clock::time_point news_only{};

/// What a stream says after being asked for chunks.
enum class StreamPoll {
  wait,      // nothing more now: wait for the next heartbeat or for news
  more,      // more may be ready at once: yield to other work, then ask again
  finished,  // the body ends
};

/// The block that tells a resuming client where the stream stands: "id: <id>",
/// "event: position", "data: {}".
std::string position_block(std::string_view id);
/// The block that tells a resuming client its id cannot be resumed from exactly: "id: <id>",
/// "event: reset", "data: {"reason":"<reason>"}".
std::string reset_block(std::string_view id, std::string_view reason);
/// Tells a resuming client to come back after `milliseconds`, before the stream ends.
std::string retry_block(std::int64_t milliseconds);

/// Heartbeats due at creation and every period after it. A tick that fell due while the
/// stream was not asked is still owed: each `take_due` pays one overdue tick.
class HeartbeatSchedule {
 public:
  explicit HeartbeatSchedule(Clock::time_point start, Clock::duration period = heartbeat_period)
      : next_(start), period_(period) {}

  bool take_due(Clock::time_point now) {
    if (now < next_) return false;
    next_ += period_;
    return true;
  }
  Clock::time_point next_due() const { return next_; }

 private:
  Clock::time_point next_;
  Clock::duration period_;
};

/// Chunks ready for one client, each framed as its own HTTP/1.1 chunk when the response
/// uses chunked transfer (otherwise written as they are).
class ChunkBatch {
 public:
  explicit ChunkBatch(bool http_chunked) : http_chunked_(http_chunked) {}

  /// A complete SSE chunk (heartbeat or notice).
  void add(std::string_view chunk);
  /// "data: " + json + "\n\n"
  void add_data(std::string_view json);
  /// "id: " + id + "\n" + "data: " + json + "\n\n"; without an id, as `add_data`.
  void add_item(std::string_view id, std::string_view json);

  /// The last chunk of a chunked body.
  void add_end() {
    if (http_chunked_) bytes_ += "0\r\n\r\n";
  }

  bool empty() const { return bytes_.empty(); }
  const std::string& bytes() const { return bytes_; }
  /// Forgets the written bytes; lets a large buffer go after a burst.
  void clear();

 private:
  void begin_chunk(std::size_t size);
  void end_chunk();

  bool http_chunked_;
  std::string bytes_;
};

}  // namespace tidewire::sse
