// Events published by an independent AMQP client reach the store and the SSE clients of
// the real binary.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "chain_client/address.hpp"
#include "chain_client/base64.hpp"
#include "common/amqp/amqp_consumer.hpp"
#include "common/json/json_writer.hpp"
#include "service/open_files.hpp"
#include "support/event_bodies.hpp"
#include "support/eventually.hpp"
#include "support/scripted_rpc_node.hpp"
#include "support/service_fixture.hpp"
#include "support/sse_client.hpp"

namespace tidewire {
namespace {

using namespace std::chrono_literals;
using testing::SseClient;

// Runs the service as a child process and judges it from outside: a Python script puts event
// bodies on a broker queue, and the tests read the SSE chunks, the stored event count, the process
// log and the messages left in the queue. Where an SSE client is used, its first heartbeat is read
// before anything is published, so the client is known to be connected when the events come.
// Checks that something did not happen follow a log line or chunk that proves the event was
// handled. The later tests stop and restart a store or broker, and one test drives the AMQP
// consumer class directly.
constexpr std::string_view heartbeat = ": heartbeat\n\n";

using testing::deposit_event;
using testing::intent_event;
using testing::program_event;

// Gives each test an exchange and a queue of its own on the shared broker, and passes the same
// names to the service and to the publishing script, so that both meet on one queue.
class IngestionTest : public testing::ServiceTest {
 protected:
  // Hides the fixture's function of the same name and adds the broker settings to its result. The
  // members are read at the time of the call, so a test that changes amqp_url_ or queue_ must do
  // so before it calls this.
  std::map<std::string, std::string> environment(std::string mongodb_url = {}) const {
    auto env = ServiceTest::environment(std::move(mongodb_url));
    env["CHECKPOINT_EVENTS_AMQP_URL"] = amqp_url_;
    env["CHECKPOINT_EVENTS_EXCHANGE"] = exchange_;
    env["SSE_NOTIFICATIONS_QUEUE"] = queue_;
    return env;
  }

  // Runs the script through a shell with the current URL, exchange and queue. The pipe goes one
  // way: with output given, the script's text is collected and input is ignored; without it, input
  // is written to the script. A failed ASSERT leaves only this helper, so the calling test goes on
  // with the failure recorded.
  void run_publisher(const std::string& command, const std::string& input, std::string* output = nullptr) {
    const std::string line = "/usr/bin/python3 " + std::string(TIDEWIRE_SOURCE_DIR) +
                             "/tests/support/amqp_publish.py '" + amqp_url_ + "' " + exchange_ + " " +
                             queue_ + " " + command;
    FILE* pipe = popen(line.c_str(), output ? "r" : "w");
    ASSERT_NE(pipe, nullptr);
    if (output) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, pipe)) *output += buffer;
    } else {
      std::fputs(input.c_str(), pipe);
    }
    // Closing the pipe gives the script its end of input, and pclose then waits for it to exit.
    // The script has therefore finished when this helper returns, and an exit status other than 0
    // is a failure.
    ASSERT_EQ(pclose(pipe), 0) << command;
  }

  // Each body travels as a string inside one JSON array, so a body that is not valid JSON itself,
  // such as "not json", arrives unchanged. An empty list sends "[]", which publishes no event but
  // still makes the script run.
  void publish(const std::vector<std::string>& bodies) {
    boost::json::array array;
    for (const auto& body : bodies) array.emplace_back(body);
    run_publisher("publish", json::to_json_text(array));
  }

  // Counts the messages waiting in queue_. A message that a consumer holds without having
  // acknowledged it is not among them until the broker takes it back.
  int ready_messages() {
    std::string out;
    run_publisher("count", "", &out);
    return std::stoi(out);
  }

  // Not constant, because the tests that run a broker of their own replace it. The service and the
  // script both follow the new value, provided environment() is called afterwards.
  std::string amqp_url_ = testing::service_setting("TIDEWIRE_TEST_AMQP_URL");
  std::string exchange_ = testing::unique_name("checkpoints");
  std::string queue_ = testing::unique_name("sse");
};

// Two events for different requests go in, s0 for Other and then s1 for Req1. The request stream
// must show only its own, while the all-events stream shows both in the order of publishing.
TEST_F(IngestionTest, IntentEngineEventsReachTheRequestAndAllEventsStreams) {
  publish({});  // the topology exists before the service starts consuming
  auto process = start(environment());
  SseClient request(port_, "/request/Req1");
  SseClient events(port_, "/events");
  ASSERT_EQ(request.next_chunk(), heartbeat);
  ASSERT_EQ(events.next_chunk(), heartbeat);
  publish({intent_event("Other", "s0"), intent_event("Req1", "s1")});

  // s0 was published first, so finding s1 in the first chunk after the heartbeat shows that the
  // event of the other request was filtered out and not merely late. This stream keeps snake_case
  // keys; the all-events payload below has camelCase ones.
  EXPECT_EQ(request.next_chunk(10s),
            R"(data: {"request_account_address":"Req1","span_id":"s1","parent_span_id":null,"started_at_ms":1,)"
            R"("ended_at_ms":2,"name":"Swap Requested","error":null,"done_by":"base-planner-service",)"
            R"("employee_id":1,"zephyx_tx_hash":null,"external_chain_tx_hash":null,"external_chain_id":8453,)"
            R"("intent":"swap","is_trace_terminating":false})" "\n\n");
  for (const char* span : {"s0", "s1"}) {
    const std::string item = events.next_chunk(10s).value_or("");
    EXPECT_NE(item.find(std::string(R"("payload":{"requestAccountAddress":")")), std::string::npos) << item;
    EXPECT_NE(item.find(std::string(R"("spanId":")") + span + "\""), std::string::npos) << item;
  }
  EXPECT_EQ(scratch_.count("events"), 2);
  EXPECT_TRUE(process->wait_for_output("Received generic otel event payload for: Swap Requested", 5s));
}

// The user stream and the all-events stream treat a repeat differently: the user's client gets
// both deliveries, while the all-events broadcast depends on the event being new to the store.
TEST_F(IngestionTest, ARepeatedDepositIsSentTwiceButStoredAndBroadcastOnce) {
  publish({});
  auto process = start(environment());
  SseClient user(port_, "/users/User1");
  SseClient events(port_, "/events");
  ASSERT_EQ(user.next_chunk(), heartbeat);
  ASSERT_EQ(events.next_chunk(), heartbeat);
  publish({deposit_event("0xabc", "User1"), deposit_event("0xabc", "User1")});

  for (int i = 0; i < 2; ++i) {
    const std::string deposit = user.next_chunk(10s).value_or("");
    EXPECT_TRUE(deposit.starts_with(R"(data: {"span_id":"dep")")) << deposit;
    EXPECT_NE(deposit.find(R"("zephyx_account_address":"User1","external_chain_deposit_tx_hash":"0xabc")"),
              std::string::npos) << deposit;
  }
  const std::string item = events.next_chunk(10s).value_or("");
  EXPECT_NE(item.find(R"("payload":{"source":"DepositIndexer","attributes":{"externalChainTxHash":"0xabc")"),
            std::string::npos) << item;
  // The key in this line is built from the event's own fields, among them the hash 0xabc and the
  // account User1, so two equal deposits collide. Waiting for the line first means the second
  // delivery has been judged before the silence below is measured.
  EXPECT_TRUE(process->wait_for_output("WARN tidewire::processors::amqp_consumer: Duplicate event detected "
                                       "(0xabc1User10xm), skipping broadcast", 10s));
  EXPECT_EQ(events.next_chunk(500ms), std::nullopt);
  EXPECT_EQ(scratch_.count("events"), 1);
}

// The deposit's user, amount and hash are not in the AMQP message but in a chain account that the
// service has to fetch. The scripted node hands out its answers in the order they are pushed, so
// the order of the published events matters too.
TEST_F(IngestionTest, ProgramIndexerDepositsAreReadFromTheChain) {
  testing::ScriptedRpcNode node;
  std::array<std::uint8_t, 504> account{};
  // Bytes 8 to 39 are the 32 bytes of the user's key; all 0xff, they read in base58 as the
  // user_address below. The amount is stored low byte first, so a single 42 at offset 72 comes out
  // as "42". The hash is text from offset 240, and the zeros after it are not part of the result.
  for (std::size_t i = 8; i < 40; ++i) account[i] = 0xff;  // the user
  account[72] = 42;                                         // the amount
  const std::string hash = "0xdeposit";
  std::copy(hash.begin(), hash.end(), account.begin() + 240);
  const std::string request_account = "11111111111111111111111111111112";
  node.push_result(R"({"context":{"slot":5},"value":{"lamports":1,"data":[")" +
                   chain::encode_base64({account.begin(), account.end()}) +
                   R"(","base64"],"owner":"11111111111111111111111111111111","executable":false,"rentEpoch":0}})");
  node.push_result("null", 1);  // the second lookup finds no account

  publish({});
  auto env = environment();
  env["ZEPHYX_RPC_URL"] = node.url();
  auto process = start(env);
  const std::string user_address = "JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG";
  SseClient user(port_, "/users/" + user_address);
  ASSERT_EQ(user.next_chunk(), heartbeat);
  // The first event finds the account, the second is no bridge event, and the third asks for
  // another account and gets the null answer.
  publish({program_event(R"({"Bridge":{"Deposit":1}})", request_account),
           program_event(R"({"Minter":"Mint"})", request_account),
           program_event(R"({"Bridge":{"Deposit":1}})", "11111111111111111111111111111113")});

  EXPECT_EQ(user.next_chunk(10s),
            R"(data: {"span_id":"prog","parent_span_id":null,"started_at_ms":1,"ended_at_ms":2,)"
            R"("name":"Deposit completed","error":null,"done_by":"zephyx-program-tracker","employee_id":3,)"
            R"("zephyx_account_address":")" + user_address + R"(","external_chain_deposit_tx_hash":"0xdeposit",)"
            R"("external_chain_id":0,"external_mint_address":null,)"
            R"("zephyx_mint_address":"11111111111111111111111111111111","amount":"42"})" "\n\n");
  EXPECT_TRUE(process->wait_for_output(
      "ERROR tidewire::processors::amqp_consumer: Failed to get deposit request pda account data from rpc: "
      "Failed to get zephyx account data for: 11111111111111111111111111111113 due to: AccountNotFound", 10s))
      << process->standard_output();
  // The third event has been handled by now, as its error line was awaited above. Silence here
  // therefore covers both the minter event and the failed lookup.
  EXPECT_EQ(user.next_chunk(300ms), std::nullopt);
  // The two bridge events are stored (keys ztx + address); the minter one is not.
  EXPECT_EQ(scratch_.count("events"), 2);
  // One lookup for each bridge event; the minter event must not have caused a third.
  EXPECT_EQ(node.requests().size(), 2u);
  EXPECT_EQ(ready_messages(), 0);
}

TEST_F(IngestionTest, AtTheConnectionCapTheStoreAndChainLookupsKeepWorking) {
  testing::ScriptedRpcNode node;
  std::array<std::uint8_t, 504> account{};
  for (std::size_t i = 8; i < 40; ++i) account[i] = 0xff;  // the user
  account[72] = 7;                                          // the amount
  node.push_result(R"({"context":{"slot":5},"value":{"lamports":1,"data":[")" +
                   chain::encode_base64({account.begin(), account.end()}) +
                   R"(","base64"],"owner":"11111111111111111111111111111111","executable":false,"rentEpoch":0}})");
  publish({});
  auto env = environment();
  env["ZEPHYX_RPC_URL"] = node.url();
  // A small hard limit; the service raises its soft limit to it and keeps a reserve.
  constexpr unsigned open_files = 600;
  // The same function that the service uses for its default, so the test follows any change to the
  // reserve instead of holding a number of its own.
  const std::size_t cap = default_max_connections(open_files);
  auto process = start(env, open_files);
  const std::string user_address = "JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG";
  SseClient user(port_, "/users/" + user_address);
  ASSERT_EQ(user.next_chunk(), heartbeat);
  std::vector<std::unique_ptr<SseClient>> clients;
  // Starts at 1 because the user client already holds one connection: cap - 1 more clients fill
  // the limit exactly.
  for (std::size_t i = 1; i < cap; ++i) {
    clients.push_back(std::make_unique<SseClient>(port_, "/events"));
    ASSERT_EQ(clients.back()->next_chunk(), heartbeat) << i;
  }
  // A status of 0 means that no HTTP answer came. Going over the limit repeatedly also shows that
  // refused connections do not use up the descriptors that the deposit below needs.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(testing::http_status(port_, "/events"), 0u) << "answered at the cap";
  }
  EXPECT_TRUE(process->wait_for_output(
      "WARN tidewire::http::http_server: Connection limit of " + std::to_string(cap) + " reached", 5s));
  // At the cap, a deposit still needs the store and a chain lookup, each a connection of its own.
  publish({program_event(R"({"Bridge":{"Deposit":1}})", "11111111111111111111111111111112")});
  auto deposit = user.next_chunk(10s);
  ASSERT_TRUE(deposit.has_value()) << process->standard_output();
  EXPECT_NE(deposit->find(R"("amount":"7")"), std::string::npos) << *deposit;
  EXPECT_EQ(scratch_.count_once("events", 1, 5s), 1);
  // One leaves: the next one gets in.
  clients.pop_back();
  // Polled, because the service has to notice the closed connection before the place is free
  // again.
  EXPECT_TRUE(testing::eventually([&] { return testing::http_status(port_, "/health") == 200; }, 5s));
}

// A stop must not wait for a store or chain node that does not answer. Each case brings the
// service into such a wait, sends one of the three stop signals, and expects a quick exit with
// status 0 and the message still owed to a consumer.
TEST_F(IngestionTest, StopsPromptlyWhileTheDeliveryInHandWaitsOnAPeer) {
  struct Case {
    const char* peer;
    int signal;
  };
  for (const Case c : {Case{"store unreachable", SIGINT}, Case{"chain node stalled", SIGTERM},
                       Case{"chain node stalled", SIGQUIT}}) {
    SCOPED_TRACE(c.peer);
    const bool store_down = std::string(c.peer) == "store unreachable";
    // Each case leaves its message in the queue on purpose. A new queue keeps that message from
    // being delivered to the next case's service or added to its count.
    queue_ = testing::unique_name("sse");
    publish({});
    testing::ScriptedRpcNode node;
    // The answer is held back for 60 s, far longer than the test waits, so a lookup is certain to
    // be still open when the signal comes. The store case never asks this node.
    node.push(testing::ScriptedAnswer{200, R"({"jsonrpc":"2.0","result":null,"id":0})", {}, 60s});
    // The store of this case alone when it is to go away.
    const std::filesystem::path state = std::filesystem::temp_directory_path() / testing::unique_name("ferretdb");
    const std::string script = std::string(TIDEWIRE_SOURCE_DIR) + "/scripts/services.sh";
    auto env = environment();
    env["ZEPHYX_RPC_URL"] = node.url();
    if (store_down) {
      ASSERT_EQ(std::system((script + " start " + state.string() + " ferretdb > /dev/null").c_str()), 0);
      env["MONGODB_URL"] = testing::setting_from_file((state / "services.env").string(), "TIDEWIRE_TEST_MONGODB_URL");
    }
    auto process = start(env);
    // The store is stopped only after the service has started with it, so the service is past its
    // start-up and loses the store while running.
    if (store_down) {
      ASSERT_EQ(std::system((script + " stop " + state.string()).c_str()), 0);
      std::filesystem::remove_all(state);
      publish({deposit_event("0xstuck", "User1")});
    } else {
      publish({program_event(R"({"Bridge":{"Deposit":1}})", "11111111111111111111111111111112")});
    }
    ASSERT_TRUE(process->wait_for_output("Received generic otel event payload", 10s));
    // The log line alone does not show that the lookup has begun. Waiting for the node to see the
    // request puts the signal in the middle of the stalled call.
    if (!store_down) {
      ASSERT_TRUE(testing::eventually([&] { return !node.requests().empty(); }));
      ASSERT_EQ(node.requests().size(), 1u);
    }
    // With the store gone, the consumer goes on from the line above into an insert that
    // waits 30 s for a server, whether the signal comes before the insert starts or after.
    const auto asked = std::chrono::steady_clock::now();
    process->send_signal(c.signal);
    EXPECT_EQ(process->wait_for_exit(10s), 0) << process->standard_output();
    // Well below both waits, 30 s for the store and 60 s for the node, so only a wait that was
    // broken off can pass.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3500ms);
    // Not acknowledged: the broker has it again for the next consumer.
    int ready = 0;
    EXPECT_TRUE(testing::eventually([&] { return (ready = ready_messages()) == 1; })) << ready << " ready";
  }
}

// Uses the consumer class without the service. The limits are 1 MiB for one body and 4 MiB for all
// queued bodies, while the messages come to 20 times 0.5 MiB plus one of 2 MiB.
TEST_F(IngestionTest, TheDeliveryStreamHoldsBoundedBytesForItsConsumer) {
  publish({});
  auto consumer = amqp::AmqpConsumer::create("fanout", amqp_url_, exchange_, queue_, "");
  ASSERT_TRUE(consumer) << consumer.error().message;
  constexpr std::size_t mib = 1024 * 1024;
  auto stream = (*consumer)->get_consumer(50, amqp::StreamLimits{1 * mib, 4 * mib});
  ASSERT_TRUE(stream) << stream.error().message;
  std::vector<std::string> bodies;
  for (int i = 0; i < 20; ++i) bodies.push_back(std::string(mib / 2, static_cast<char>('a' + i)));
  bodies.push_back(std::string(2 * mib, 'z'));  // more than a body may be
  publish(bodies);
  // Nobody takes the deliveries: the stream reads up to its limit and leaves the rest.
  EXPECT_TRUE(testing::eventually([&] { return (*stream)->queued_bytes() >= 4 * mib; }));
  EXPECT_TRUE(testing::holds_throughout([&] { return (*stream)->queued_bytes() <= 4 * mib + mib / 2; }, 500ms))
      << (*stream)->queued_bytes() << " bytes queued";
  // Taken one at a time, all come in order; the large one without its body.
  for (int i = 0; i < 21; ++i) {
    auto item = (*stream)->next(10s);
    ASSERT_TRUE(item && std::holds_alternative<amqp::Delivery>(*item)) << i;
    const auto& delivery = std::get<amqp::Delivery>(*item);
    if (i < 20) {
      EXPECT_EQ(delivery.body, bodies[i]) << i;
    } else {
      EXPECT_TRUE(delivery.body.empty());
      // The true size is still reported for a body that was dropped, so the receiver can tell an
      // oversized message from an empty one.
      EXPECT_EQ(delivery.body_size, 2 * mib);
    }
    (*stream)->ack(delivery, [](const Error& error) { ADD_FAILURE() << error.message; });
  }
  // With the stream destroyed first, nothing takes messages from the queue while they are counted.
  stream->reset();
  EXPECT_EQ(ready_messages(), 0);
}

TEST_F(IngestionTest, BadBodiesAreAcknowledgedWithAWarning) {
  publish({});
  auto process = start(environment());
  publish({"not json", R"({"event_payload_publishing_source":"Elsewhere","span_id":"x"})",
           R"({"event_payload_publishing_source":"IntentEngine","span_id":"s","started_at_ms":1,"ended_at_ms":2,"name":"No attributes","is_trace_terminating":false,"attributes":null})",
           R"({"event_payload_publishing_source":"IntentEngine","span_id":"s","started_at_ms":1,"ended_at_ms":2,"name":"Bad attributes","is_trace_terminating":false,"attributes":{"intent":"swap"}})"});
  // The log line of the last body is awaited because deliveries are handled in order: once it is
  // there, the three before it are done and one copy of the output serves all the checks below.
  EXPECT_TRUE(process->wait_for_output("Failed to parse attributes field of intent engine event payload: ", 10s))
      << process->standard_output();
  const std::string out = process->standard_output();
  EXPECT_NE(out.find("WARN tidewire::processors::amqp_consumer: Failed to parse generic otel event payload: "),
            std::string::npos);
  EXPECT_NE(out.find("unknown variant `Elsewhere`"), std::string::npos);
  EXPECT_NE(out.find("Received generic otel event payload for: No attributes"), std::string::npos);
  EXPECT_EQ(ready_messages(), 0);
  EXPECT_EQ(scratch_.count("events"), 0);
}

TEST_F(IngestionTest, EventsTheStoreCannotTakeAreLoggedOnceAndTheNextOneFlows) {
  publish({});
  auto process = start(environment());
  SseClient events(port_, "/events");
  ASSERT_EQ(events.next_chunk(), heartbeat);
  struct Poison {
    std::string body;
    std::string logged;
  };
  // An empty key is valid JSON but no valid stored document.
  std::string empty_key = deposit_event("0xempty", "User1");
  // Puts an extra member with an empty name in front of "amount", which leaves the body valid
  // JSON.
  empty_key.insert(empty_key.find(R"("amount")"), R"("":1,)");
  // Four megabytes of JSON that make a 34 MB document: more than a document may have.
  std::string too_large = deposit_event("0xlarge", "User1");
  std::string filler = R"("filler":[)";
  // Each element is two characters of text but about 17 bytes in BSON: a type byte, its index as
  // up to seven digits, a terminating zero and an 8-byte integer. Two million of them make about
  // 34 MB from 4 MB of text.
  for (int i = 0; i < 2'000'000; ++i) filler += i ? ",1" : "1";
  too_large.insert(too_large.find(R"("amount")"), filler + "],");
  // A body larger than any document: not even parsed.
  std::string oversized = intent_event("Req", "big");
  // The 14 characters of "Swap Requested" become 17 MiB, or 17825792 bytes, which is over the
  // 16777216 in the expected warning whatever the rest of the body adds.
  oversized.replace(oversized.find("Swap Requested"), 14, std::string(17 * 1024 * 1024, 'n'));
  const Poison poisons[] = {
      {empty_key, "ERROR tidewire::processors::amqp_consumer: Failed to persist event to MongoDB: invalid document "
                  "for insert: empty key"},
      {too_large, "ERROR tidewire::processors::amqp_consumer: Failed to persist event to MongoDB: the document is "},
      {oversized, "WARN tidewire::processors::amqp_consumer: Failed to parse generic otel event payload: the message "
                  "is " + std::to_string(oversized.size()) + " bytes, more than the 16777216 bytes an event may have"},
  };
  std::vector<std::string> bodies;
  for (const Poison& poison : poisons) bodies.push_back(poison.body);
  bodies.push_back(deposit_event("0xnext", "User1"));
  publish(bodies);

  // The good event was published last, so its arrival as the first chunk shows both that the three
  // before it did not block the queue and that none of them was broadcast.
  const std::string item = events.next_chunk(20s).value_or("");
  EXPECT_NE(item.find(R"("externalChainTxHash":"0xnext")"), std::string::npos) << item.substr(0, 200);
  for (const Poison& poison : poisons) {
    EXPECT_TRUE(process->wait_for_output(poison.logged, 5s)) << poison.logged;
  }
  // Each was refused once, not tried again.
  const std::string out = process->standard_output();
  std::size_t persist_errors = 0;
  for (auto at = out.find("Failed to persist"); at != std::string::npos; at = out.find("Failed to persist", at + 1)) {
    ++persist_errors;
  }
  // Two and not three: the oversized body is refused before it gets as far as the store. A retry
  // of either of the others would raise the number.
  EXPECT_EQ(persist_errors, 2u) << out.substr(0, 4000);
  EXPECT_EQ(scratch_.count("events"), 1);
  EXPECT_EQ(ready_messages(), 0);
}

TEST_F(IngestionTest, AMessageOverTheLimitIsDroppedAsItArrives) {
  publish({});
  auto process = start(environment());
  SseClient events(port_, "/events");
  ASSERT_EQ(events.next_chunk(), heartbeat);
  // The peak never falls, so even a short-lived copy of the message would show in the difference
  // taken at the end. Reading it after the client has connected leaves the cost of starting up out
  // of it.
  const std::size_t before = process->peak_resident_kib();
  std::string huge = intent_event("Req", "huge");
  huge.replace(huge.find("Swap Requested"), 14, std::string(100 * 1024 * 1024, 'n'));
  publish({huge, deposit_event("0xafter", "User1")});
  const std::string item = events.next_chunk(60s).value_or("");
  EXPECT_NE(item.find(R"("externalChainTxHash":"0xafter")"), std::string::npos) << item.substr(0, 200);
  EXPECT_TRUE(process->wait_for_output("the message is " + std::to_string(huge.size()) + " bytes", 5s));
  // Its frames were thrown away as they came: the service never held it whole.
  const std::size_t growth = process->peak_resident_kib() - before;
  // Both sides are in KiB, so the bound is 32 MiB, less than a third of the message.
  EXPECT_LT(growth, 32u * 1024) << growth << " KiB more at the peak for a message of 100 MiB";
}

TEST_F(IngestionTest, AnEventHandledJustBeforeTheStopIsAcknowledgedAndNotRedelivered) {
  publish({});
  auto process = start(environment());
  SseClient events(port_, "/events");
  ASSERT_EQ(events.next_chunk(), heartbeat);
  publish({deposit_event("0xlast", "User1")});
  // The item goes out before the acknowledgement: stop at once.
  const std::string item = events.next_chunk(10s).value_or("");
  // Sent before the item is checked, so that as little time as possible lies between the broadcast
  // and the signal.
  process->send_signal(SIGINT);
  ASSERT_NE(item.find(R"("externalChainTxHash":"0xlast")"), std::string::npos) << item;
  ASSERT_EQ(process->wait_for_exit(10s), 0) << process->standard_output();
  // The process has exited, so a delivery it had left unacknowledged would be back in the queue
  // and counted here.
  EXPECT_EQ(ready_messages(), 0);
  EXPECT_EQ(process->standard_output().find("Failed to acknowledge"), std::string::npos);
}

TEST_F(IngestionTest, ABrokerThatIsDownAtStartIsRetriedWhileTheServiceServes) {
  const std::filesystem::path state = std::filesystem::temp_directory_path() / testing::unique_name("broker");
  const std::string script = std::string(TIDEWIRE_SOURCE_DIR) + "/scripts/services.sh";
  // Reserve the broker's ports first, then start the service while nothing listens there.
  ASSERT_EQ(std::system((script + " start " + state.string() + " rabbitmq > /dev/null").c_str()), 0);
  ASSERT_EQ(std::system((script + " stop " + state.string() + " rabbitmq").c_str()), 0);
  // The settings file outlives the stop, so the address is known while nothing listens on it. It
  // must be set before environment() copies it for the service.
  amqp_url_ = testing::setting_from_file((state / "services.env").string(), "TIDEWIRE_TEST_AMQP_URL");
  auto process = start(environment());
  EXPECT_TRUE(process->wait_for_output(
      "ERROR tidewire::processors::amqp_consumer: AMQP consumer error: [AmqpConsumerClient] Failed to declare exchange: ",
      10s)) << process->standard_output();
  EXPECT_NE(process->standard_output().find("Reconnecting in 5 seconds..."), std::string::npos);
  // The user and password of the broker URL must not reach the log along with the connection
  // error.
  EXPECT_EQ(process->standard_output().find("guest:guest"), std::string::npos);
  EXPECT_EQ(testing::http_request(port_, "GET", "/health").status, 200u);

  ASSERT_EQ(std::system((script + " start " + state.string() + " rabbitmq > /dev/null").c_str()), 0);
  // The service is between attempts at this point. The event waits in the queue until the next
  // one, and the 30 s below leave room for several pauses of 5 s.
  publish({deposit_event("0xlate", "User2")});
  EXPECT_TRUE(process->wait_for_output("Received generic otel event payload for: Deposit sighted", 30s));
  // The line comes before the insert.
  EXPECT_EQ(scratch_.count_once("events", 1, 5s), 1);
  process.reset();
  std::system((script + " stop " + state.string()).c_str());
  std::filesystem::remove_all(state);
}

/// Services of a test's own, which it may stop and start again.
class OwnServices {
 public:
  // Starts the services at once, so their settings can be read as soon as the object exists. The
  // tests declare it before the process, which is therefore destroyed first and never outlives its
  // store or broker.
  explicit OwnServices(const std::string& which)
      : state_(std::filesystem::temp_directory_path() / testing::unique_name("own")), which_(which) {
    start();
  }
  // Stops whatever runs under the state directory, without naming a service, and ignores the
  // result so that the directory is removed even if the services were already down.
  ~OwnServices() {
    std::system((script() + " stop " + state_.string()).c_str());
    std::filesystem::remove_all(state_);
  }
  // A restart uses the same state directory. The tests depend on the services coming back at the
  // same address, since the running process keeps the URL it was started with.
  void start() { EXPECT_EQ(std::system((script() + " start " + state_.string() + " " + which_ + " > /dev/null").c_str()), 0); }
  void stop() { EXPECT_EQ(std::system((script() + " stop " + state_.string() + " " + which_).c_str()), 0); }
  std::string setting(std::string_view name) const {
    return testing::setting_from_file((state_ / "services.env").string(), name);
  }

 private:
  static std::string script() { return std::string(TIDEWIRE_SOURCE_DIR) + "/scripts/services.sh"; }
  std::filesystem::path state_;
  std::string which_;
};

/// Reads all-events items until none comes for a while; returns their transaction hashes.
std::vector<std::string> received_tx_hashes(SseClient& events, std::chrono::milliseconds quiet) {
  std::vector<std::string> hashes;
  // The quiet time limits the gap between chunks, not the whole call: each chunk that arrives
  // starts it anew. Chunks without a hash, such as heartbeats, are skipped.
  while (auto chunk = events.next_chunk(quiet)) {
    const std::string marker = R"("externalChainTxHash":")";
    auto at = chunk->find(marker);
    if (at == std::string::npos) continue;
    // Moves past the marker to the value itself: from "externalChainTxHash":"0xa" the text up to
    // the next quote is 0xa.
    at += marker.size();
    hashes.push_back(chunk->substr(at, chunk->find('"', at) - at));
  }
  return hashes;
}

TEST_F(IngestionTest, AStoreOutageLosesNoEventAndDuplicatesNone) {
  OwnServices store("ferretdb");
  publish({});
  // The short server selection time makes an insert fail after about a second, so the error
  // awaited below appears well within its 15 s.
  auto process = start(environment(store.setting("TIDEWIRE_TEST_MONGODB_URL") + "?serverSelectionTimeoutMS=1000"));
  SseClient events(port_, "/events");
  ASSERT_EQ(events.next_chunk(), heartbeat);
  store.stop();
  publish({deposit_event("0xa", "U"), deposit_event("0xb", "U"), deposit_event("0xc", "U")});
  // The store comes back only after an insert has really failed, so the test covers the repeated
  // attempt and not just a slow one.
  EXPECT_TRUE(process->wait_for_output("ERROR tidewire::processors::amqp_consumer: Failed to persist event to MongoDB: ", 15s));
  store.start();
  std::vector<std::string> hashes;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (hashes.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    for (auto& h : received_tx_hashes(events, 1s)) hashes.push_back(h);
  }
  // One more pass after the third hash: an event sent twice would show up as a fourth entry and
  // break the comparison, which also fixes the order.
  for (auto& h : received_tx_hashes(events, 1s)) hashes.push_back(h);
  EXPECT_EQ(hashes, (std::vector<std::string>{"0xa", "0xb", "0xc"}));
  EXPECT_EQ(ready_messages(), 0);
}

TEST_F(IngestionTest, ABrokerRestartLosesNothingPublishedMeanwhile) {
  OwnServices broker("rabbitmq");
  amqp_url_ = broker.setting("TIDEWIRE_TEST_AMQP_URL");
  publish({});
  auto process = start(environment());
  SseClient events(port_, "/events");
  ASSERT_EQ(events.next_chunk(), heartbeat);
  publish({deposit_event("0x1", "U")});
  // Reading until the stream is quiet takes 0x1 out of the way, so the list gathered after the
  // restart holds only what came later, including 0x1 if it were wrongly sent again.
  EXPECT_EQ(received_tx_hashes(events, 2s), std::vector<std::string>{"0x1"});
  broker.stop();
  broker.start();
  publish({deposit_event("0x2", "U"), deposit_event("0x3", "U")});
  std::vector<std::string> hashes;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Empty results are expected at first, while the service waits to reconnect; the deadline bounds
  // the loop if the events never come.
  while (hashes.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    for (auto& h : received_tx_hashes(events, 1s)) hashes.push_back(h);
  }
  EXPECT_EQ(hashes, (std::vector<std::string>{"0x2", "0x3"}));
  // The broker closed the connection when it stopped: the stream's end was told.
  EXPECT_TRUE(process->wait_for_output("WARN tidewire::processors::amqp_consumer: AMQP consumer stream ended", 1s))
      << process->standard_output();
  // One warning for the broker's close, no error beside it.
  EXPECT_EQ(process->standard_output().find("Error consuming messages from queue"), std::string::npos)
      << process->standard_output();
}

}  // namespace
}  // namespace tidewire
