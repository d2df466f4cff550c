// The SSE endpoints on the wire, against the HTTP front running in this process.

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "handlers/application.hpp"
#include "http/http_server.hpp"
#include "sse/sse_session.hpp"
#include "sse/subscription_stream.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/sse_client.hpp"

namespace tidewire {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::SseClient;

NotificationMessage notification(std::string address, std::string span) {
  NotificationMessage m;
  m.request_account_address = std::move(address);
  m.span_id = std::move(span);
  m.name = "step";
  return m;
}

std::string data_chunk(const NotificationMessage& m) { return "data: " + m.to_json_text() + "\n\n"; }

class SseWireTest : public ::testing::Test {
 protected:
  void start(http::HttpServer::Handler handler, http::HttpServerLimits limits = {}) {
    server_ = std::make_unique<http::HttpServer>(std::move(handler), 2, std::move(limits));
    ASSERT_TRUE(server_->bind("127.0.0.1", 0));
    server_->start([] {});
  }
  void start_application(http::HttpServerLimits limits = {}) {
    auto application = std::make_shared<handlers::Application>(state_);
    start([application](http::HttpExchange& exchange) { return application->handle(exchange); },
          std::move(limits));
  }
  void TearDown() override {
    if (server_) server_->stop_now();
    if (server_) server_->join();
  }
  std::size_t request_count(const std::string& key) {
    return state_->client_counts->count_of(StreamKind::request, key);
  }

  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::unique_ptr<http::HttpServer> server_;
};

TEST_F(SseWireTest, HeadersThenAHeartbeatThenOnlyTheItemsOfItsKey) {
  start_application();
  SseClient client(server_->port(), "/request/Key1");
  EXPECT_TRUE(client.head().starts_with("HTTP/1.1 200 OK\r\n")) << client.head();
  for (const char* header : {"Content-Type: text/event-stream\r\n", "Cache-Control: no-cache\r\n",
                             "Connection: keep-alive\r\n", "Access-Control-Allow-Origin: *\r\n",
                             "Transfer-Encoding: chunked\r\n"}) {
    EXPECT_NE(client.head().find(header), std::string::npos) << header << client.head();
  }
  EXPECT_EQ(client.head().find("Content-Length"), std::string::npos);
  EXPECT_EQ(client.next_chunk(), ": heartbeat\n\n");

  for (auto address : {"key1", "Key2", "Key1", "Key1%", "Key1"}) {
    state_->notification_tx.send(NotificationItem::make(notification(address, std::string("s-") + address)));
  }
  EXPECT_EQ(client.next_chunk(), data_chunk(notification("Key1", "s-Key1")));
  EXPECT_EQ(client.next_chunk(), data_chunk(notification("Key1", "s-Key1")));
  EXPECT_EQ(client.next_chunk(300ms), std::nullopt);
}

TEST_F(SseWireTest, PercentDecodedKeysAndTheOriginEchoedOnStreams) {
  start_application();
  SseClient client(server_->port(), "/users/Us%20er", {{"Origin", "https://page.example"}});
  EXPECT_NE(client.head().find("Access-Control-Allow-Origin: https://page.example\r\n"), std::string::npos);
  EXPECT_NE(client.head().find("Access-Control-Allow-Credentials: true\r\n"), std::string::npos);
  EXPECT_EQ(client.next_chunk(), ": heartbeat\n\n");
  EXPECT_EQ(state_->client_counts->count_of(StreamKind::deposit, "Us er"), 1u);
  DepositMessage deposit;
  deposit.zephyx_account_address = "Us er";
  deposit.amount = "7";
  state_->deposit_tx.send(DepositItem::make(deposit));
  EXPECT_EQ(client.next_chunk(), "data: " + deposit.to_json_text() + "\n\n");
}

// With an allow-list, a listed origin is answered as without one; an unlisted origin gets
// no Access-Control-* header on any kind of answer (a stream, a preflight, a 404, a refusal
// by the front), the streams' own "*" included; a request without Origin is untouched.
TEST_F(SseWireTest, AnOriginAllowListKeepsEveryAccessControlHeaderFromUnlistedOrigins) {
  http::HttpServerLimits limits;
  limits.cors = std::make_shared<const http::CorsPolicy>(
      std::vector<std::string>{"https://app.example", "http://127.0.0.1:3000"});
  limits.max_body_bytes = 64;
  start_application(std::move(limits));
  auto access_control = [](const std::string& head) {
    std::vector<std::string> found;
    std::size_t at = 0;
    while ((at = head.find("\r\nAccess-Control-", at)) != std::string::npos) {
      const std::size_t end = head.find("\r\n", at + 2);
      found.push_back(head.substr(at + 2, end - at - 2));
      at = end;
    }
    return found;
  };
  struct Case {
    const char* origin;  // none: no Origin header
    std::vector<std::string> stream_headers;
  };
  const Case cases[] = {
      {"https://app.example",
       {"Access-Control-Allow-Origin: https://app.example", "Access-Control-Allow-Credentials: true"}},
      {"http://127.0.0.1:3000",
       {"Access-Control-Allow-Origin: http://127.0.0.1:3000", "Access-Control-Allow-Credentials: true"}},
      {"https://evil.example", {}},
      {"https://APP.example", {}},
      {"https://app.example.evil", {}},
      {"null", {}},
      {nullptr, {"Access-Control-Allow-Origin: *"}},
  };
  for (const Case& c : cases) {
    const std::string shown = c.origin ? c.origin : "no Origin";
    std::map<std::string, std::string> headers;
    if (c.origin) headers["Origin"] = c.origin;
    SseClient client(server_->port(), "/users/A", headers);
    EXPECT_TRUE(client.head().starts_with("HTTP/1.1 200 OK\r\n")) << shown;
    EXPECT_EQ(access_control(client.head()), c.stream_headers) << shown << client.head();
    EXPECT_EQ(client.next_chunk(), ": heartbeat\n\n") << shown;

    const bool listed = c.origin && c.stream_headers.size() == 2;
    std::map<std::string, std::string> preflight = headers;
    preflight["Access-Control-Request-Method"] = "POST";
    const std::string too_large(200, 'x');  // refused by the front, before any handler
    for (const auto& [method, target, body] :
         {std::tuple{"OPTIONS", "/broadcast", std::string()}, std::tuple{"GET", "/nowhere", std::string()},
          std::tuple{"POST", "/broadcast", too_large}}) {
      const testing::HttpReply reply = testing::http_request(
          server_->port(), method, target, std::string(method) == "OPTIONS" ? preflight : headers, body);
      EXPECT_NE(reply.status, 0u) << shown << " " << method << " " << target;
      EXPECT_EQ(reply.headers.contains("access-control-allow-origin"), listed) << shown << " " << method;
      EXPECT_EQ(reply.headers.contains("access-control-allow-credentials"), listed) << shown << " " << method;
      EXPECT_EQ(reply.headers.contains("access-control-allow-methods"), listed && std::string(method) == "OPTIONS")
          << shown;
      if (c.origin) {
        EXPECT_TRUE(reply.headers.contains("vary")) << shown << " " << method << " " << reply.status;
      }
    }
  }
}

TEST_F(SseWireTest, ASlowClientGetsTheLagNoticeAndTheLaterItems) {
  state_->notification_tx = Sender<NotificationItem>(4);
  start_application();
  SseClient client(server_->port(), "/request/K");
  EXPECT_EQ(client.next_chunk(), ": heartbeat\n\n");
  // Items far larger than the socket buffers: the stream blocks writing the first few
  // while the rest overflow its channel.
  const std::string big(1024 * 1024, 'x');
  for (int i = 0; i < 24; ++i) {
    state_->notification_tx.send(NotificationItem::make(notification("K", big + std::to_string(i))));
  }
  std::vector<std::string> chunks;
  while (auto chunk = client.next_chunk(2s)) chunks.push_back(*chunk);
  ASSERT_FALSE(chunks.empty());
  EXPECT_NE(std::find(chunks.begin(), chunks.end(), "data: Connection lagged, please reconnect\n\n"), chunks.end());
  EXPECT_EQ(chunks.back(), data_chunk(notification("K", big + "23")));
  // The stream stays open: later items still arrive.
  state_->notification_tx.send(NotificationItem::make(notification("K", "after")));
  EXPECT_EQ(client.next_chunk(), data_chunk(notification("K", "after")));
}

TEST_F(SseWireTest, AQuietKeyedStreamIsNotToldItLaggedWhateverOtherKeysDo) {
  start_application();
  SseClient quiet(server_->port(), "/request/R1");
  SseClient busy(server_->port(), "/request/R2");
  EXPECT_EQ(quiet.next_chunk(), ": heartbeat\n\n");
  EXPECT_EQ(busy.next_chunk(), ": heartbeat\n\n");
  // More items of another key than the request channel holds, read as they come.
  for (int i = 0; i < 1200; ++i) {
    state_->notification_tx.send(NotificationItem::make(notification("R2", "s" + std::to_string(i))));
  }
  for (int i = 0; i < 1200; ++i) {
    ASSERT_EQ(busy.next_chunk(), data_chunk(notification("R2", "s" + std::to_string(i)))) << i;
  }
  // The quiet stream lost nothing of its key: its next chunk is its item, no lag notice.
  state_->notification_tx.send(NotificationItem::make(notification("R1", "mine")));
  EXPECT_EQ(quiet.next_chunk(), data_chunk(notification("R1", "mine")));
}

TEST_F(SseWireTest, QueuedItemsArriveBeforeTheBodyEndsWhenTheChannelCloses) {
  auto tx = std::make_unique<Sender<NotificationItem>>(16);
  auto counts = std::make_shared<ClientCounts>();
  start([&](http::HttpExchange& exchange) -> boost::asio::awaitable<bool> {
    auto stream = std::make_unique<sse::RequestStream>(*tx, exchange.stream.get_executor(), "K", counts,
                                                  sse::Clock::now());
    co_return co_await sse::serve_sse(exchange, std::move(stream));
  });
  SseClient client(server_->port(), "/anything");
  EXPECT_EQ(client.next_chunk(), ": heartbeat\n\n");
  tx->send(NotificationItem::make(notification("K", "1")));
  tx->send(NotificationItem::make(notification("K", "2")));
  tx.reset();
  EXPECT_EQ(client.next_chunk(), data_chunk(notification("K", "1")));
  EXPECT_EQ(client.next_chunk(), data_chunk(notification("K", "2")));
  EXPECT_EQ(client.next_chunk(), "");
  EXPECT_TRUE(client.closed_by_server(2s));
}

TEST_F(SseWireTest, ClientsAreCountedOutAsSoonAsTheyLeave) {
  start_application();
  auto first = std::make_unique<SseClient>(server_->port(), "/request/Shared");
  auto second = std::make_unique<SseClient>(server_->port(), "/request/Shared");
  auto events = std::make_unique<SseClient>(server_->port(), "/events");
  EXPECT_EQ(first->next_chunk(), ": heartbeat\n\n");
  EXPECT_EQ(second->next_chunk(), ": heartbeat\n\n");
  EXPECT_EQ(events->next_chunk(), ": heartbeat\n\n");
  auto health = testing::http_request(server_->port(), "GET", "/health");
  EXPECT_NE(health.body.find(R"("connections":{"all_events":1,"request_specific":2,"deposit_specific":0,"total":3})"),
            std::string::npos) << health.body;
  first->close();
  EXPECT_TRUE(eventually([&] { return request_count("Shared") == 1; }));
  second->close();
  events->close();
  EXPECT_TRUE(eventually([&] { return state_->client_counts->health().all_events == 0; }));
  EXPECT_TRUE(eventually([&] { return state_->client_counts->health().request_specific == 0; }));
}

TEST_F(SseWireTest, AllEventsClientsGetEveryItemAndTheBroadcastCountsThem) {
  start_application();
  SseClient client(server_->port(), "/events");
  EXPECT_EQ(client.next_chunk(), ": heartbeat\n\n");
  OsEventPayload item{"id-1", 42, boost::json::value("hello")};
  EXPECT_EQ(state_->os_event_tx.send(OsEventItem::make(item)), 1u);
  EXPECT_EQ(client.next_chunk(), R"(data: {"eventMessageId":"id-1","eventCreatedAtMs":42,"payload":"hello"})" "\n\n");
}

}  // namespace
}  // namespace tidewire
