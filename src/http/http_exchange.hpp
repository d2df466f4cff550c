#pragma once
/// One HTTP request on a connection, as handlers see it: the request, the connection's
/// stream (for handlers that stream their response), and helpers to answer.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tidewire::http {

namespace beast = boost::beast;
using Request = beast::http::request<beast::http::string_body>;
using Response = beast::http::response<beast::http::string_body>;

class CorsPolicy;

struct HttpExchange {
  beast::tcp_stream& stream;
  beast::flat_buffer& buffer;
  Request request;
  boost::asio::ip::tcp::endpoint peer;
  /// The cross-origin headers `respond` adds; none when null.
  const CorsPolicy* cors = nullptr;
};

/// The peer's address for log lines: Some("127.0.0.1"), or None when unknown.
std::string peer_log_text(const HttpExchange& exchange);

/// A response with the request's HTTP version and keep-alive, and the given body.
Response make_response(const Request& request, beast::http::status status,
                       std::string_view content_type = {}, std::string body = {});

/// Writes a complete response (CORS applied when the exchange is cross-origin; only the
/// header for a HEAD request); returns whether the connection may carry another request.
/// Coroutines pass a named response (`std::move(r)`), not a temporary: g++ 12 may destroy
/// a temporary of a co_await operand twice. Callers that are not coroutines pass anything.
boost::asio::awaitable<bool> respond(HttpExchange& exchange, Response response);

}  // namespace tidewire::http
