#pragma once
/// Serving one SSE response: the headers, then whatever the stream has ready, written in
/// one go per wake-up; waits for the next heartbeat, for news on the stream's channel or
/// for the client to go away (a read stays pending on the socket, so a departure is seen
/// at once). The body is never compressed and has no announced length.

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/bulk_turns.hpp"
#include "http/http_exchange.hpp"
#include "models/sse_frames.hpp"

namespace tidewire::http {

/// Items a stream looks at before it lets other connections of its loop run.
inline constexpr std::size_t sse_poll_budget = 64;
/// Bytes a client may send on an open stream before the stream is closed.
inline constexpr std::size_t sse_max_client_bytes = 64 * 1024;

/// What the response needs while it runs: the heartbeat timer, the pending read that tells
/// when the client is gone, and the parked coroutine of the response, which news on the
/// stream's channel, the heartbeat timer or the departure resumes. Shared with the
/// completions of the read and the timer.
class SseWatch : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  /// What `co_await` on an Asio operation with `use_awaitable` leaves to resume it.
  using Resume = boost::asio::detail::awaitable_handler<boost::asio::any_io_executor>;

  explicit SseWatch(const boost::asio::any_io_executor& executor);

  /// Keeps a read pending on `socket`; when it ends (the client closed or the connection
  /// failed), `gone` is set and the response is woken.
  static void watch_disconnect(const std::shared_ptr<SseWatch>& watch,
                               boost::asio::ip::tcp::socket& socket);
  /// Arms the heartbeat timer for `due` unless it is armed for that time already.
  static void wake_at(const std::shared_ptr<SseWatch>& watch, std::chrono::steady_clock::time_point due);

  /// Resumes the parked response (through its loop), or, when it is not parked, makes its
  /// next `park` return at once. For the channel's waiter: `context` is the watch.
  void wake();
  static void wake_watch(void* context) { static_cast<SseWatch*>(context)->wake(); }
  /// Parks the response until `wake`; returns at once when woken since the last park.
  void park(Resume resume);

  /// Set by the response: serves a wake in place, without resuming the coroutine, when
  /// everything ready can be written at once; returns false when the coroutine must run.
  bool (*deliver)(void*) = nullptr;
  void* deliver_context = nullptr;

  boost::asio::steady_timer heartbeat;
  std::chrono::steady_clock::time_point heartbeat_at{};
  bool gone = false;
  bool finished = false;
  bool woken = false;
  std::optional<Resume> parked;
  /// Bytes the client sent on the stream so far (an SSE client has nothing to send).
  std::size_t received = 0;

 private:
  class ParkedResponses;
  ParkedResponses* parked_responses_;
};

/// Writes the SSE response headers (status 200, text/event-stream, no-cache, keep-alive,
/// allow-origin "*", CORS on top); returns false when the client is gone.
boost::asio::awaitable<bool> write_sse_headers(HttpExchange& exchange, bool http_chunked);

/// Writes bytes to the client; false when the client is gone.
boost::asio::awaitable<bool> write_sse_bytes(HttpExchange& exchange, std::string_view bytes);

/// Writes what a non-blocking socket takes at once: the number of bytes written, or nothing
/// when the connection failed. A client that keeps up takes a whole batch here, without the
/// cost of an asynchronous write.
std::optional<std::size_t> write_sse_now(boost::asio::ip::tcp::socket& socket, std::string_view bytes);

/// What a wake served in place leaves for the coroutine, when it could not finish.
struct SseCarry {
  bool pending = false;
  sse::StreamPoll poll = sse::StreamPoll::wait;
  std::size_t written = 0;
};

/// Takes what `stream` has ready into `batch` and writes it while the socket takes it all;
/// returns the last poll and how much of `batch` went out, or nothing when the
/// connection failed.
template <typename Stream>
std::optional<SseCarry> write_ready(Stream& stream, sse::ChunkBatch& batch, boost::asio::ip::tcp::socket& socket) {
  batch.clear();
  const sse::StreamPoll poll = stream.poll(batch, sse::Clock::now(), sse_poll_budget);
  if (poll == sse::StreamPoll::finished) batch.add_end();
  if (batch.empty()) return SseCarry{false, poll, 0};
  const std::optional<std::size_t> written = write_sse_now(socket, batch.bytes());
  if (!written) return std::nullopt;
  return SseCarry{false, poll, *written};
}

/// The frame's parts a wake served in place works on.
template <typename Stream>
struct SseInPlace {
  Stream* stream;
  sse::ChunkBatch* batch;
  boost::asio::ip::tcp::socket* socket;
  std::shared_ptr<SseWatch>* watch;
  SseCarry carry;

  static bool deliver(void* context) {
    auto& self = *static_cast<SseInPlace*>(context);
    SseWatch& watch = **self.watch;
    // Each written batch is followed by another look: news may have come meanwhile.
    for (;;) {
      std::optional<SseCarry> step = write_ready(*self.stream, *self.batch, *self.socket);
      if (!step) {
        watch.gone = true;
        return false;
      }
      const bool wrote = !self.batch->empty();
      if (step->poll != sse::StreamPoll::wait || step->written < self.batch->bytes().size()) {
        self.carry = *step;
        self.carry.pending = true;
        return false;
      }
      if (!wrote) break;
    }
    self.wait();
    return true;
  }

  /// Done for now: the next heartbeat and news on the channel wake the response.
  void wait() {
    batch->release();
    SseWatch::wake_at(*watch, stream->next_wake());
    stream->wake_on_news(&SseWatch::wake_watch, watch->get());
  }
};

/// Runs `stream` as the body of the response. The connection is closed afterwards.
template <typename Stream>
boost::asio::awaitable<bool> serve_sse(HttpExchange& exchange, std::unique_ptr<Stream> owned) {
  Stream& stream = *owned;
  const bool http_chunked = exchange.request.version() >= 11;
  if (!co_await write_sse_headers(exchange, http_chunked)) co_return false;
  // An idle stream keeps neither the read buffer nor the request.
  exchange.buffer.shrink_to_fit();
  exchange.request = {};

  auto& socket = exchange.stream.socket();
  boost::system::error_code mode_error;
  socket.non_blocking(true, mode_error);
  if (mode_error) co_return false;
  auto watch = std::make_shared<SseWatch>(socket.get_executor());
  SseWatch::watch_disconnect(watch, socket);
  sse::ChunkBatch batch(http_chunked);
  SseInPlace<Stream> in_place{&stream, &batch, &socket, &watch, {}};
  watch->deliver = &SseInPlace<Stream>::deliver;
  watch->deliver_context = &in_place;
  while (!watch->gone) {
    SseCarry step;
    if (in_place.carry.pending) {
      // A wake served in place left bytes or a decision to this coroutine.
      step = in_place.carry;
      in_place.carry = {};
    } else {
      std::optional<SseCarry> ready = write_ready(stream, batch, socket);
      if (!ready) break;
      step = *ready;
    }
    const bool wrote = !batch.empty();
    const std::string_view bytes = batch.bytes();
    if (step.written < bytes.size() && !co_await write_sse_bytes(exchange, bytes.substr(step.written))) break;
    if (step.poll == sse::StreamPoll::finished) break;
    if (step.poll == sse::StreamPoll::more) {
      const boost::asio::any_io_executor loop = socket.get_executor();
      co_await BulkTurns::next_turn(loop);
      continue;
    }
    // News that came while writing is already in the feed: look again before sleeping.
    if (wrote) continue;
    in_place.wait();
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [parking = watch.get()](SseWatch::Resume resume) { parking->park(std::move(resume)); },
        boost::asio::use_awaitable);
  }
  watch->finished = true;
  watch->deliver = nullptr;
  watch->heartbeat.cancel();
  boost::system::error_code ignored;
  socket.cancel(ignored);
  co_return false;
}

}  // namespace tidewire::http
