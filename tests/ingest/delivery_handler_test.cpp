// The consumer's decisions for one delivery, with the store and the chain scripted: what
// is acknowledged, what is logged and what reaches each channel.

#include "ingest/delivery_handler.hpp"

#include <sstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "common/helpers/sha256_hex.hpp"
#include "common/log_targets.hpp"
#include "common/logging.hpp"
#include "support/event_bodies.hpp"

namespace tidewire {
namespace {

using namespace std::chrono_literals;

const std::string request_account = "11111111111111111111111111111112";

std::string intent_event() { return testing::intent_event("Req1", "s1"); }
std::string deposit_event() { return testing::deposit_event("0xabc", "User1"); }
std::string program_event(const std::string& instruction) { return testing::program_event(instruction, request_account); }

std::vector<std::uint8_t> deposit_account() {
  std::vector<std::uint8_t> account(504, 0);
  for (std::size_t i = 8; i < 40; ++i) account[i] = 0xff;  // the user
  account[72] = 42;                                         // the amount
  return account;
}

/// A consumer context whose store answers from a script and whose chain answers `account`.
class ConsumerHarness {
 public:
  ConsumerHarness() : context_(make_context()) {
    // Subscribed before anything is sent: a channel drops what nobody hears.
    all_ = os_event_tx_.subscribe(io_.get_executor());
    requests_ = notification_tx_.subscribe(io_.get_executor());
    deposits_ = deposit_tx_.subscribe(io_.get_executor());
    logging::install_logging(logging::LogFilter::parse("info"), false);
    logger_ = logging::logger_for(log_targets::amqp_consumer);
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }

  ConsumerContext make_context() {
    return ConsumerContext{
        std::make_shared<AppConfig>(), os_event_tx_, notification_tx_, deposit_tx_,
        [this](const MongodbOsEventPayload& document) {
          stored_ids_.push_back(document.event_message_id);
          if (outcomes_.empty()) return InsertOutcome{InsertStatus::stored, {}};
          InsertOutcome next = outcomes_.front();
          outcomes_.erase(outcomes_.begin());
          return next;
        },
        [this](const std::string& address) -> Result<std::vector<std::uint8_t>> {
          lookups_.push_back(address);
          return account_;
        },
        {},
        {},
        {},
        {},
        {}};
  }

  ~ConsumerHarness() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logging::install_logging(logging::LogFilter::parse(""), false);
  }

  /// Handles `body` as the message at `place` of a fleet's stream.
  bool handle_at(const std::string& body, const fleet::StreamPlace& place) {
    auto shutdown = std::make_shared<ShutdownChannel>();
    ShutdownChannel::Subscription receiver = ShutdownChannel::subscribe(shutdown);
    std::atomic<bool> stopping{false};
    RunControl control(receiver, stopping, nullptr);
    return handle_delivery(context_, body, control, StoreRetry{1ms, 1ms}, std::chrono::steady_clock::now(), &place);
  }

  bool handle(const std::string& body, bool stop_requested = false) {
    auto shutdown = std::make_shared<ShutdownChannel>();
    ShutdownChannel::Subscription receiver = ShutdownChannel::subscribe(shutdown);
    std::atomic<bool> stopping{stop_requested};
    RunControl control(receiver, stopping, nullptr);
    return handle_delivery(context_, body, control, StoreRetry{1ms, 1ms});
  }

  template <typename T>
  std::size_t count(std::unique_ptr<Receiver<T>>& receiver) {
    io_.restart();
    io_.poll();
    std::size_t n = 0;
    typename Receiver<T>::Item item;
    std::uint64_t missed = 0;
    while (receiver->try_receive(item, missed) == Receiver<T>::Status::item) ++n;
    return n;
  }

  std::vector<InsertOutcome> outcomes_;
  Result<std::vector<std::uint8_t>> account_ = deposit_account();
  std::vector<std::string> stored_ids_;
  std::vector<std::string> lookups_;
  std::ostringstream log_;
  boost::asio::io_context io_;
  Sender<OsEventItem> os_event_tx_{16};
  Sender<NotificationItem> notification_tx_{16};
  Sender<DepositItem> deposit_tx_{16};
  std::unique_ptr<Receiver<OsEventItem>> all_;
  std::unique_ptr<Receiver<NotificationItem>> requests_;
  std::unique_ptr<Receiver<DepositItem>> deposits_;
  ConsumerContext context_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST(HandleDelivery, EachClassAgainstEachStoreOutcome) {
  enum class Store { stored, duplicate, permanent, transient_then_stored, stop_during_retry };
  struct Case {
    const char* event_class;
    Store store;
    bool acknowledged;
    std::size_t all_events, requests, deposits, lookups;
    std::string logged;  // a line that must appear ("" for none beyond the first INFO)
  };
  const Case cases[] = {
      {"intent", Store::stored, true, 1, 1, 0, 0, ""},
      {"intent", Store::duplicate, true, 0, 0, 0, 0, "warning Duplicate intent engine event detected ("},
      {"intent", Store::permanent, true, 0, 0, 0, 0, "error Failed to persist intent engine event to MongoDB: refused"},
      {"intent", Store::transient_then_stored, true, 1, 1, 0, 0,
       "error Failed to persist intent engine event to MongoDB: unreachable"},
      {"intent", Store::stop_during_retry, false, 0, 0, 0, 0, ""},
      {"deposit", Store::stored, true, 1, 0, 1, 0, ""},
      {"deposit", Store::duplicate, true, 0, 0, 1, 0,
       "warning Duplicate event detected (0xabc1User10xm), skipping broadcast"},
      {"deposit", Store::permanent, true, 0, 0, 1, 0, "error Failed to persist event to MongoDB: refused"},
      {"deposit", Store::transient_then_stored, true, 1, 0, 1, 0, "error Failed to persist event to MongoDB: unreachable"},
      {"deposit", Store::stop_during_retry, false, 0, 0, 1, 0, ""},
      {"program", Store::stored, true, 1, 0, 1, 1, ""},
      {"program", Store::duplicate, true, 0, 0, 1, 1, "warning Duplicate event detected (ztx" + request_account + ")"},
      {"program", Store::permanent, true, 0, 0, 1, 1, "error Failed to persist event to MongoDB: refused"},
      {"program", Store::transient_then_stored, true, 1, 0, 1, 1, "error Failed to persist event to MongoDB: unreachable"},
      {"program", Store::stop_during_retry, false, 0, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.event_class) + " " + std::to_string(static_cast<int>(c.store)));
    ConsumerHarness h;
    switch (c.store) {
      case Store::stored: break;
      case Store::duplicate: h.outcomes_ = {{InsertStatus::duplicate, "exists"}}; break;
      case Store::permanent: h.outcomes_ = {{InsertStatus::permanent_failure, "refused"}}; break;
      case Store::transient_then_stored:
        h.outcomes_ = {{InsertStatus::transient_failure, "unreachable"}, {InsertStatus::stored, {}}};
        break;
      case Store::stop_during_retry: h.outcomes_ = {{InsertStatus::transient_failure, "unreachable"}}; break;
    }
    const std::string body = std::string(c.event_class) == "intent"    ? intent_event()
                             : std::string(c.event_class) == "deposit" ? deposit_event()
                                                                       : program_event(R"({"Bridge":{"Deposit":1}})");
    EXPECT_EQ(h.handle(body, c.store == Store::stop_during_retry), c.acknowledged);
    EXPECT_EQ(h.count(h.all_), c.all_events);
    EXPECT_EQ(h.count(h.requests_), c.requests);
    EXPECT_EQ(h.count(h.deposits_), c.deposits);
    EXPECT_EQ(h.lookups_.size(), c.lookups);
    const std::string log = h.log_.str();
    EXPECT_TRUE(log.starts_with("info Received generic otel event payload for: ")) << log;
    if (!c.logged.empty()) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    // A permanent failure is not tried again; a transient one until it succeeds.
    const std::size_t inserts = c.store == Store::transient_then_stored ? 2 : 1;
    EXPECT_EQ(h.stored_ids_.size(), inserts);
  }
}

TEST(HandleDelivery, ARefusedLoginIsRetriedAndReportedAtMostOnceAMinute) {
  ConsumerHarness h;
  h.outcomes_.assign(50, InsertOutcome{InsertStatus::login_failure, "Authentication failed."});
  h.outcomes_.push_back({InsertStatus::stored, {}});
  EXPECT_TRUE(h.handle(deposit_event()));
  EXPECT_EQ(h.stored_ids_.size(), 51u);
  EXPECT_EQ(h.count(h.all_), 1u);
  const std::string log = h.log_.str();
  const std::string line = "error Failed to persist event to MongoDB: Authentication failed. (the store refuses";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "reported more than once:\n" << log;
}

TEST(HandleDelivery, UnreadableProgramAttributesAreLoggedWholeUpTo4KiB) {
  struct Case {
    std::size_t padding;
    bool whole;
  };
  for (const Case c : {Case{100, true}, Case{20'000, false}}) {
    ConsumerHarness h;
    const std::string instruction = R"({"Elsewhere":")" + std::string(c.padding, 'p') + R"("})";
    EXPECT_TRUE(h.handle(program_event(instruction)));
    const std::string log = h.log_.str();
    const std::size_t at = log.find("error Failed to parse attributes field of zephyx program indexer event payload: "
                                    "Attribtues: [{");
    ASSERT_NE(at, std::string::npos) << log.substr(0, 300);
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_EQ(line.find(std::string(c.padding, 'p')) != std::string::npos, c.whole) << c.padding;
    EXPECT_EQ(line.find(" bytes in all)], due to: ") != std::string::npos, !c.whole) << line.substr(0, 200);
    EXPECT_LT(line.size(), 4096u + 300u);
  }
}

TEST(HandleDelivery, InAFleetTheRecordedPlaceTellsAnEventStoredFromThisMessageFromASecondDelivery) {
  // A deposit event read at offset 10 of epoch "e": what the last read of the records
  // showed, what the insert says, and the recorded place looked up after a duplicate.
  using Place = FleetRecords::Place;
  struct Case {
    const char* name;
    std::optional<Place> read_before;
    bool found_stored;  // the insert finds the event stored
    std::optional<Place> recorded;
    std::size_t inserts, all_events;
    bool duplicate_warned;
  };
  const Place here{"e", 10};
  const Case cases[] = {
      {"stored here", std::nullopt, false, std::nullopt, 1, 1, false},
      {"stored by another instance from this message", std::nullopt, true, here, 1, 1, false},
      {"published twice, stored from offset 3", std::nullopt, true, Place{"e", 3}, 1, 0, true},
      {"read before as stored from here: no insert", here, false, std::nullopt, 0, 1, false},
      {"read before as stored from offset 3", Place{"e", 3}, true, Place{"e", 3}, 1, 0, true},
      {"read before as stored at this offset of another epoch", Place{"f", 10}, true, Place{"f", 10}, 1,
       0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsumerHarness harness;
    if (c.found_stored) harness.outcomes_ = {InsertOutcome{InsertStatus::duplicate, "E11000"}};
    std::vector<FleetRecords::StoredAt> said;
    harness.context_.claims.say_stored = [&](FleetRecords::StoredAt at, bool) { said.push_back(std::move(at)); };
    harness.context_.claims.place_read = [&](const std::string&) { return c.read_before; };
    harness.context_.claims.stored_place = [&](const std::string&, const fleet::StreamPlace&)
        -> Result<std::optional<Place>> { return c.recorded; };
    harness.context_.claims.stored_place_of_event = [&](const std::string&) -> Result<std::optional<Place>> {
      return c.recorded;
    };
    EXPECT_TRUE(harness.handle_at(deposit_event(), fleet::StreamPlace{here.epoch, here.offset}));
    EXPECT_EQ(harness.stored_ids_.size(), c.inserts);
    EXPECT_EQ(harness.count(harness.all_), c.all_events);
    EXPECT_EQ(harness.count(harness.deposits_), 1u);  // the deposit goes out before the store is asked
    EXPECT_EQ(harness.log_.str().find("Duplicate event detected") != std::string::npos, c.duplicate_warned);
    // Only the insert that stored it says where from.
    EXPECT_EQ(said.size(), c.inserts == 1 && !c.found_stored ? 1u : 0u);
  }
}

TEST(HandleDelivery, EdgeCasesOfTheClasses) {
  {
    SCOPED_TRACE("an intent-engine event delivered twice is stored and sent twice");
    ConsumerHarness h;
    EXPECT_TRUE(h.handle(intent_event()));
    EXPECT_TRUE(h.handle(intent_event()));
    EXPECT_EQ(h.stored_ids_.size(), 2u);
    EXPECT_NE(h.stored_ids_[0], h.stored_ids_[1]);
    EXPECT_EQ(h.count(h.all_), 2u);
    EXPECT_EQ(h.count(h.requests_), 2u);
  }
  {
    SCOPED_TRACE("a deposit whose lookup fails still reaches all-events clients");
    ConsumerHarness h;
    h.account_ = Error{"Failed to get zephyx account data for: x due to: timed out"};
    EXPECT_TRUE(h.handle(program_event(R"({"Bridge":{"Deposit":1}})")));
    EXPECT_EQ(h.count(h.all_), 1u);
    EXPECT_EQ(h.count(h.deposits_), 0u);
    EXPECT_NE(h.log_.str().find("error Failed to get deposit request pda account data from rpc: Failed to get zephyx "
                                "account data for: x due to: timed out"),
              std::string::npos)
        << h.log_.str();
  }
  {
    SCOPED_TRACE("account data that is no deposit request account");
    ConsumerHarness h;
    h.account_ = std::vector<std::uint8_t>(10, 1);
    EXPECT_TRUE(h.handle(program_event(R"({"Bridge":{"Deposit":1}})")));
    EXPECT_EQ(h.count(h.deposits_), 0u);
    EXPECT_NE(h.log_.str().find("error Failed to deserialize this deposit request account data: " + request_account +
                                " due to: InvalidAccountData"),
              std::string::npos)
        << h.log_.str();
  }
  {
    SCOPED_TRACE("an instruction without a request account is stored under its transaction id alone");
    ConsumerHarness h;
    EXPECT_TRUE(h.handle(program_event(R"({"Bridge":"ResetChainConfig"})")));
    ASSERT_EQ(h.stored_ids_.size(), 1u);
    EXPECT_EQ(h.stored_ids_[0], sha256_hex("ztx"));
    EXPECT_EQ(h.count(h.all_), 1u);
    EXPECT_TRUE(h.lookups_.empty());
  }
  {
    SCOPED_TRACE("a minter instruction is logged as received and nothing else");
    ConsumerHarness h;
    EXPECT_TRUE(h.handle(program_event(R"({"Minter":"Mint"})")));
    EXPECT_TRUE(h.stored_ids_.empty());
    EXPECT_EQ(h.count(h.all_), 0u);
    EXPECT_EQ(h.log_.str(), "info Received generic otel event payload for: Deposit\n");
  }
}

}  // namespace
}  // namespace tidewire
