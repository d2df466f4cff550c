// Slow, stalled, oversized and vanishing clients against the HTTP front in this process:
// each costs only its own connection.

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "handlers/application.hpp"
#include "http/http_server.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/raw_connection.hpp"
#include "support/sse_client.hpp"

namespace tidewire {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

using testing::RawConnection;

/// The descriptor of this process that is the other end of `client`: the server's side of
/// a loopback connection to a server running in this process.
std::optional<int> peer_descriptor(int client) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(client, reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd == client) continue;
    sockaddr_in peer{};
    length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) continue;
    if (peer.sin_port == local.sin_port && peer.sin_addr.s_addr == local.sin_addr.s_addr) return fd;
  }
  return std::nullopt;
}

/// Waits until the server has read everything `connection` sent (nothing left in the
/// client's send queue nor in the server's receive queue), or has answered.
void wait_until_read_or_answered(RawConnection& connection, std::optional<int> server_side) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    int unsent = 0, unread = 0;
    ioctl(connection.fd(), SIOCOUTQ, &unsent);
    if (server_side && ioctl(*server_side, FIONREAD, &unread) != 0) unread = 0;
    if (unsent == 0 && unread == 0) return;
    if (connection.answered(1ms)) return;
  }
}

class HostileClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::HttpServerLimits limits;
    limits.request_timeout = 500ms;
    start(limits);
  }
  void start(http::HttpServerLimits limits) {
    state_->broadcast_token = "token";
    auto application = std::make_shared<handlers::Application>(state_);
    server_ = std::make_unique<http::HttpServer>(
        [application](http::HttpExchange& exchange) { return application->handle(exchange); }, 2, limits);
    ASSERT_TRUE(server_->bind("127.0.0.1", 0));
    server_->start([] {});
  }
  void TearDown() override {
    server_->stop_now();
    server_->join();
  }
  void restart(http::HttpServerLimits limits) {
    TearDown();
    start(limits);
  }
  unsigned short port() const { return server_->port(); }

  // No store: a request that got as far as storing would fail the test loudly.
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::unique_ptr<http::HttpServer> server_;
};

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

TEST_F(HostileClientsTest, EveryByteOfARequestCountsWhateverItsFraming) {
  http::HttpServerLimits limits;
  limits.max_header_bytes = 16 * 1024;
  limits.max_body_bytes = 64 * 1024;
  limits.max_framing_bytes = 8 * 1024;
  limits.request_timeout = 20s;
  restart(limits);
  const std::size_t bound = limits.max_header_bytes + limits.max_body_bytes + limits.max_framing_bytes;
  const std::string chunked_post =
      "POST /broadcast HTTP/1.1\r\nHost: x\r\nOrigin: http://page.test\r\nAuthorization: Bearer token\r\n"
      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* attack;
    std::string opening;
    std::string repeated;  // sent again and again until the server answers
    std::string status_line;
    bool cors;  // the request's head was read: the answer echoes its Origin
    bool answered_first = false;  // the opening is a whole request, answered before the attack
  };
  const Case cases[] = {
      {"endless chunk extension", chunked_post + "1;", std::string(1024, 'a'), "HTTP/1.1 400", true},
      {"endless chunk-size line", chunked_post, std::string(1024, '0'), "HTTP/1.1 400", true},
      {"chunks whose extensions outweigh their data", chunked_post,
       "1;" + std::string(4000, 'e') + "\r\nx\r\n", "HTTP/1.1 400", true},
      {"chunks beyond the body limit", chunked_post, "400\r\n" + std::string(1024, 'x') + "\r\n",
       "HTTP/1.1 400", true},
      {"trailer flood", chunked_post + "1\r\n{\r\n0\r\n", "X-Trailer: " + std::string(100, 't') + "\r\n",
       "HTTP/1.1 4", true},
      {"endless header", "GET /health HTTP/1.1\r\nHost: x\r\n", "X-Filler: " + std::string(100, 'f') + "\r\n",
       "HTTP/1.1 431", false},
      {"garbage after a request", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", std::string(1024, 'g'),
       "HTTP/1.1 431", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attack);
    RawConnection connection(port());
    connection.send_text(c.opening);
    wait_until_read_or_answered(connection, std::nullopt);
    if (c.answered_first) {
      ASSERT_TRUE(connection.answered(5s));
      EXPECT_TRUE(connection.read_some().starts_with("HTTP/1.1 200"));
    }
    const std::optional<int> server_side = peer_descriptor(connection.fd());
    std::size_t sent = c.opening.size();
    // Each piece goes out once the server has read the ones before: when the answer
    // comes, the server took in at most what was sent.
    while (!connection.answered(0ms) && sent < 8 * bound) {
      connection.send_text(c.repeated);
      sent += c.repeated.size();
      wait_until_read_or_answered(connection, server_side);
    }
    auto answer = connection.read_until_closed(5s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->starts_with(c.status_line)) << answer->substr(0, 80);
    EXPECT_LE(sent, bound + c.repeated.size());
    EXPECT_EQ(answer->find("Access-Control-Allow-Origin: http://page.test") != std::string::npos, c.cors);
  }
}

TEST_F(HostileClientsTest, PipelinedRequestsAreEachBoundedNotTogether) {
  std::string requests;
  const int count = 3000;  // about 100 KiB in all: more than one request may take
  for (int i = 0; i < count; ++i) requests += "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  requests += "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  RawConnection connection(port());
  std::thread sender([&] { connection.send_text(requests); });
  auto answers = connection.read_until_closed(20s);
  sender.join();
  ASSERT_TRUE(answers.has_value());
  std::size_t answered = 0;
  for (std::size_t at = answers->find("HTTP/1.1 200"); at != std::string::npos; at = answers->find("HTTP/1.1 200", at + 1)) {
    ++answered;
  }
  EXPECT_EQ(answered, static_cast<std::size_t>(count + 1));
}

TEST_F(HostileClientsTest, AClientThatSendsOnAnEventStreamIsLetGo) {
  RawConnection uploader(port());
  uploader.send_text("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return state_->client_counts->health().all_events == 1; }));
  testing::SseClient reader(port(), "/events");
  ASSERT_EQ(reader.next_chunk(), ": heartbeat\n\n");
  std::thread upload([&] {
    const std::string block(4096, 'u');
    for (int i = 0; i < 256; ++i) uploader.send_text(block);  // 1 MiB, far past what a stream takes
  });
  EXPECT_TRUE(uploader.read_until_closed(10s).has_value());
  upload.join();
  EXPECT_TRUE(eventually([&] { return state_->client_counts->health().all_events == 1; }));
  state_->os_event_tx.send(OsEventItem::make(OsEventPayload{"after", 1, boost::json::value("x")}));
  auto item = reader.next_chunk();
  ASSERT_TRUE(item.has_value());
  EXPECT_NE(item->find("\"after\""), std::string::npos);
}

TEST_F(HostileClientsTest, ConnectionsBeyondTheCapAreClosedUnanswered) {
  http::HttpServerLimits limits;
  limits.max_connections = 5;
  restart(limits);
  std::vector<std::unique_ptr<testing::SseClient>> streams;
  for (int i = 0; i < 5; ++i) {
    streams.push_back(std::make_unique<testing::SseClient>(port(), "/events"));
    ASSERT_EQ(streams.back()->next_chunk(), ": heartbeat\n\n");
  }
  RawConnection refused(port());
  refused.send_text("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  // No answer at all: a browser retries a connection that ends without one, and takes any
  // answer but 200 as final.
  auto answer = refused.read_until_closed(3s);
  ASSERT_TRUE(answer.has_value()) << "not closed";
  EXPECT_EQ(*answer, "");
  streams.pop_back();  // one leaves: room for the next
  EXPECT_TRUE(eventually([&] { return testing::http_status(port(), "/health") == 200; }));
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
