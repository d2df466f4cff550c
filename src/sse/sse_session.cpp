#include "sse/sse_session.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/intrusive/list.hpp>

#include "http/cors.hpp"
#include "sse/bulk_turns.hpp"

namespace tidewire::sse {

namespace bh = boost::beast::http;

namespace {

/// Writes the SSE response headers (status 200, text/event-stream, no-cache, keep-alive,
/// allow-origin "*", CORS on top); returns false when the client is gone.
boost::asio::awaitable<bool> write_headers(http::HttpExchange& exchange, bool http_chunked) {
  bh::response<bh::empty_body> response{bh::status::ok, exchange.request.version()};
  response.set(bh::field::content_type, "text/event-stream");
  response.set(bh::field::cache_control, "no-cache");
  response.set(bh::field::connection, "keep-alive");
  response.set(bh::field::access_control_allow_origin, "*");
  http::apply_cors(exchange.request, response.base());
  if (http_chunked) response.chunked(true);
  bh::response_serializer<bh::empty_body> serializer(response);
  auto [error, written] = co_await bh::async_write_header(
      exchange.stream.socket(), serializer, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !error;
}

}  // namespace

/// The sessions parked on one event loop. When the loop's context shuts down with sessions
/// still parked, their coroutines are released here (nothing else owns them).
class SseSession::ParkedSessions : public boost::asio::execution_context::service {
 public:
  using key_type = ParkedSessions;
  static boost::asio::execution_context::id id;

  explicit ParkedSessions(boost::asio::execution_context& context) : service(context) {}

  boost::intrusive::list<SseSession, boost::intrusive::constant_time_size<false>> sessions;

 private:
  void shutdown() override {
    while (!sessions.empty()) {
      SseSession& session = sessions.front();
      sessions.pop_front();
      auto released = std::move(session.parked_);
    }
  }
};

boost::asio::execution_context::id SseSession::ParkedSessions::id;

boost::asio::awaitable<bool> serve_sse(http::HttpExchange& exchange, std::unique_ptr<SseStream> stream) {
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
  co_await session->run();
  co_return false;
}

SseSession::SseSession(boost::asio::ip::tcp::socket& socket, std::unique_ptr<SseStream> stream, bool http_chunked)
    : socket_(socket),
      stream_(std::move(stream)),
      batch_(http_chunked),
      heartbeat_(socket.get_executor()),
      parked_sessions_(&boost::asio::use_service<ParkedSessions>(
          boost::asio::query(socket.get_executor(), boost::asio::execution::context))) {}

boost::asio::awaitable<void> SseSession::run() {
  watch_disconnect();
  while (!gone_) {
    Step step;
    if (carry_) {
      // A wake served in place left bytes or a decision to the coroutine.
      step = *carry_;
      carry_.reset();
    } else {
      std::optional<Step> ready = write_ready();
      if (!ready) break;
      step = *ready;
    }
    const bool wrote = !batch_.empty();
    const std::string_view bytes = batch_.bytes();
    if (step.written < bytes.size()) {
      auto [error, written] = co_await boost::asio::async_write(
          socket_, boost::asio::buffer(bytes.substr(step.written)), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error) break;
    }
    if (step.poll == StreamPoll::finished) break;
    if (step.poll == StreamPoll::more) {
      const boost::asio::any_io_executor loop = socket_.get_executor();
      co_await BulkTurns::next_turn(loop);
      continue;
    }
    // News that came while writing is already in the feed: look again before sleeping.
    if (wrote) continue;
    wait_for_news();
    co_await park();
  }
  finished_ = true;
  // The stream counts its client out as it goes: at once, not when the last completion
  // of the read or the timer lets the session go.
  stream_.reset();
  heartbeat_.cancel();
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

std::optional<SseSession::Step> SseSession::write_ready() {
  batch_.clear();
  const StreamPoll poll = stream_->poll(batch_, Clock::now(), poll_budget);
  if (poll == StreamPoll::finished) batch_.add_end();
  if (batch_.empty()) return Step{poll, 0};
  const std::optional<std::size_t> written = write_now(batch_.bytes());
  if (!written) return std::nullopt;
  return Step{poll, *written};
}

std::optional<std::size_t> SseSession::write_now(std::string_view bytes) {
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

bool SseSession::deliver_in_place() {
  // Each written batch is followed by another look: news may have come meanwhile.
  for (;;) {
    std::optional<Step> step = write_ready();
    if (!step) {
      gone_ = true;
      return false;
    }
    if (step->poll != StreamPoll::wait || step->written < batch_.bytes().size()) {
      carry_ = *step;
      return false;
    }
    if (batch_.empty()) break;
  }
  wait_for_news();
  return true;
}

void SseSession::wait_for_news() {
  batch_.release();
  arm_heartbeat(stream_->next_wake());
  stream_->wake_on_news(*this);
}

void SseSession::wake() {
  if (finished_) return;
  if (!parked_) {
    woken_ = true;
    return;
  }
  if (!gone_ && deliver_in_place()) return;
  unlink();
  resume_later(std::move(parked_));
}

void SseSession::resume_later(boost::asio::any_completion_handler<void()> resume) {
  boost::asio::post(socket_.get_executor(), [resume = std::move(resume)]() mutable { std::move(resume)(); });
}

boost::asio::awaitable<void> SseSession::park() {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [this](boost::asio::any_completion_handler<void()> resume) {
        if (woken_ || gone_) {
          woken_ = false;
          resume_later(std::move(resume));
          return;
        }
        // Swapped in: Boost 1.81's move assignment of this type recurses without end.
        parked_.swap(resume);
        parked_sessions_->sessions.push_back(*this);
      },
      boost::asio::use_awaitable);
}

void SseSession::watch_disconnect() {
  // Bytes read here are dropped, so the sessions of a loop share one buffer: the reads of
  // a socket run on its loop's thread only, one at a time.
  thread_local std::array<char, 16 * 1024> discarded;
  socket_.async_read_some(boost::asio::buffer(discarded),
                          [self = shared_from_this()](boost::system::error_code error, std::size_t n) {
                            if (self->finished_) return;
                            self->received_ += n;
                            // A client that keeps sending on an event stream is not a reader:
                            // it is let go before its bytes cost its loop more than a few reads.
                            if (error || self->received_ > max_client_bytes) {
                              self->gone_ = true;
                              self->wake();
                              return;
                            }
                            self->watch_disconnect();
                          });
}

void SseSession::arm_heartbeat(Clock::time_point due) {
  if (heartbeat_at_ == due) return;
  heartbeat_at_ = due;
  heartbeat_.expires_at(due);  // cancels the wait for the old time
  heartbeat_.async_wait([self = shared_from_this()](boost::system::error_code error) {
    if (!error) self->wake();
  });
}

}  // namespace tidewire::sse
