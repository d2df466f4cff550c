#include "http/http_exchange.hpp"

#include <chrono>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "common/helpers/quoted_excerpt.hpp"
#include "http/cors.hpp"

namespace tidewire::http {

namespace bh = boost::beast::http;

/// Longest time a client may take to take in one complete response.
constexpr std::chrono::seconds write_timeout{30};

std::string peer_log_text(const HttpExchange& exchange) {
  if (exchange.peer.port() == 0 && exchange.peer.address().is_unspecified()) {
    return optional_text(std::nullopt);
  }
  return optional_text(exchange.peer.address().to_string());
}

Response make_response(const Request& request, bh::status status, std::string_view content_type,
                       std::string body) {
  Response response{status, request.version()};
  response.keep_alive(request.keep_alive());
  if (!content_type.empty()) response.set(bh::field::content_type, content_type);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

boost::asio::awaitable<bool> respond(HttpExchange& exchange, Response response) {
  if (exchange.cors != nullptr) apply_cors(exchange.request, *exchange.cors, response.base());
  exchange.stream.expires_after(write_timeout);
  boost::system::error_code error;
  if (exchange.request.method() == bh::verb::head) {
    // The header of the GET answer, Content-Length included, without its body.
    bh::response_serializer<bh::string_body> serializer(response);
    std::tie(error, std::ignore) = co_await bh::async_write_header(
        exchange.stream, serializer, boost::asio::as_tuple(boost::asio::use_awaitable));
  } else {
    std::tie(error, std::ignore) = co_await bh::async_write(
        exchange.stream, response, boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  exchange.stream.expires_never();
  co_return !error && response.keep_alive();
}

}  // namespace tidewire::http
