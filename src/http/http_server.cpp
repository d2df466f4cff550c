#include "http/http_server.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/intrusive/list.hpp>

#include "common/log_targets.hpp"
#include "common/logging.hpp"
#include "http/cors.hpp"
#include "metrics/service_metrics.hpp"

namespace tidewire::http {
namespace {

namespace asio = boost::asio;
namespace bh = boost::beast::http;
using asio::ip::tcp;
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
/// At most one warning per interval while connections are refused at the cap.
constexpr std::chrono::seconds cap_warning_interval{10};

auto logger() {
  static const auto instance = logging::logger_for(log_targets::http_server);
  return instance;
}

/// Logs what escapes a connection's coroutine instead of losing it.
void log_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    logger()->error("HTTP connection failed: {}", e.what());
  }
}

/// After answering a connection that is to close: stop sending, then read and drop what the
/// client still sends, for up to `linger` and `max_bytes`, so that closing does not reset
/// the connection before the client has read the answer.
asio::awaitable<void> drain_before_close(boost::beast::tcp_stream& stream, std::chrono::seconds linger,
                                         std::size_t max_bytes) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(linger);
  std::array<char, 16 * 1024> sink;
  std::size_t drained = 0;
  while (drained < max_bytes) {
    auto [error, n] = co_await stream.async_read_some(asio::buffer(sink), no_throw);
    if (error) break;
    drained += n;
  }
}

}  // namespace

using ConnectionHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

struct HttpServer::Connection : ConnectionHook {
  boost::beast::tcp_stream* stream = nullptr;
  bool busy = false;  // a request is being answered
};

struct HttpServer::Loop {
  // Declared before the io_context: connection frames destroyed with it unlink from here.
  boost::intrusive::list<Connection, boost::intrusive::constant_time_size<false>> connections;
  bool draining = false;
  asio::io_context io{1};
  std::thread thread;
};

HttpServer::HttpServer(Handler handler, std::size_t loop_count, HttpServerLimits limits)
    : handler_(std::move(handler)), limits_(limits) {
  for (std::size_t i = 0; i < std::max<std::size_t>(loop_count, 1); ++i) {
    loops_.push_back(std::make_unique<Loop>());
  }
}

HttpServer::~HttpServer() {
  stop_now();
  join();
}

Result<void> HttpServer::bind(const std::string& address, std::uint16_t port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return Error{ec.message()};
  auto acceptor = std::make_unique<tcp::acceptor>(loops_.front()->io);
  tcp::endpoint endpoint(ip, port);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{ec.message()};
  port_ = acceptor->local_endpoint().port();
  acceptor_ = std::move(acceptor);
  return {};
}

void HttpServer::start(std::function<void()> on_stopped) {
  on_stopped_ = std::move(on_stopped);
  grace_timer_ = std::make_unique<asio::steady_timer>(loops_.front()->io);
  asio::co_spawn(loops_.front()->io, accept_connections(), log_failure);
  for (auto& loop : loops_) {
    Loop* l = loop.get();
    l->thread = std::thread([this, l] {
      auto guard = asio::make_work_guard(l->io);
      l->io.run();
      (void)guard;
    });
  }
}

asio::awaitable<void> HttpServer::accept_connections() {
  std::size_t next = 0;
  while (!stopping_) {
    Loop& loop = *loops_[next];
    next = (next + 1) % loops_.size();
    auto [error, socket] = co_await acceptor_->async_accept(loop.io.get_executor(), no_throw);
    if (error == asio::error::operation_aborted || stopping_) co_return;
    if (error) {
      // Out of file descriptors and the like: wait a moment instead of spinning.
      logger()->error("Failed to accept a connection: {}", error.message());
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(no_throw);
      continue;
    }
    if (open_connections_.load() >= limits_.max_connections) {
      // Closed unanswered: a browser's EventSource takes any answer but 200 as final, and
      // retries by itself after a connection that ends without one.
      warn_at_cap();
      metrics::ServiceMetrics::instance().connection_refused();
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    open_connections_.fetch_add(1);
    asio::co_spawn(loop.io, run_connection(std::move(socket), loop), log_failure);
  }
}

void HttpServer::warn_at_cap() {
  const auto now = std::chrono::steady_clock::now();
  if (last_cap_warning_ != std::chrono::steady_clock::time_point{} && now - last_cap_warning_ < cap_warning_interval) {
    return;
  }
  last_cap_warning_ = now;
  logger()->warn("Connection limit of {} reached: new connections are closed unanswered until others close",
                 limits_.max_connections);
}

namespace {

using RequestParser = bh::request_parser<bh::string_body>;

/// Longest time a refused client gets to take in its answer, and how long and how much of
/// what it still sends is read afterwards.
constexpr std::chrono::seconds refusal_write_timeout{5};
constexpr std::chrono::seconds refused_request_linger{2};
constexpr std::size_t refused_request_drain_bytes = 8 * 1024 * 1024;

/// Answers a request that broke a limit and closes the connection. `head` is what was
/// parsed of the request (for its version and the CORS headers), or nothing.
asio::awaitable<void> refuse_request(boost::beast::tcp_stream& stream, const Request& head, bh::status status,
                                     std::string_view text, const CorsPolicy* cors) {
  Response refusal = make_response(head, status, text.empty() ? "" : "text/plain", std::string(text));
  refusal.keep_alive(false);
  if (cors != nullptr) apply_cors(head, *cors, refusal.base());
  stream.expires_after(refusal_write_timeout);
  auto [error, written] = co_await bh::async_write(stream, refusal, no_throw);
  if (!error) co_await drain_before_close(stream, refused_request_linger, refused_request_drain_bytes);
}

/// Reads into `parser` until its header (`header_only`) or the whole request is parsed.
/// `taken` counts the bytes the parser used; with what waits in `buffer`, they never pass
/// `request_bound`, and the buffer never holds more than `buffer_bound` bytes it could not
/// parse yet (a chunk line or trailer without end): either ends the read with
/// `buffer_overflow`.
asio::awaitable<boost::system::error_code> read_counted(boost::beast::tcp_stream& stream,
                                                        boost::beast::flat_buffer& buffer, RequestParser& parser,
                                                        bool header_only, std::size_t buffer_bound,
                                                        std::size_t request_bound, std::size_t& taken) {
  while (header_only ? !parser.is_header_done() : !parser.is_done()) {
    const std::size_t allowance = request_bound - std::min(request_bound, taken);
    // Never below what the buffer holds: the read then has no room and fails.
    buffer.max_size(std::max(buffer.size(), std::min(buffer_bound, allowance)));
    auto [error, used] = co_await bh::async_read_some(stream, buffer, parser, no_throw);
    taken += used;
    if (error) co_return error;
  }
  co_return boost::system::error_code{};
}

bool quiet_end(const boost::system::error_code& error) {
  return error == bh::error::end_of_stream || error == asio::error::operation_aborted ||
         error == boost::beast::error::timeout || error == asio::error::eof ||
         error == asio::error::connection_reset;
}

bool is_parse_error(const boost::system::error_code& error) {
  return error.category() == make_error_code(bh::error::bad_method).category();
}

/// Reads one request within the limits, answering the ones that break them. Its own
/// coroutine, so that the parser and the refusals take no room in a connection's frame
/// while the connection waits or streams.
asio::awaitable<bool> read_request(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                   const HttpServerLimits& limits, bool& busy, Request& request) {
  RequestParser parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
  // The body limit is set once the whole header is read: the parser would otherwise refuse a
  // declared length over it at that header field, before the fields after it (Origin among
  // them) were read, and the refusal could not carry the CORS headers.
  parser.body_limit(boost::none);
  const std::size_t buffer_bound = limits.max_header_bytes + limits.max_framing_bytes;
  const std::size_t request_bound = limits.max_header_bytes + limits.max_body_bytes + limits.max_framing_bytes;
  std::size_t taken = 0;
  stream.expires_after(limits.request_timeout);
  boost::system::error_code header_error =
      co_await read_counted(stream, buffer, parser, true, buffer_bound, request_bound, taken);
  if (header_error) {
    if (quiet_end(header_error)) co_return false;
    // Nothing of the header is known when it could not be parsed whole.
    const Request unknown;
    const bool too_large = header_error == bh::error::header_limit || header_error == bh::error::buffer_overflow;
    co_await refuse_request(stream, unknown,
                            too_large ? bh::status::request_header_fields_too_large : bh::status::bad_request, {},
                            limits.cors.get());
    co_return false;
  }
  busy = true;
  const Request& head = parser.get();
  if (parser.content_length() && *parser.content_length() > limits.max_body_bytes) {
    co_await refuse_request(stream, head, bh::status::bad_request, "Payload too large", limits.cors.get());
    co_return false;
  }
  parser.body_limit(limits.max_body_bytes);
  if (head.version() >= 11 && boost::beast::iequals(head[bh::field::expect], "100-continue")) {
    bh::response<bh::empty_body> proceed{bh::status::continue_, head.version()};
    co_await bh::async_write(stream, proceed, no_throw);
  }
  boost::system::error_code body_error =
      co_await read_counted(stream, buffer, parser, false, buffer_bound, request_bound, taken);
  if (body_error) {
    if (body_error == bh::error::body_limit) {
      co_await refuse_request(stream, parser.get(), bh::status::bad_request, "Payload too large", limits.cors.get());
    } else if (body_error == bh::error::header_limit) {
      co_await refuse_request(stream, parser.get(), bh::status::request_header_fields_too_large, {}, limits.cors.get());
    } else if (body_error == bh::error::buffer_overflow) {
      co_await refuse_request(stream, parser.get(), bh::status::bad_request, "Request too large", limits.cors.get());
    } else if (is_parse_error(body_error)) {
      co_await refuse_request(stream, parser.get(), bh::status::bad_request, "Malformed request body", limits.cors.get());
    }
    co_return false;
  }
  stream.expires_never();
  // Bytes of a pipelined next request wait in the buffer; its own read bounds them again.
  request = parser.release();
  co_return true;
}

}  // namespace

asio::awaitable<void> HttpServer::run_connection(tcp::socket socket, Loop& loop) {
  boost::system::error_code ignored;
  const tcp::endpoint peer = socket.remote_endpoint(ignored);
  socket.set_option(tcp::no_delay(true), ignored);
  boost::beast::tcp_stream stream(std::move(socket));
  boost::beast::flat_buffer buffer;
  Connection connection;
  connection.stream = &stream;
  loop.connections.push_back(connection);

  // Held for the connection's life, which the exchange's pointer needs.
  const std::shared_ptr<const CorsPolicy> cors = limits_.cors;
  HttpExchange exchange{stream, buffer, {}, peer, cors.get()};
  while (!loop.draining) {
    connection.busy = false;
    if (!co_await read_request(stream, buffer, limits_, connection.busy, exchange.request)) break;
    const bool keep_alive = co_await handler_(exchange);
    if (!keep_alive) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
  connection.unlink();
  connection_closed(loop);
}

void HttpServer::connection_closed(Loop&) {
  if (open_connections_.fetch_sub(1) == 1 && stopping_) finish_if_drained();
}

void HttpServer::finish_if_drained() {
  if (open_connections_.load() == 0) stop_now();
}

void HttpServer::stop_gracefully() {
  if (stopping_.exchange(true)) return;
  asio::post(loops_.front()->io, [this] {
    boost::system::error_code ignored;
    if (acceptor_) acceptor_->close(ignored);
    grace_timer_->expires_after(limits_.grace_period);
    grace_timer_->async_wait([this](boost::system::error_code ec) {
      if (!ec) stop_now();
    });
  });
  for (auto& loop : loops_) {
    Loop* l = loop.get();
    asio::post(l->io, [this, l] {
      l->draining = true;
      if (limits_.on_drain) limits_.on_drain(l->io.get_executor(), limits_.grace_period);
      // Idle connections end now; busy ones end after their current request.
      for (Connection& c : l->connections) {
        if (!c.busy) c.stream->socket().cancel();
      }
      finish_if_drained();
    });
  }
}

void HttpServer::stop_now() {
  stopping_ = true;
  if (stopped_.exchange(true)) return;
  for (auto& loop : loops_) loop->io.stop();
  if (on_stopped_) on_stopped_();
}

void HttpServer::join() {
  for (auto& loop : loops_) {
    if (loop->thread.joinable() && loop->thread.get_id() != std::this_thread::get_id()) {
      loop->thread.join();
    }
  }
}

}  // namespace tidewire::http
