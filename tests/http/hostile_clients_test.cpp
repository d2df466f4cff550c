// Slow, stalled, oversized and vanishing clients against the HTTP front in this process:
// each costs only its own connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http/application.hpp"
#include "http/http_server.hpp"
#include "support/http_client.hpp"
#include "support/sse_client.hpp"

namespace tidewire {
namespace {

using namespace std::chrono_literals;

class RawConnection {
 public:
  explicit RawConnection(unsigned short port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~RawConnection() { close(fd_); }
  void send_text(const std::string& text) { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  /// Everything the server sends until it closes, or nothing when it keeps the connection
  /// open beyond `timeout`.
  std::optional<std::string> read_until_closed(std::chrono::milliseconds timeout) {
    std::string all;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return all;
      all.append(buffer, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

 private:
  int fd_;
};

class HostileClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_->broadcast_token = "token";
    auto application = std::make_shared<http::Application>(state_);
    http::HttpServerLimits limits;
    limits.request_timeout = 500ms;
    server_ = std::make_unique<http::HttpServer>(
        [application](http::HttpExchange& exchange) { return application->handle(exchange); }, 2, limits);
    ASSERT_TRUE(server_->bind("127.0.0.1", 0));
    server_->start([] {});
  }
  void TearDown() override {
    server_->stop_now();
    server_->join();
  }
  unsigned short port() const { return server_->port(); }

  // No store: a request that got as far as storing would fail the test loudly.
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::unique_ptr<http::HttpServer> server_;
};

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST_F(HostileClientsTest, SlowAndUnfinishedRequestsAreTimedOut) {
  RawConnection trickle(port());
  trickle.send_text("GET /health HTTP/1.1\r\nHost: x\r\n");  // the headers never end
  EXPECT_TRUE(trickle.read_until_closed(3s).has_value());
  RawConnection unfinished(port());
  unfinished.send_text("POST /broadcast HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"mess");
  EXPECT_TRUE(unfinished.read_until_closed(3s).has_value());
  RawConnection silent(port());
  EXPECT_TRUE(silent.read_until_closed(3s).has_value());
  EXPECT_EQ(testing::http_request(port(), "GET", "/health").status, 200u);
}

TEST_F(HostileClientsTest, OversizedRequestsAreRefused) {
  struct Case {
    std::string request;
    std::string status_line;
  };
  const Case cases[] = {
      {"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"GET /request/" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 431"},
      {"POST /broadcast HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(8 * 1024 * 1024) + "\r\n\r\n",
       "HTTP/1.1 400"},
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    RawConnection connection(port());
    connection.send_text(c.request);
    auto answer = connection.read_until_closed(3s);
    ASSERT_TRUE(answer.has_value()) << c.status_line;
    EXPECT_TRUE(answer->starts_with(c.status_line)) << answer->substr(0, 80);
  }
}

TEST_F(HostileClientsTest, AFloodOfBroadcastsWithoutTheTokenCostsOnlyTheRefusals) {
  for (int i = 0; i < 500; ++i) {
    auto reply = testing::http_request(port(), "POST", "/broadcast", {{"Content-Type", "application/json"}},
                                       R"({"message":"flood"})");
    ASSERT_EQ(reply.status, 401u);
  }
}

TEST_F(HostileClientsTest, ClientsThatVanishAreAllCountedOut) {
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 1000; ++i) {
    auto client = std::make_unique<RawConnection>(port());
    client->send_text(i % 2 ? "GET /events HTTP/1.1\r\nHost: x\r\n\r\n"
                            : "GET /request/K" + std::to_string(i % 7) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    clients.push_back(std::move(client));
  }
  EXPECT_TRUE(eventually([&] {
    auto c = state_->client_counts->health();
    return c.all_events == 500 && c.request_specific == 500;
  })) << state_->client_counts->health().all_events;
  clients.clear();  // every client vanishes at once
  EXPECT_TRUE(eventually([&] {
    auto c = state_->client_counts->health();
    return c.all_events == 0 && c.request_specific == 0;
  }));
}

TEST_F(HostileClientsTest, AClientThatNeverReadsSlowsNobodyAndIsToldItLagged) {
  testing::SseClient stalled(port(), "/events");
  testing::SseClient reader(port(), "/events");
  ASSERT_EQ(stalled.next_chunk(), ": heartbeat\n\n");
  ASSERT_EQ(reader.next_chunk(), ": heartbeat\n\n");
  const std::string filler(1000, 'f');
  std::size_t received = 0;
  std::thread consume([&] {
    while (auto chunk = reader.next_chunk(5s)) {
      if (chunk->starts_with("data: {")) ++received;
      if (received == 60000) break;
    }
  });
  for (int i = 0; i < 60000; ++i) {
    state_->os_event_tx.send(OsEventItem::make(OsEventPayload{std::to_string(i), i, boost::json::value(filler)}));
    if (i % 1000 == 0) std::this_thread::sleep_for(1ms);  // a steady producer, not one burst
  }
  consume.join();
  EXPECT_EQ(received, 60000u);  // the reading client missed nothing
  bool lagged = false;
  while (auto chunk = stalled.next_chunk(2s)) {
    if (*chunk == "data: Connection lagged, please reconnect\n\n") lagged = true;
  }
  EXPECT_TRUE(lagged);
}

}  // namespace
}  // namespace tidewire
