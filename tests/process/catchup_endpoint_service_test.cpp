// GET /events on the real binary: replay of stored events, the live phase, and a store
// that is gone.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/raw_connection.hpp"
#include "support/service_fixture.hpp"
#include "support/sse_client.hpp"

namespace tidewire {
namespace {

using namespace std::chrono_literals;
using testing::ServiceTest;
using testing::SseClient;

constexpr std::string_view heartbeat = ": heartbeat\n\n";

/// The payload part of an all-events data chunk (after its id line, when it has one).
std::string payload_of(std::string chunk) {
  if (chunk.starts_with("id: ")) chunk.erase(0, chunk.find('\n') + 1);
  const std::string marker = "\"payload\":";
  const auto at = chunk.find(marker);
  if (!chunk.starts_with("data: {\"eventMessageId\":\"") || at == std::string::npos) return "not an item: " + chunk;
  return chunk.substr(at + marker.size(), chunk.size() - at - marker.size() - 3);
}

TEST_F(ServiceTest, CatchUpReplaysStoredEventsOldestFirstThenGoesLive) {
  auto process = start();
  for (int i = 0; i < 3; ++i) broadcast(R"("{\"user_id\":)" + std::to_string(i) + R"(,\"tx_list\":[{\"a_b\":1}]}")");
  SseClient client(port_, "/events?catchup-period=5min");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(payload_of(client.next_chunk().value_or("")),
              R"({"userId":)" + std::to_string(i) + R"(,"txList":[{"aB":1}]})");
  }
  EXPECT_EQ(client.next_chunk(), heartbeat);
  broadcast(R"("live")");
  EXPECT_EQ(payload_of(client.next_chunk().value_or("")), R"("live")");
  ASSERT_TRUE(process->wait_for_output("Finished replaying", 5s));
  const std::string out = process->standard_output();
  EXPECT_NE(out.find(R"(New SSE catchup connection to /events from: Some("127.0.0.1") with period: Some("5min"))"),
            std::string::npos) << out;
  EXPECT_NE(out.find(R"(Fetched 3 historical events for catchup period: "5min")"), std::string::npos);
  EXPECT_NE(out.find("Finished replaying historical events, switching to live stream"), std::string::npos);
}

/// Without and with resume on (a resume-mode client with an empty id and a period gets the
/// same history, then items with ids). Resume reads the event stream: with it on, the
/// service is a fleet of one, whose broadcasts come back from the stream to be stored and sent.
class CatchupRaceTest : public ServiceTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(ResumeOffAndOn, CatchupRaceTest, ::testing::Bool());

TEST_P(CatchupRaceTest, ACatchUpClientJoiningWhileBroadcastsFlowMissesNone) {
  // A large history makes the client's query long; numbered broadcasts are stored and sent
  // all the while. Each must reach the client from the history or live: the client joins
  // the channel before it reads the store, and an event is stored before it is sent.
  const bool resume = GetParam();
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string filler(1000, 'h');
  for (int i = 0; i < 3000; ++i) {
    scratch_.insert_raw("events", R"({"event_message_id":"history-)" + std::to_string(i) +
                                      R"(","event_created_at_ms":{"$numberLong":")" + std::to_string(now_ms - 1000) +
                                      R"("},"payload":")" + filler + R"("})");
  }
  auto env = environment();
  std::optional<testing::ScratchQueue> stream;
  if (resume) {
    stream.emplace("catchup_race");
    env["TIDEWIRE_RESUME_RETENTION_SECONDS"] = "3600";
    env["TIDEWIRE_EVENT_STREAM"] = stream->name();
    env["CHECKPOINT_EVENTS_EXCHANGE"] = stream->name();
    env["CHECKPOINT_EVENTS_AMQP_URL"] = testing::service_setting("TIDEWIRE_TEST_AMQP_URL");
  }
  auto process = start(env);
  std::atomic<int> sent{0};
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    while (!stop) {
      if (broadcast("\"n" + std::to_string(sent.load()) + "\"").find("\"success\":true") == std::string::npos) return;
      ++sent;
    }
  });
  ASSERT_TRUE(testing::eventually([&] { return sent >= 20; }));
  SseClient client(port_, resume ? "/events?catchup-period=5min&last-event-id=" : "/events?catchup-period=5min");
  const int sent_before = sent;
  ASSERT_TRUE(testing::eventually([&] { return sent >= sent_before + 50; }, 60s));
  stop = true;
  publisher.join();

  std::set<int> seen;
  int history = 0;
  while (std::optional<std::string> chunk = client.next_chunk(5s)) {
    const std::string payload = payload_of(*chunk);
    if (payload.starts_with("\"n")) seen.insert(std::stoi(payload.substr(2)));
    if (payload.starts_with("\"h")) ++history;
    if (seen.size() == static_cast<std::size_t>(sent.load())) break;
  }
  EXPECT_EQ(history, 3000);
  std::vector<int> missing;
  for (int n = 0; n < sent; ++n) {
    if (!seen.contains(n)) missing.push_back(n);
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << sent << " broadcasts missing, the first "
                               << (missing.empty() ? -1 : missing.front()) << "; " << sent_before
                               << " were sent before the client connected";
}

/// The all-events connections /health counts.
int all_events_clients(unsigned short port) {
  const auto reply = testing::http_request(port, "GET", "/health");
  return static_cast<int>(boost::json::parse(reply.body).at("connections").at("all_events").as_int64());
}

TEST_F(ServiceTest, ClientsThatNeverReadCannotKeepALaterClientFromItsHistory) {
  // 100 stored events of 100 KB: histories of about 10 MB, and room for two of them.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string filler(100 * 1024, 'h');
  for (int i = 0; i < 100; ++i) {
    scratch_.insert_raw("events", R"({"event_message_id":"stored-)" + std::to_string(i) +
                                      R"(","event_created_at_ms":{"$numberLong":")" + std::to_string(now_ms - 1000) +
                                      R"("},"payload":")" + filler + R"("})");
  }
  auto env = environment();
  env["TIDEWIRE_CATCHUP_HISTORY_BYTES"] = std::to_string(24 << 20);
  auto process = start(env);
  // Three clients that ask for the history and read none of it (4 KB receive buffers).
  std::vector<std::unique_ptr<testing::RawConnection>> silent;
  for (int i = 1; i <= 3; ++i) {
    silent.push_back(std::make_unique<testing::RawConnection>(port_, 4096));
    silent.back()->send_text("GET /events?catchup-period=5min HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(testing::eventually([&] {
      return process->output_count("Fetched 100 historical events") +
                 process->output_count("Failed to fetch historical") ==
             static_cast<std::size_t>(i);
    }, 20s)) << process->standard_output();
  }
  // A client that reads gets its whole history.
  SseClient reader(port_, "/events?catchup-period=5min", {}, 30s);
  int replayed = 0;
  while (std::optional<std::string> chunk = reader.next_chunk(10s)) {
    if (payload_of(*chunk).starts_with("\"hhhh")) ++replayed;
    if (replayed == 100) break;
  }
  EXPECT_EQ(replayed, 100) << process->standard_output().substr(0, 4000);
  EXPECT_NE(process->standard_output().find("Closing a catch-up client that has read nothing for 2 s"),
            std::string::npos);
}

TEST_F(ServiceTest, AClientThatReadsNothingIsClosedAfterTheStallTimeout) {
  auto env = environment();
  env["TIDEWIRE_STALL_SECONDS"] = "2";
  auto process = start(env);
  testing::RawConnection silent(port_, 4096);
  silent.send_text("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(testing::eventually([&] { return all_events_clients(port_) == 1; }));
  // More than the socket buffers hold: its writes stall.
  for (int i = 0; i < 100; ++i) broadcast("\"" + std::string(100 * 1024, 'b') + "\"");
  EXPECT_TRUE(process->wait_for_output("Closing an SSE client that has read nothing for 2 s", 15s))
      << process->standard_output().substr(0, 4000);
  EXPECT_TRUE(testing::eventually([&] { return all_events_clients(port_) == 0; }));
  EXPECT_TRUE(silent.read_until_closed(10s).has_value()) << "still open";
}

TEST_F(ServiceTest, WithoutAPeriodThereIsNoReplayAndARepeatedPeriodIsRefused) {
  auto process = start();
  broadcast(R"("stored")");
  SseClient client(port_, "/events");
  EXPECT_EQ(client.next_chunk(), heartbeat);
  EXPECT_EQ(client.next_chunk(300ms), std::nullopt);
  EXPECT_TRUE(process->wait_for_output("with period: None", 5s));
  EXPECT_EQ(process->standard_output().find("Fetched"), std::string::npos);

  auto refused = testing::http_request(port_, "GET", "/events?catchup-period=5min&catchup-period=1min");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_TRUE(refused.body.starts_with("Query deserialize error: ")) << refused.body;
  EXPECT_NE(refused.body.find("catchup-period"), std::string::npos);
  EXPECT_EQ(process->standard_output().find("Some(\"1min\")"), std::string::npos);
}

TEST_F(ServiceTest, AStoreThatIsGoneStillGivesALiveStream) {
  // A FerretDB of this test's own, stopped after the service has connected to it.
  const std::filesystem::path state = std::filesystem::temp_directory_path() / testing::unique_name("ferretdb");
  const std::string script = std::string(TIDEWIRE_SOURCE_DIR) + "/scripts/services.sh";
  ASSERT_EQ(std::system((script + " start " + state.string() + " ferretdb > /dev/null").c_str()), 0);
  const std::string own_url =
      testing::setting_from_file((state / "services.env").string(), "TIDEWIRE_TEST_MONGODB_URL");
  // The fixture's port was free before this FerretDB chose its own: it may have taken that
  // very port, and the service could not listen. A port chosen now is not one of its.
  port_ = testing::free_port();
  auto process = start(environment(own_url + "?serverSelectionTimeoutMS=500&connectTimeoutMS=500"));
  ASSERT_EQ(std::system((script + " stop " + state.string()).c_str()), 0);
  std::filesystem::remove_all(state);

  SseClient client(port_, "/events?catchup-period=1min");
  EXPECT_EQ(client.next_chunk(10s), heartbeat);
  EXPECT_TRUE(process->wait_for_output(
      "ERROR tidewire::handlers::events_catchup_handler: Failed to fetch historical events from MongoDB: ", 5s))
      << process->standard_output();
  auto health = testing::http_request(port_, "GET", "/health");
  EXPECT_NE(health.body.find(R"("all_events":1)"), std::string::npos) << health.body;
  // The broadcast still reaches the client although it cannot be stored.
  broadcast(R"("still live")");
  EXPECT_EQ(payload_of(client.next_chunk(10s).value_or("")), R"("still live")");
}

}  // namespace
}  // namespace tidewire
