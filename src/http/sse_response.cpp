#include "http/sse_response.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/cors.hpp"

namespace tidewire::http {

namespace bh = boost::beast::http;

/// The responses parked on one event loop. When the loop's context shuts down with
/// responses still parked, their coroutines are released here (nothing else owns them).
class SseWatch::ParkedResponses : public boost::asio::execution_context::service {
 public:
  using key_type = ParkedResponses;
  static boost::asio::execution_context::id id;

  explicit ParkedResponses(boost::asio::execution_context& context) : service(context) {}

  boost::intrusive::list<SseWatch, boost::intrusive::constant_time_size<false>> watches;

 private:
  void shutdown() override {
    while (!watches.empty()) {
      SseWatch& watch = watches.front();
      watches.pop_front();
      std::optional<Resume> released = std::move(watch.parked);
      watch.parked.reset();
    }
  }
};

boost::asio::execution_context::id SseWatch::ParkedResponses::id;

SseWatch::SseWatch(const boost::asio::any_io_executor& executor)
    : heartbeat(executor),
      parked_responses_(&boost::asio::use_service<ParkedResponses>(
          boost::asio::query(executor, boost::asio::execution::context))) {}

void SseWatch::watch_disconnect(const std::shared_ptr<SseWatch>& watch,
                                boost::asio::ip::tcp::socket& socket) {
  // Bytes read here are dropped, so the streams of a loop share one buffer: the reads of
  // a socket run on its loop's thread only, one at a time.
  thread_local std::array<char, 16 * 1024> discarded;
  socket.async_read_some(
      boost::asio::buffer(discarded),
      [watch, &socket](boost::system::error_code error, std::size_t n) {
        if (watch->finished) return;
        watch->received += n;
        // A client that keeps sending on an event stream is not a reader: it is let go
        // before its bytes cost its loop more than a few reads.
        if (error || watch->received > sse_max_client_bytes) {
          watch->gone = true;
          watch->wake();
          return;
        }
        watch_disconnect(watch, socket);
      });
}

void SseWatch::wake_at(const std::shared_ptr<SseWatch>& watch, std::chrono::steady_clock::time_point due) {
  if (watch->heartbeat_at == due) return;
  watch->heartbeat_at = due;
  watch->heartbeat.expires_at(due);  // cancels the wait for the old time
  watch->heartbeat.async_wait([watch](boost::system::error_code error) {
    if (!error && !watch->finished) watch->wake();
  });
}

void SseWatch::wake() {
  if (!parked) {
    woken = true;
    return;
  }
  if (!gone && deliver != nullptr && deliver(deliver_context)) return;
  Resume resume = std::move(*parked);
  parked.reset();
  unlink();
  boost::asio::post(std::move(resume));
}

void SseWatch::park(Resume resume) {
  if (woken || gone) {
    woken = false;
    boost::asio::post(std::move(resume));
    return;
  }
  parked.emplace(std::move(resume));
  parked_responses_->watches.push_back(*this);
}

boost::asio::awaitable<bool> write_sse_headers(HttpExchange& exchange, bool http_chunked) {
  bh::response<bh::empty_body> response{bh::status::ok, exchange.request.version()};
  response.set(bh::field::content_type, "text/event-stream");
  response.set(bh::field::cache_control, "no-cache");
  response.set(bh::field::connection, "keep-alive");
  response.set(bh::field::access_control_allow_origin, "*");
  apply_cors(exchange.request, response.base());
  if (http_chunked) response.chunked(true);
  bh::response_serializer<bh::empty_body> serializer(response);
  auto [error, written] = co_await bh::async_write_header(
      exchange.stream.socket(), serializer, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !error;
}

boost::asio::awaitable<bool> write_sse_bytes(HttpExchange& exchange, std::string_view bytes) {
  auto [error, written] = co_await boost::asio::async_write(
      exchange.stream.socket(), boost::asio::buffer(bytes.data(), bytes.size()),
      boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !error;
}

std::optional<std::size_t> write_sse_now(boost::asio::ip::tcp::socket& socket, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    boost::system::error_code error;
    written += socket.write_some(
        boost::asio::buffer(bytes.data() + written, bytes.size() - written), error);
    if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) break;
    if (error == boost::asio::error::interrupted) continue;
    if (error) return std::nullopt;
  }
  return written;
}

}  // namespace tidewire::http
