#pragma once
// A client socket that does only what a test tells it: send some bytes, read some, read
// nothing at all (with a small receive buffer, so that the server's writes stall soon).

#include <chrono>
#include <optional>
#include <string>

namespace tidewire::testing {

class RawConnection {
 public:
  /// Connects to 127.0.0.1:port; with `receive_buffer`, the socket's receive buffer is
  /// set to that many bytes first.
  explicit RawConnection(unsigned short port, std::optional<int> receive_buffer = std::nullopt);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send_text(const std::string& text);
  int fd() const { return fd_; }
  /// What has arrived so far (one read).
  std::string read_some();
  /// Whether the server has sent something (or closed) within `timeout`.
  bool answered(std::chrono::milliseconds timeout);
  /// Everything the server sends until it closes, or nothing when it keeps the connection
  /// open beyond `timeout`.
  std::optional<std::string> read_until_closed(std::chrono::milliseconds timeout);

 private:
  int fd_;
};

}  // namespace tidewire::testing
