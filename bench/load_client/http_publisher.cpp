#include "http_publisher.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <strings.h>

namespace tidewire::bench {

HttpPublisher::HttpPublisher(const std::string& host, int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 &&
      errno != EINPROGRESS) {
    broken_ = true;
  }
}

HttpPublisher::~HttpPublisher() {
  if (fd_ >= 0) close(fd_);
}

void HttpPublisher::start(std::string request) {
  request_ = std::move(request);
  sent_ = 0;
  reply_.clear();
  busy_ = true;
}

HttpPublisher::Event HttpPublisher::fail() {
  was_busy_ = busy_;
  broken_ = true;
  busy_ = false;
  return Event::failed;
}

HttpPublisher::Event HttpPublisher::on_writable() {
  while (sent_ < request_.size()) {
    const ssize_t n = send(fd_, request_.data() + sent_, request_.size() - sent_, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ENOTCONN) return Event::none;
      return fail();
    }
    sent_ += static_cast<std::size_t>(n);
  }
  return Event::none;
}

bool HttpPublisher::reply_complete() {
  const std::size_t head_end = reply_.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  if (reply_.size() >= 12) last_status_ = std::atoi(reply_.substr(9, 3).c_str());
  std::size_t length = 0;
  bool chunked = false;
  std::size_t line = reply_.find("\r\n");
  while (line < head_end) {
    const std::size_t next = reply_.find("\r\n", line + 2);
    const std::string_view header(reply_.data() + line + 2, next - line - 2);
    if (header.size() > 15 && strncasecmp(header.data(), "content-length:", 15) == 0) {
      length = std::stoul(std::string(header.substr(15)));
    } else if (header.size() > 18 && strncasecmp(header.data(), "transfer-encoding:", 18) == 0) {
      chunked = true;
    }
    line = next;
  }
  if (chunked) return reply_.find("\r\n0\r\n\r\n", head_end) != std::string::npos;
  return reply_.size() >= head_end + 4 + length;
}

HttpPublisher::Event HttpPublisher::on_readable() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0) return fail();
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) break;
      return fail();
    }
    reply_.append(buffer, static_cast<std::size_t>(n));
  }
  if (busy_ && reply_complete()) {
    busy_ = false;
    return Event::replied;
  }
  return Event::none;
}

}  // namespace tidewire::bench
