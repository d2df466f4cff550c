#pragma once
/// Serving one SSE response: the headers, then whatever the stream has ready, written in
/// one go per wake-up; waits for the next heartbeat, for news on the stream's channel or
/// for the client to go away (a read stays pending on the socket, so a departure is seen
/// at once). The body is never compressed and has no announced length.
///
/// The path of one item: the channel's loop feed tells the session (`on_news`); while the
/// session's coroutine is parked, the session writes in place what the socket takes at
/// once (`deliver_in_place` → `write_ready` → `SseStream::poll` → `write_now`), and
/// resumes the coroutine only when the socket is full, the stream has more or it ended.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list_hook.hpp>

#include "channels/news_listener.hpp"
#include "http/http_exchange.hpp"
#include "sse/sse_frames.hpp"
#include "sse/sse_stream.hpp"

namespace tidewire::sse {

/// Items a stream looks at before it lets other connections of its loop run.
inline constexpr std::size_t poll_budget = 64;
/// Bytes a client may send on an open stream before the stream is closed.
inline constexpr std::size_t max_client_bytes = 64 * 1024;

/// Runs `stream` as the body of the response to `exchange`. The connection is closed
/// afterwards (the result is false).
boost::asio::awaitable<bool> serve_sse(http::HttpExchange& exchange, std::unique_ptr<SseStream> stream);

/// One SSE response while it runs: the socket, the stream, the batch of chunks, the
/// heartbeat timer, the read that tells when the client is gone, and the parked coroutine
/// that they resume. Shared with the completions of the read and the timer.
class SseSession final : public NewsListener,
                         public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>,
                         public std::enable_shared_from_this<SseSession> {
 public:
  SseSession(boost::asio::ip::tcp::socket& socket, std::unique_ptr<SseStream> stream, bool http_chunked);

  /// Writes the body until the stream ends or the client goes.
  boost::asio::awaitable<void> run();

  void on_news() override { wake(); }

 private:
  class ParkedSessions;

  /// What one look at the stream gave: its poll, and how much of the batch went out.
  struct Step {
    StreamPoll poll = StreamPoll::wait;
    std::size_t written = 0;
  };

  /// Takes what the stream has ready into the batch and writes what the socket takes at
  /// once; nothing when the connection failed.
  std::optional<Step> write_ready();
  /// Writes what a non-blocking socket takes at once: the bytes written, or nothing when
  /// the connection failed. A client that keeps up takes a whole batch here, without the
  /// cost of an asynchronous write.
  std::optional<std::size_t> write_now(std::string_view bytes);
  /// Serves a wake without resuming the coroutine while everything ready goes out at
  /// once; false when the coroutine must run (what is left is in `carry_`).
  bool deliver_in_place();
  /// Done for now: the next heartbeat and news on the channel wake the session.
  void wait_for_news();

  /// Resumes the parked coroutine, or makes its next `park` return at once.
  void wake();
  /// Waits for `wake`; returns at once when woken since the last park.
  boost::asio::awaitable<void> park();
  /// Resumes the coroutine from the loop's queue, not from inside the caller.
  void resume_later(boost::asio::any_completion_handler<void()> resume);

  void watch_disconnect();
  void arm_heartbeat(Clock::time_point due);

  boost::asio::ip::tcp::socket& socket_;
  std::unique_ptr<SseStream> stream_;
  ChunkBatch batch_;
  boost::asio::steady_timer heartbeat_;
  Clock::time_point heartbeat_at_{};
  /// Bytes the client sent on the stream so far (an SSE client has nothing to send).
  std::size_t received_ = 0;
  bool gone_ = false;
  bool finished_ = false;
  bool woken_ = false;
  std::optional<Step> carry_;
  boost::asio::any_completion_handler<void()> parked_;
  ParkedSessions* parked_sessions_;
};

}  // namespace tidewire::sse
