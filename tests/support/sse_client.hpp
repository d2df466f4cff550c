#pragma once
// A raw-socket SSE client for wire-level tests: sends one GET, then reads the response
// headers and the body chunk by chunk, exactly as they arrive.

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace tidewire::testing {

class SseClient {
 public:
  /// Connects, sends the GET and reads the response head, waiting up to `head_timeout`.
  SseClient(unsigned short port, const std::string& target,
            const std::map<std::string, std::string>& headers = {},
            std::chrono::milliseconds head_timeout = std::chrono::seconds(10));
  ~SseClient();
  SseClient(const SseClient&) = delete;
  SseClient& operator=(const SseClient&) = delete;

  /// The status line and header lines of the response, as received.
  const std::string& head() const { return head_; }
  /// The next HTTP chunk's data ("" for the last chunk of the body); nothing when none
  /// arrives within `timeout` or the connection ended.
  std::optional<std::string> next_chunk(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// Whether the server closed the connection within `timeout`.
  bool closed_by_server(std::chrono::milliseconds timeout);
  void close();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string head_;
  std::string pending_;
};

}  // namespace tidewire::testing
