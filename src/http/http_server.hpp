#pragma once
/// The HTTP/1.1 server: one event loop per thread, each owning the connections it was
/// given; one acceptor hands new connections to the loops in turn; one coroutine per
/// connection reads requests (with size and time limits) and passes them to the handler.
/// Stops at once or gracefully (stop accepting, let requests under way finish within a
/// grace period, then close what is left). Thread-safe.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/result.hpp"
#include "http/cors.hpp"
#include "http/http_exchange.hpp"

namespace tidewire::http {

struct HttpServerLimits {
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 1024 * 1024;
  /// What one request may take beyond its header and body: chunk-size lines, chunk
  /// extensions, trailers. Every byte read for a request counts against
  /// `max_header_bytes + max_body_bytes + max_framing_bytes`.
  std::size_t max_framing_bytes = 8 * 1024;
  /// Open connections at most; a connection beyond it is closed unanswered.
  std::size_t max_connections = std::numeric_limits<std::size_t>::max();
  /// Waiting for the next request of a kept-alive connection and reading it whole.
  std::chrono::milliseconds request_timeout{10'000};
  std::chrono::milliseconds grace_period{30'000};
  /// Runs on each loop's thread when a graceful stop begins, with the loop and the grace.
  std::function<void(const boost::asio::any_io_executor&, std::chrono::milliseconds)> on_drain;
  /// The cross-origin headers answers carry; none when null (the admin listener).
  std::shared_ptr<const CorsPolicy> cors = std::make_shared<const CorsPolicy>();
};

class HttpServer {
 public:
  /// Answers one request; returns whether the connection may carry another.
  using Handler = std::function<boost::asio::awaitable<bool>(HttpExchange&)>;

  HttpServer(Handler handler, std::size_t loop_count, HttpServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// Binds and listens on `address`:`port`; the error text is the system's.
  Result<void> bind(const std::string& address, std::uint16_t port);
  /// The bound port (useful when binding port 0).
  std::uint16_t port() const { return port_; }

  /// Starts the loops' threads and accepting; `on_stopped` runs (on a loop thread) once
  /// the server has stopped.
  void start(std::function<void()> on_stopped);

  /// Stops at once: open connections are dropped.
  void stop_now();
  /// Stops accepting, closes idle connections, lets requests under way finish; whatever
  /// is still open after the grace period is dropped.
  void stop_gracefully();

  /// Waits for the loop threads to end (after a stop).
  void join();

 private:
  struct Loop;
  struct Connection;

  boost::asio::awaitable<void> accept_connections();
  boost::asio::awaitable<void> run_connection(boost::asio::ip::tcp::socket socket, Loop& loop);
  /// Logs that the cap was reached, at most once per interval.
  void warn_at_cap();
  void connection_closed(Loop& loop);
  void finish_if_drained();

  Handler handler_;
  HttpServerLimits limits_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::function<void()> on_stopped_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<std::size_t> open_connections_{0};
  std::unique_ptr<boost::asio::steady_timer> grace_timer_;
  std::chrono::steady_clock::time_point last_cap_warning_{};
};

}  // namespace tidewire::http
