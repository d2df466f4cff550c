// The real binary against the test FerretDB: start-up, configuration errors, signals, the
// HTTP front and the broadcast endpoint.

#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "common/json/json_writer.hpp"
#include "support/http_client.hpp"
#include "support/service_fixture.hpp"
#include "support/sse_client.hpp"

namespace tidewire {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::ServiceProcess;
using testing::ServiceTest;
using testing::http_request;
using testing::token;

TEST_F(ServiceTest, CommandLineErrorsEndWithStatusTwoAndHelpWithZero) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string in_output;
  };
  auto bad_port = environment();
  bad_port["PORT"] = "65536";
  const Case cases[] = {
      {{}, {}, 2, "<PORT>"},
      {{"abc"}, environment(), 2, "<PORT>"},
      {{}, bad_port, 2, "<PORT>"},
      {{"1", "2", "3", "4", "5", "6", "7", "8", "9"}, {}, 2, ""},
      {{"--help"}, {}, 0, "CHECKPOINT_EVENTS_AMQP_URL"},
  };
  for (const Case& c : cases) {
    ServiceProcess process({c.args, c.env, {}, {}});
    ASSERT_EQ(process.wait_for_exit(10s), c.status);
    const std::string text = c.status == 0 ? process.standard_output() : process.standard_error();
    EXPECT_NE(text.find(c.in_output), std::string::npos) << text;
    if (c.status == 2) {
      EXPECT_EQ(process.standard_output().find("Connected"), std::string::npos);
    }
  }
}

TEST_F(ServiceTest, AnUnreachableStoreEndsStartUpWithStatusOne) {
  ServiceProcess process({{}, environment("mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300"), {}, {}});
  ASSERT_EQ(process.wait_for_exit(20s), 1);
  EXPECT_TRUE(process.standard_error().starts_with("Error: Failed to initialize MongoDB client: "))
      << process.standard_error();
  EXPECT_EQ(process.standard_output().find("SSE Server running"), std::string::npos);
}

TEST_F(ServiceTest, APortInUseEndsWithStatusOneAfterTheStartUpLines) {
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port_);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  ServiceProcess process({{}, environment(), {}, {}});
  ASSERT_EQ(process.wait_for_exit(20s), 1);
  close(blocker);
  const std::string out = process.standard_output();
  std::size_t at = 0;
  for (const std::string& line :
       {"Connected to MongoDB: database=" + scratch_.name() + ", collection=events",
        "SSE Server running on PORT: " + std::to_string(port_), std::string("All events endpoint: /events"),
        std::string("Request-specific endpoint: /request/{stream_id}"),
        std::string("Deposit-specific endpoint: /users/{stream_id}"),
        std::string("Broadcast endpoint: POST /broadcast"), std::string("Health check: /health")}) {
    at = out.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(process.standard_error(), "Error: Address already in use\n");
}

TEST_F(ServiceTest, InterruptStopsPromptlyWithStatusZero) {
  auto process = start();
  broadcast(R"("before the stop")");  // the store has been used: the driver ends its sessions at the stop
  const auto started = std::chrono::steady_clock::now();
  process->send_signal(SIGINT);
  ASSERT_EQ(process->wait_for_exit(10s), 0) << process->standard_output() << process->standard_error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_NE(process->standard_output().find(
                " INFO tidewire::server: Received shutdown signal, gracefully shutting down..."),
            std::string::npos);
  // A store that knows no sessions answers the driver's last command so: not a warning.
  EXPECT_EQ(process->standard_output().find(" WARN mongoc::"), std::string::npos) << process->standard_output();
}

TEST_F(ServiceTest, TerminationStopsGracefully) {
  auto process = start();
  process->send_signal(SIGTERM);
  ASSERT_EQ(process->wait_for_exit(10s), 0) << process->standard_output() << process->standard_error();
  EXPECT_EQ(process->standard_output().find("Received shutdown signal"), std::string::npos);
}

TEST_F(ServiceTest, TerminationLetsAnOpenStreamRunUntilItsClientLeaves) {
  auto process = start();
  auto client = std::make_unique<testing::SseClient>(port_, "/request/A");
  ASSERT_EQ(client->next_chunk(), ": heartbeat\n\n");
  process->send_signal(SIGTERM);
  EXPECT_EQ(process->wait_for_exit(1s), std::nullopt);  // the stream is a request under way
  EXPECT_FALSE(testing::wait_for_port(port_, 200ms));  // no longer accepting
  client.reset();
  EXPECT_EQ(process->wait_for_exit(10s), 0) << process->standard_output() << process->standard_error();
}

TEST_F(ServiceTest, DefaultLogFilterShowsNoInfoLines) {
  auto env = environment();
  env.erase("TIDEWIRE_LOG");
  auto process = start(env);
  process->send_signal(SIGINT);
  ASSERT_EQ(process->wait_for_exit(10s), 0) << process->standard_output() << process->standard_error();
  // Only errors pass (the unreachable broker of this fixture gives one).
  EXPECT_EQ(process->standard_output().find(" INFO "), std::string::npos) << process->standard_output();
  EXPECT_EQ(process->standard_output().find(" WARN "), std::string::npos) << process->standard_output();
}

TEST_F(ServiceTest, RoutesAnswerAsTabledAndEverythingElseIs404) {
  auto process = start();
  struct Case {
    std::string method, target;
    unsigned status;
  };
  const Case cases[] = {
      {"GET", "/health", 200},      {"GET", "/health?x=1", 200}, {"POST", "/health", 404},
      {"GET", "/health/", 404},     {"GET", "/", 404},           {"GET", "/broadcast", 404},
      {"GET", "/nothing", 404},     {"DELETE", "/events", 404},  {"GET", "/request/", 404},
      {"GET", "/request/a/b", 404}, {"HEAD", "/health", 404},
  };
  for (const Case& c : cases) {
    HttpReply reply = http_request(port_, c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    if (c.status == 404) {
      EXPECT_EQ(reply.body, "") << c.target;
    }
  }
  HttpReply health = http_request(port_, "GET", "/health");
  EXPECT_EQ(health.headers["content-type"], "application/json");
  auto body = boost::json::parse(health.body).as_object();
  EXPECT_EQ(body.begin()->key(), "status");
  EXPECT_EQ(body["status"], "OK");
  EXPECT_NEAR(static_cast<double>(body["timestamp"].as_int64()), static_cast<double>(std::time(nullptr)), 5);
  EXPECT_EQ(json::to_json_text(body["connections"]),
            R"({"all_events":0,"request_specific":0,"deposit_specific":0,"total":0})");
}

TEST_F(ServiceTest, CorsEchoesTheOriginAndAnswersPreflights) {
  auto process = start();
  HttpReply plain = http_request(port_, "GET", "/health", {{"Origin", "https://app.example"}});
  EXPECT_EQ(plain.headers["access-control-allow-origin"], "https://app.example");
  EXPECT_EQ(plain.headers["access-control-allow-credentials"], "true");
  EXPECT_EQ(plain.headers["vary"], "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  HttpReply without = http_request(port_, "GET", "/health");
  EXPECT_EQ(without.headers.count("access-control-allow-origin"), 0u);

  for (std::string target : {"/broadcast", "/anything/at/all"}) {
    HttpReply preflight = http_request(port_, "OPTIONS", target,
                                       {{"Origin", "https://app.example"},
                                        {"Access-Control-Request-Method", "POST"},
                                        {"Access-Control-Request-Headers", "content-type"}});
    EXPECT_EQ(preflight.status, 200u) << target;
    EXPECT_EQ(preflight.headers["access-control-allow-origin"], "https://app.example");
    EXPECT_EQ(preflight.headers["access-control-allow-methods"], "POST");
    EXPECT_EQ(preflight.headers["access-control-allow-headers"], "content-type");
    EXPECT_EQ(preflight.headers["access-control-allow-credentials"], "true");
  }
}

TEST_F(ServiceTest, BroadcastNeedsTheTokenAndStoresTheMessage) {
  auto process = start();
  const std::map<std::string, std::string> json_type{{"Content-Type", "application/json"}};
  auto with_token = [&](std::map<std::string, std::string> headers) {
    headers["Authorization"] = std::string("Bearer ") + token;
    return headers;
  };
  struct Refused {
    std::map<std::string, std::string> headers;
    std::string body;
    unsigned status;
  };
  const Refused refused[] = {
      {json_type, R"({"message":"hi"})", 401},
      {{{"Content-Type", "application/json"}, {"Authorization", "Bearer wrong"}}, R"({"message":"hi"})", 401},
      {with_token({}), R"({"message":"hi"})", 400},
      {with_token({{"Content-Type", "text/plain"}}), R"({"message":"hi"})", 400},
      {with_token(json_type), "{}", 400},
      {with_token(json_type), R"({"message":5})", 400},
      {with_token(json_type), R"(["hi"])", 400},
      {with_token(json_type), "not json", 400},
      {with_token(json_type), R"({"message":"a","message":"b"})", 400},
      {with_token(json_type), R"({"message":")" + std::string(2 * 1024 * 1024, 'x') + R"("})", 400},
  };
  for (const Refused& r : refused) {
    HttpReply reply = http_request(port_, "POST", "/broadcast", r.headers, r.body);
    EXPECT_EQ(reply.status, r.status) << r.body.substr(0, 40);
    if (r.status == 401) {
      EXPECT_EQ(reply.headers["www-authenticate"], "Bearer");
    }
    // An error text says it is text; an empty answer has no type.
    EXPECT_EQ(reply.headers.contains("content-type"), !reply.body.empty()) << reply.body;
    if (!reply.body.empty()) {
      EXPECT_TRUE(reply.headers["content-type"].starts_with("text/plain")) << reply.body;
    }
  }
  EXPECT_EQ(scratch_.count("events"), 0);

  for (std::string message : {R"(hello)", R"({\"user_id\":1})", "42", "42"}) {
    HttpReply reply = http_request(port_, "POST", "/broadcast",
                                   with_token({{"Content-Type", "application/json; charset=utf-8"}}),
                                   R"({"message":")" + message + R"(","other":true})");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, R"({"success":true,"clientsCount":0,"allEventsClients":0,"requestClients":0})");
  }
  // Each broadcast is its own document, keys as sent.
  EXPECT_EQ(scratch_.count("events"), 4);
  bson_t everything = BSON_INITIALIZER;
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(scratch_.collection("events"),
                                                             &everything, nullptr, nullptr);
  std::vector<std::string> payloads;
  const bson_t* document = nullptr;
  while (mongoc_cursor_next(cursor, &document)) {
    bson_iter_t iter;
    ASSERT_TRUE(bson_iter_init_find(&iter, document, "payload"));
    char* text = bson_as_relaxed_extended_json(document, nullptr);
    payloads.emplace_back(text);
    bson_free(text);
  }
  mongoc_cursor_destroy(cursor);
  ASSERT_EQ(payloads.size(), 4u);
  EXPECT_NE(payloads[0].find(R"("payload" : "hello")"), std::string::npos) << payloads[0];
  EXPECT_NE(payloads[1].find(R"("payload" : { "user_id" : 1 })"), std::string::npos) << payloads[1];
  EXPECT_NE(payloads[2].find(R"("payload" : 42 })"), std::string::npos) << payloads[2];

  // The reply counts /events and /request clients apart, and /users clients not at all.
  std::vector<std::unique_ptr<testing::SseClient>> clients;
  for (const char* target : {"/events", "/events", "/request/A", "/users/U", "/users/U", "/users/V"}) {
    clients.push_back(std::make_unique<testing::SseClient>(port_, target));
    ASSERT_TRUE(clients.back()->next_chunk()) << target;  // the first heartbeat: the client is counted
  }
  HttpReply reply = http_request(port_, "POST", "/broadcast", with_token(json_type), R"({"message":"counted"})");
  EXPECT_EQ(reply.body, R"({"success":true,"clientsCount":3,"allEventsClients":2,"requestClients":1})");
}

TEST_F(ServiceTest, WithoutATokenBroadcastingIsRefusedAndSaidSoAtStart) {
  auto env = environment();
  env.erase("BROADCAST_TOKEN");
  auto process = start(env);
  HttpReply reply = http_request(port_, "POST", "/broadcast",
                                 {{"Content-Type", "application/json"}, {"Authorization", "Bearer "}},
                                 R"({"message":"hi"})");
  EXPECT_EQ(reply.status, 403u);
  EXPECT_NE(process->standard_output().find(" WARN tidewire::server: Broadcasting is disabled"),
            std::string::npos);
  EXPECT_EQ(process->standard_output().find(token), std::string::npos);
}

}  // namespace
}  // namespace tidewire

namespace tidewire {
namespace {

TEST_F(ServiceTest, KeysFromClientsAreCutIn128BytesInTheConnectAndDisconnectLines) {
  auto process = start();
  const std::string key(300, 'k');
  {
    testing::SseClient client(port_, "/request/" + key);
    ASSERT_TRUE(client.next_chunk());
  }
  ASSERT_TRUE(process->wait_for_output("SSE client disconnected from stream: ", 5s));
  const std::string shown = std::string(128, 'k') + "\u2026";
  const std::string out = process->standard_output();
  EXPECT_NE(out.find("New SSE connection to /request/" + shown + " from: "), std::string::npos) << out;
  EXPECT_NE(out.find("SSE client disconnected from stream: " + shown + ". Remaining clients: 0"), std::string::npos)
      << out;
  EXPECT_EQ(out.find(std::string(129, 'k')), std::string::npos);
}

TEST_F(ServiceTest, SecretsNeverShowInOutputOrReplies) {
  const std::string amqp_secret = "amqp-pass-5f1c", mongo_secret = "mongo-pass-8d2e",
                    rpc_secret = "rpc-pass-77aa";
  // A store that refuses the credentials ends start-up; its error must not carry them.
  {
    auto env = environment("mongodb://tidewire:" + mongo_secret + "@" +
                           testing::test_mongodb_url().substr(std::string("mongodb://").size()) +
                           "?serverSelectionTimeoutMS=1000");
    env["TIDEWIRE_LOG"] = "trace";
    testing::ServiceProcess process({{}, env, {}, {}});
    ASSERT_TRUE(process.wait_for_exit(20s).has_value());
    const std::string all = process.standard_output() + process.standard_error();
    EXPECT_EQ(all.find(mongo_secret), std::string::npos) << all;
  }
  // A broker that refuses the login, a chain node URL with credentials, the broadcast token.
  auto env = environment();
  const std::string amqp_url = testing::service_setting("TIDEWIRE_TEST_AMQP_URL");
  env["CHECKPOINT_EVENTS_AMQP_URL"] = "amqp://guest:" + amqp_secret + "@" + amqp_url.substr(amqp_url.find('@') + 1);
  env["ZEPHYX_RPC_URL"] = "http://user:" + rpc_secret + "@127.0.0.1:1/";
  env["TIDEWIRE_LOG"] = "trace";
  auto process = start(env);
  EXPECT_TRUE(process->wait_for_output("AMQP consumer error: ", 15s)) << process->standard_output();
  const auto wrong = testing::http_request(port_, "POST", "/broadcast",
                                           {{"Content-Type", "application/json"}, {"Authorization", "Bearer nope"}},
                                           R"({"message":"x"})");
  EXPECT_EQ(wrong.status, 401u);
  const std::string right = broadcast(R"("x")");
  process->send_signal(SIGINT);
  ASSERT_EQ(process->wait_for_exit(10s), 0) << process->standard_output() << process->standard_error();
  const std::string all = process->standard_output() + process->standard_error() + wrong.body + right;
  for (const std::string& secret : {amqp_secret, rpc_secret, std::string(testing::token)}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace tidewire
