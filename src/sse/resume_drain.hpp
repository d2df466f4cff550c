#pragma once
/// The stop of resume-mode streams: when the service drains, each such stream of a loop is
/// given a moment spread over the grace period at which it tells its client to come back
/// after a few seconds (with jitter) and ends. So a deploy does not bring every client back
/// in the same second, and none of them misses anything. Streams without ids keep the
/// server's stop (held until the grace ends). Per loop thread.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/intrusive/list.hpp>

#include "sse/sse_frames.hpp"

namespace tidewire::sse {

using DrainHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

/// A resume-mode stream, while it runs on its loop.
class DrainListener : public DrainHook {
 public:
  /// Asks the stream to end at `close_at`, after telling its client to come back after
  /// `retry`. Runs on the stream's loop.
  virtual void drain_at(const boost::asio::any_io_executor& loop, Clock::time_point close_at,
                        std::chrono::milliseconds retry) = 0;

 protected:
  ~DrainListener() = default;
};

/// Counts `listener` among the calling loop's resume-mode streams until it is destroyed.
void join_drain(DrainListener& listener);

/// Gives every resume-mode stream of the calling loop its moment within 80 % of `grace`.
void drain_resume_streams(const boost::asio::any_io_executor& loop, std::chrono::milliseconds grace);

/// How long a drained client is asked to wait before it comes back: 2 to 5 s.
std::chrono::milliseconds drain_retry_delay();

}  // namespace tidewire::sse
