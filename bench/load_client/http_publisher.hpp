#pragma once
/// One keep-alive HTTP connection that POSTs messages one at a time and reads each reply,
/// driven by the load client's event loop (non-blocking socket).

#include <cstdint>
#include <string>
#include <string_view>

namespace tidewire::bench {

class HttpPublisher {
 public:
  enum class Event { none, replied, failed };

  /// Opens a non-blocking connection; throws std::runtime_error when the socket cannot be made.
  HttpPublisher(const std::string& host, int port);
  ~HttpPublisher();
  HttpPublisher(const HttpPublisher&) = delete;
  HttpPublisher& operator=(const HttpPublisher&) = delete;

  int fd() const { return fd_; }
  bool idle() const { return !busy_ && !broken_; }
  bool broken() const { return broken_; }
  /// After a failure: whether no request was under way when the connection broke.
  bool idle_when_broken() const { return !was_busy_; }

  /// Starts a request: the whole text of it, head and body.
  void start(std::string request);
  /// Call when the socket is writable or readable; reports a finished reply.
  Event on_writable();
  Event on_readable();
  int last_status() const { return last_status_; }

 private:
  Event fail();
  bool reply_complete();

  int fd_ = -1;
  bool busy_ = false;
  bool broken_ = false;
  bool was_busy_ = false;
  std::string request_;
  std::size_t sent_ = 0;
  std::string reply_;
  int last_status_ = 0;
};

}  // namespace tidewire::bench
