#include "http/sse_response.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/cors.hpp"

namespace tidewire::http {

namespace bh = boost::beast::http;

void SseWatch::watch_disconnect(const std::shared_ptr<SseWatch>& watch,
                                boost::asio::ip::tcp::socket& socket) {
  socket.async_read_some(
      boost::asio::buffer(watch->scratch),
      [watch, &socket](boost::system::error_code error, std::size_t) {
        if (watch->finished) return;
        if (error) {
          watch->gone = true;
          watch->wake.cancel();
          return;
        }
        // Bytes from the client on an event stream mean nothing: keep listening.
        watch_disconnect(watch, socket);
      });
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
