#pragma once
/// JSON-RPC 2.0 over HTTP(S) POST on libcurl: request ids from one atomic counter, a
/// total time-out per HTTP request, and waits and retries when the node answers 429.
/// Blocking: call it from threads that may block, never from HTTP I/O threads.
/// Thread-safe.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/result.hpp"

namespace tidewire::chain {

/// Value of the `solana-client` header sent with every request.
inline constexpr std::string_view client_header_value = "tidewire-cpp/2.1.6";

struct HttpSenderSettings {
  /// Connecting, sending and reading the whole answer.
  std::chrono::milliseconds timeout{30'000};
  /// Retries after HTTP 429 answers, per request.
  int rate_limit_retries = 5;
  /// Wait after a 429 without a usable Retry-After.
  std::chrono::milliseconds rate_limit_wait{500};
  /// How one wait is spent (tests record the waits instead of sleeping).
  std::function<void(std::chrono::milliseconds)> wait;
};

/// Seconds that a Retry-After value asks for, when it is an unsigned decimal (an optional
/// leading "+") below 120; nothing otherwise (dates, larger values, anything else).
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value);

/// The "result" member of a JSON-RPC answer body of a 2xx answer (null when it has none),
/// or the errors `HttpSender::send` describes for the body. Reads the node's bytes first.
Result<boost::json::value> read_rpc_answer_body(std::string_view body);

/// Initialises the HTTP and TLS stack once; false when it cannot be initialised.
bool http_stack_ready();

class HttpSender {
 public:
  /// The URL is kept as given and parsed when a request is sent.
  explicit HttpSender(std::string url, HttpSenderSettings settings = {});
  ~HttpSender();
  HttpSender(const HttpSender&) = delete;
  HttpSender& operator=(const HttpSender&) = delete;

  /// Sends one request and gives the answer's "result" member (null when it has none).
  /// Errors carry the client's text: transport, HTTP status, body decoding, the node's
  /// JSON-RPC error object ("RPC response error ...") or an unreadable one
  /// ("RPC request error: Failed to deserialize RPC error response: ...").
  Result<boost::json::value> send(std::string_view method, const boost::json::value& params);

  const std::string& url() const { return url_; }

 private:
  struct Answer;
  Result<Answer> post(const std::string& body);
  void* take_handle();
  void return_handle(void* handle);

  std::string url_;
  HttpSenderSettings settings_;
  std::atomic<std::uint64_t> request_counter_{0};
  std::mutex handles_mutex_;
  std::vector<void*> idle_handles_;  // CURL easy handles, kept for connection reuse
};

}  // namespace tidewire::chain
