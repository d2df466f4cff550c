#include "sse/sse_session.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>

#include "channels/news_listener.hpp"
#include "common/log_targets.hpp"
#include "common/logging.hpp"
#include "http/cors.hpp"
#include "sse/bulk_turns.hpp"
#include "sse/catchup_history.hpp"
#include "sse/sse_frames.hpp"
#include "sse/stall_watch.hpp"

namespace tidewire::sse {

namespace bh = boost::beast::http;

namespace {

constexpr auto no_throw = boost::asio::as_tuple(boost::asio::use_awaitable);

/// Lines of catch-up replays let go for another client's history.
auto replay_logger() {
  static const auto instance = logging::logger_for(log_targets::catchup_events_stream);
  return instance;
}

/// Lines of connections closed for taking nothing.
auto connection_logger() {
  static const auto instance = logging::logger_for(log_targets::http_server);
  return instance;
}

/// Writes the SSE response headers (status 200, text/event-stream, no-cache, keep-alive,
/// allow-origin "*", CORS on top, which takes it away for an origin the policy does not
/// allow); returns false when the client is gone.
boost::asio::awaitable<bool> write_headers(http::HttpExchange& exchange, bool http_chunked) {
  bh::response<bh::empty_body> response{bh::status::ok, exchange.request.version()};
  response.set(bh::field::content_type, "text/event-stream");
  response.set(bh::field::cache_control, "no-cache");
  response.set(bh::field::connection, "keep-alive");
  if (exchange.cors != nullptr) {
    response.set(bh::field::access_control_allow_origin, "*");
    http::apply_cors(exchange.request, *exchange.cors, response.base());
  }
  if (http_chunked) response.chunked(true);
  bh::response_serializer<bh::empty_body> serializer(response);
  auto [error, written] = co_await bh::async_write_header(exchange.stream.socket(), serializer, no_throw);
  co_return !error;
}

/// The batch that a loop's sessions build their chunks in, one at a time: what a socket
/// takes at once never needs a buffer of the session's own.
ChunkBatch& loop_batch(bool http_chunked) {
  thread_local ChunkBatch chunked(true);
  thread_local ChunkBatch plain(false);
  return http_chunked ? chunked : plain;
}

/// One SSE response while it runs: the socket, the stream, what the socket did not take,
/// the heartbeat timer and the read that tells when the client is gone. The response's
/// coroutine waits on the heartbeat timer, set to the next heartbeat; news on the channel
/// and a departure end the wait early by cancelling it (unless the news could be written in
/// place). Shared with the completions of the read.
class SseSession final : public NewsListener, public std::enable_shared_from_this<SseSession> {
 public:
  /// What one look at the stream gave: its poll, and whether it had anything to write.
  struct Step {
    StreamPoll poll = StreamPoll::wait;
    bool wrote = false;
  };

  SseSession(boost::asio::ip::tcp::socket& socket, std::unique_ptr<SseStream> stream, bool http_chunked)
      : socket_(socket), stream_(std::move(stream)), http_chunked_(http_chunked), heartbeat_(socket.get_executor()) {}
  ~SseSession() { replay_resumed(); }

  bool gone() const { return gone_; }

  /// What a wake served in place left undone, or else a fresh look at the stream: what it
  /// has ready is written as far as the socket takes it at once, and the rest is kept in
  /// `unwritten()`. Nothing when the connection failed.
  std::optional<Step> next_step() {
    if (carry_) return std::exchange(carry_, std::nullopt);
    return write_ready(Clock::now());
  }

  /// The bytes of the last step that the socket did not take at once; the response
  /// writes them before it looks at the stream again.
  const std::string& unwritten() const { return unwritten_; }
  void unwritten_sent() { std::string().swap(unwritten_); }

  /// Writes what the socket takes at once of `unwritten()` from `from` on: the bytes
  /// written (0 when the socket is full), or nothing when the connection failed.
  std::optional<std::size_t> write_unwritten(std::size_t from) {
    return write_now(std::string_view(unwritten_).substr(from));
  }

  /// Waits up to `probe` for the socket to take more; false when it did not (or the
  /// response is to end).
  boost::asio::awaitable<bool> wait_writable(Clock::duration probe) {
    // The heartbeat timer is free while the response writes: it bounds this wait.
    heartbeat_.expires_after(probe);
    heartbeat_.async_wait([self = shared_from_this()](boost::system::error_code error) {
      if (!error) self->probe_cancel_.emit(boost::asio::cancellation_type::terminal);
    });
    auto [error] = co_await socket_.async_wait(boost::asio::ip::tcp::socket::wait_write,
                                               boost::asio::bind_cancellation_slot(probe_cancel_.slot(), no_throw));
    heartbeat_.cancel();
    co_return !error && !gone_;
  }

  /// The client has taken nothing for a while: while the stream replays a shared history,
  /// the history's budget may ask the response to let it go (it then ends).
  void replay_stalled() {
    if (stalled_id_ || !stream_) return;
    std::shared_ptr<HistoryBudget> budget = stream_->replay_budget();
    if (!budget) return;
    stalled_id_ = budget->replay_stalled([weak = weak_from_this(), loop = socket_.get_executor()] {
      boost::asio::post(loop, [weak] {
        if (auto self = weak.lock()) self->let_history_go();
      });
    });
    stalled_budget_ = std::move(budget);
  }
  /// The client takes bytes again, or the response ends: no longer to be asked.
  void replay_resumed() {
    if (!stalled_id_) return;
    stalled_budget_->replay_resumed(*stalled_id_);
    stalled_id_.reset();
    stalled_budget_.reset();
  }

  /// Asks to be told of news and sets the timer to the next heartbeat; false when woken
  /// since the last wait (look again instead of waiting).
  bool prepare_wait() {
    wait_for_news();
    if (woken_ || gone_) {
      woken_ = false;
      return false;
    }
    heartbeat_.expires_at(stream_->next_wake());
    waiting_ = true;
    return true;
  }
  /// The wait itself: ends at the heartbeat or when cancelled by a wake.
  boost::asio::steady_timer& timer() { return heartbeat_; }
  void waited() { waiting_ = false; }

  /// The end of the response: the stream counts its client out at once (not when the last
  /// completion lets the session go), and the pending read ends.
  void finish() {
    replay_resumed();
    finished_ = true;
    stream_.reset();
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }

  void on_news() override { wake(); }

  /// Keeps a read pending on the socket; when it ends (the client closed, the connection
  /// failed, or the client sent more than an SSE client may), the response is woken to end.
  void watch_disconnect() {
    // Bytes read here are dropped, so the sessions of a loop share one buffer: the reads
    // of a socket run on its loop's thread only, one at a time.
    thread_local std::array<char, 16 * 1024> discarded;
    socket_.async_read_some(boost::asio::buffer(discarded),
                            [self = shared_from_this()](boost::system::error_code error, std::size_t n) {
                              if (self->finished_) return;
                              self->received_ += n;
                              if (error || self->received_ > max_client_bytes) {
                                self->gone_ = true;
                                self->wake();
                                return;
                              }
                              self->watch_disconnect();
                            });
  }

 private:
  std::optional<Step> write_ready(Clock::time_point now) {
    ChunkBatch& batch = loop_batch(http_chunked_);
    batch.clear();
    const StreamPoll poll = stream_->poll(batch, now, poll_budget);
    if (poll == StreamPoll::finished) batch.add_end();
    if (batch.empty()) return Step{poll, false};
    const std::string_view bytes = batch.bytes();
    const std::optional<std::size_t> written = write_now(bytes);
    if (!written) return std::nullopt;
    if (*written < bytes.size()) unwritten_.assign(bytes.substr(*written));
    return Step{poll, true};
  }

  /// Writes what the non-blocking socket takes at once: the bytes written, or nothing when
  /// the connection failed. A client that keeps up takes a whole batch here, without the
  /// cost of an asynchronous write.
  std::optional<std::size_t> write_now(std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
      boost::system::error_code error;
      written += socket_.write_some(boost::asio::buffer(bytes.data() + written, bytes.size() - written), error);
      if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) break;
      if (error == boost::asio::error::interrupted) continue;
      if (error) return std::nullopt;
    }
    return written;
  }

  /// Serves a wake while the response waits, without resuming it, as long as everything
  /// ready goes out at once; false when the coroutine must run (what is left is in `carry_`).
  bool deliver_in_place() {
    // Each written batch is followed by another look: news may have come meanwhile. The
    // heartbeats stay with the timer, which the wait keeps.
    for (;;) {
      std::optional<Step> step = write_ready(news_only);
      if (!step) {
        gone_ = true;
        return false;
      }
      if (step->poll != StreamPoll::wait || !unwritten_.empty()) {
        carry_ = *step;
        return false;
      }
      if (!step->wrote) break;
    }
    // Still waiting, for the same heartbeat: only the news listener is asked again.
    wait_for_news();
    return true;
  }

  void wait_for_news() { stream_->wake_on_news(*this); }

  /// Asked by the history's budget: the response ends, and its history goes with it.
  void let_history_go() {
    if (finished_ || !stalled_id_) return;
    stalled_id_.reset();
    stalled_budget_.reset();
    replay_logger()->info("Closing a catch-up client that has read nothing for {} s: another client's history needs "
                          "the room",
                          replay_stall_reclaimable.count());
    gone_ = true;
    probe_cancel_.emit(boost::asio::cancellation_type::terminal);
  }

  /// Ends the response's wait, unless the wake can be served in place; when the response
  /// is not waiting, its next `prepare_wait` returns at once.
  void wake() {
    if (finished_) return;
    if (!waiting_) {
      woken_ = true;
      return;
    }
    if (!gone_ && deliver_in_place()) return;
    waiting_ = false;
    heartbeat_.cancel();
  }

  boost::asio::ip::tcp::socket& socket_;
  std::unique_ptr<SseStream> stream_;
  bool http_chunked_;
  std::string unwritten_;
  boost::asio::steady_timer heartbeat_;
  /// Bytes the client sent on the stream so far (an SSE client has nothing to send).
  std::size_t received_ = 0;
  bool gone_ = false;
  bool finished_ = false;
  bool woken_ = false;
  bool waiting_ = false;
  std::optional<Step> carry_;
  /// Ends a wait for the socket to take more.
  boost::asio::cancellation_signal probe_cancel_;
  /// While the replay stalls: its registration with the history's budget.
  std::optional<std::uint64_t> stalled_id_;
  std::shared_ptr<HistoryBudget> stalled_budget_;
};

/// How long one wait for a full socket lasts before the stall is looked at again.
constexpr std::chrono::seconds stall_probe{1};

/// Writes what the socket did not take at once. A client that takes nothing for
/// `stall_timeout` is let go; a replay that stalls for `replay_stall_reclaimable` may be
/// asked to let its history go. False when the response is to end.
boost::asio::awaitable<bool> drain_unwritten(SseSession& session, std::chrono::seconds stall_timeout) {
  std::size_t sent = 0;
  StallWatch stall(stall_timeout, replay_stall_reclaimable);
  while (sent < session.unwritten().size()) {
    const std::optional<std::size_t> written = session.write_unwritten(sent);
    if (!written) co_return false;
    if (*written > 0) {
      sent += *written;
      stall.took_bytes();
      session.replay_resumed();
      continue;
    }
    const auto probe_started = Clock::now();
    const bool writable = co_await session.wait_writable(std::min<Clock::duration>(stall_probe, stall_timeout));
    if (session.gone()) co_return false;
    if (writable) continue;
    switch (stall.waited_in_vain(Clock::now() - probe_started)) {
      case StallWatch::Verdict::close:
        connection_logger()->info("Closing an SSE client that has read nothing for {} s", stall_timeout.count());
        co_return false;
      case StallWatch::Verdict::reclaim_replay:
        session.replay_stalled();
        break;
      case StallWatch::Verdict::wait:
        break;
    }
  }
  session.unwritten_sent();
  session.replay_resumed();
  co_return true;
}

}  // namespace

// One coroutine frame per response: the session's steps are plain calls, and the only
// waits are the writes the socket could not take at once, the turns of bulk writers and
// the heartbeat timer.
boost::asio::awaitable<bool> serve_sse(http::HttpExchange& exchange, std::unique_ptr<SseStream> stream,
                                       std::chrono::seconds stall_timeout) {
  const bool http_chunked = exchange.request.version() >= 11;
  if (!co_await write_headers(exchange, http_chunked)) co_return false;
  // An idle stream keeps neither the read buffer nor the request.
  exchange.buffer.shrink_to_fit();
  exchange.request = {};

  auto& socket = exchange.stream.socket();
  boost::system::error_code mode_error;
  socket.non_blocking(true, mode_error);
  if (mode_error) co_return false;
  auto session = std::make_shared<SseSession>(socket, std::move(stream), http_chunked);
  session->watch_disconnect();
  while (!session->gone()) {
    std::optional<SseSession::Step> step = session->next_step();
    if (!step) break;
    if (!session->unwritten().empty() && !co_await drain_unwritten(*session, stall_timeout)) break;
    if (step->poll == StreamPoll::finished) break;
    if (step->poll == StreamPoll::more) {
      const boost::asio::any_io_executor loop = socket.get_executor();
      co_await BulkTurns::next_turn(loop);
      continue;
    }
    // News that came while writing is already in the feed: look again before waiting.
    if (step->wrote) continue;
    if (!session->prepare_wait()) continue;
    [[maybe_unused]] auto [ended] = co_await session->timer().async_wait(no_throw);
    session->waited();
  }
  session->finish();
  co_return false;
}

}  // namespace tidewire::sse
