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

#include "common/logging.hpp"

namespace tidewire::http {
namespace {

namespace asio = boost::asio;
namespace bh = boost::beast::http;
using asio::ip::tcp;
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

auto logger() {
  static const auto instance = logging::logger_for("tidewire::http::http_server");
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

/// After refusing a request whose body is still arriving: stop sending, then read and drop
/// what the client still sends (bounded in time and bytes), so that closing does not reset
/// the connection before the client has read the answer.
asio::awaitable<void> drain_before_close(boost::beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16 * 1024> sink;
  std::size_t drained = 0;
  while (drained < 8 * 1024 * 1024) {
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
    open_connections_.fetch_add(1);
    asio::co_spawn(loop.io, run_connection(std::move(socket), loop), log_failure);
  }
}

namespace {

/// Reads one request within the limits, answering the ones that break them. Its own
/// coroutine, so that the parser and the refusals take no room in a connection's frame
/// while the connection waits or streams.
asio::awaitable<bool> read_request(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                   const HttpServerLimits& limits, bool& busy, Request& request) {
  bh::request_parser<bh::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
  parser.body_limit(limits.max_body_bytes);
  stream.expires_after(limits.request_timeout);
  auto [header_error, header_bytes] = co_await bh::async_read_header(stream, buffer, parser, no_throw);
  if (header_error) {
    const bool quiet_end = header_error == bh::error::end_of_stream ||
                           header_error == asio::error::operation_aborted ||
                           header_error == boost::beast::error::timeout || header_error == asio::error::eof ||
                           header_error == asio::error::connection_reset;
    if (!quiet_end) {
      const auto status = header_error == bh::error::header_limit ? bh::status::request_header_fields_too_large
                                                                  : bh::status::bad_request;
      Response refusal = make_response(Request{}, status);
      co_await bh::async_write(stream, refusal, no_throw);
    }
    co_return false;
  }
  busy = true;
  const Request& head = parser.get();
  if (head.version() >= 11 && boost::beast::iequals(head[bh::field::expect], "100-continue")) {
    bh::response<bh::empty_body> proceed{bh::status::continue_, head.version()};
    co_await bh::async_write(stream, proceed, no_throw);
  }
  if (!parser.is_done()) {
    auto [body_error, body_bytes] = co_await bh::async_read(stream, buffer, parser, no_throw);
    if (body_error) {
      if (body_error == bh::error::body_limit) {
        Response refused = make_response(parser.get(), bh::status::bad_request, "text/plain", "Payload too large");
        refused.keep_alive(false);
        co_await bh::async_write(stream, refused, no_throw);
        co_await drain_before_close(stream);
      }
      co_return false;
    }
  }
  stream.expires_never();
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

  HttpExchange exchange{stream, buffer, {}, peer};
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
