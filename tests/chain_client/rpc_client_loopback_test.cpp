#include "ingest/zephyx_rpc_client.hpp"

#include <chrono>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <zstd.h>

#include "chain_client/base64.hpp"
#include "common/logging.hpp"
#include "support/scripted_rpc_node.hpp"

namespace tidewire {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedAnswer;

const std::string address = "JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG";
const std::string owner = "11111111111111111111111111111112";

std::string account_result(const std::string& data_json) {
  return R"({"context":{"slot":341197053,"apiVersion":"2.1.6"},"value":{"lamports":1000,"data":)" +
         data_json + R"(,"owner":")" + owner +
         R"(","executable":false,"rentEpoch":18446744073709551615,"space":4}})";
}

class RpcClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<ZephyxRpcClient> client(std::chrono::milliseconds timeout = 5s) {
    chain::HttpSenderSettings settings;
    settings.timeout = timeout;
    settings.wait = [this](std::chrono::milliseconds wait) { waits_.push_back(wait); };
    return ZephyxRpcClient::create(node_.url(), std::move(settings)).value();
  }

  std::string fetch_error() {
    auto data = fetch_account_data(*client(), address);
    EXPECT_FALSE(data);
    return data ? "" : data.error().message;
  }

  testing::ScriptedRpcNode node_;
  std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(RpcClientTest, SendsTheExactRequestWithIdsFromZero) {
  auto rpc = client();
  node_.push_result(account_result(R"(["AQID","base64"])"), 0);
  node_.push_result(account_result(R"(["AQID","base64"])"), 1);
  ASSERT_TRUE(fetch_account_data(*rpc, address));
  ASSERT_TRUE(fetch_account_data(*rpc, address));
  auto requests = node_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (int id = 0; id < 2; ++id) {
    EXPECT_EQ(requests[id].method, "POST");
    EXPECT_EQ(requests[id].body,
              R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                  R"(,"method":"getAccountInfo","params":[")" + address +
                  R"(",{"encoding":"base64","dataSlice":null,"commitment":"confirmed","minContextSlot":null}]})");
    EXPECT_EQ(requests[id].headers["content-type"], "application/json");
    EXPECT_EQ(requests[id].headers["solana-client"], "tidewire-cpp/2.1.6");
  }
}

TEST_F(RpcClientTest, DecodesTheDataShapesAndEncodings) {
  const std::vector<std::uint8_t> plain{1, 2, 3, 0, 255};
  std::vector<std::uint8_t> frame(ZSTD_compressBound(plain.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), plain.data(), plain.size(), 3));
  const std::string zstd_data = R"([")" + chain::encode_base64(frame) + R"(","base64+zstd"])";
  struct Case {
    std::string data;
    bool has_bytes;
  };
  const Case cases[] = {
      {R"(["AQIDAP8=","base64"])", true},
      {zstd_data, true},
      {R"(["7bWpEA","base58"])", true},
      {R"("7bWpEA")", true},
      {R"(["AQIDAP8=","binary"])", false},
      {R"(["AQIDAP8=","jsonParsed"])", false},
      {R"({"program":"spl-token","parsed":{"x":1},"space":5})", false},
      {R"(["not base64!","base64"])", false},
      {R"(["AQIDAP8=","base64+zstd"])", false},  // not a zstd frame
  };
  for (const Case& c : cases) {
    node_.push_result(account_result(c.data));
    auto data = fetch_account_data(*client(), address);
    if (c.has_bytes) {
      ASSERT_TRUE(data) << c.data << " -> " << data.error().message;
      EXPECT_EQ(*data, plain) << c.data;
    } else {
      ASSERT_FALSE(data) << c.data;
      EXPECT_EQ(data.error().message, "RPC responded with null for account: " + address) << c.data;
    }
  }
}

TEST_F(RpcClientTest, WaitsAfterRateLimitingAsTheNodeAsks) {
  struct Case {
    std::optional<std::string> retry_after;
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {
      {std::nullopt, 500ms}, {"3", 3000ms},  {"+7", 7000ms}, {"0", 0ms},
      {"119", 119'000ms},    {"120", 500ms}, {"Wed, 21 Oct 2026 07:28:00 GMT", 500ms},
      {"-1", 500ms},         {"1.5", 500ms}, {"", 500ms},
  };
  for (const Case& c : cases) {
    waits_.clear();
    ScriptedAnswer limited{429, "slow down", {}, {}};
    if (c.retry_after) limited.headers.emplace_back("Retry-After", *c.retry_after);
    node_.push(limited);
    node_.push_result(account_result(R"(["AQID","base64"])"));
    auto data = fetch_account_data(*client(), address);
    ASSERT_TRUE(data) << data.error().message;
    EXPECT_EQ(waits_, std::vector<std::chrono::milliseconds>{c.wait})
        << (c.retry_after ? *c.retry_after : "none");
  }
  // Every retry sends the same text, with the same id.
  auto requests = node_.requests();
  EXPECT_EQ(requests[0].body, requests[1].body);
}

TEST_F(RpcClientTest, GivesUpAfterFiveRetries) {
  for (int i = 0; i < 6; ++i) node_.push(ScriptedAnswer{429, "", {{"Retry-After", "2"}}, {}});
  node_.push_result(account_result(R"(["AQID","base64"])"));
  const std::string error = fetch_error();
  EXPECT_EQ(waits_.size(), 5u);
  EXPECT_EQ(node_.requests().size(), 6u);
  EXPECT_EQ(error, "Failed to get zephyx account data for: " + address +
                       " due to: HTTP status client error (429 Too Many Requests) for url (http://127.0.0.1:" +
                       std::to_string(node_.port()) + ")");
}

TEST_F(RpcClientTest, ReportsEachKindOfFailureWithItsText) {
  const std::string prefix = "Failed to get zephyx account data for: " + address + " due to: ";
  struct Case {
    ScriptedAnswer answer;
    std::string expected;
  };
  const Case cases[] = {
      {{200, R"({"jsonrpc":"2.0","result":null,"id":0})", {}, {}},
       prefix + "AccountNotFound: pubkey=" + address},
      {{200, R"({"jsonrpc":"2.0","id":0})", {}, {}}, prefix + "AccountNotFound: pubkey=" + address},
      {{200, R"({"jsonrpc":"2.0","result":{"context":{"slot":1},"value":null},"id":0})", {}, {}},
       "RPC responded with null for account: " + address},
      {{200, R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid param: WrongSize"},"id":0})", {}, {}},
       prefix + "RPC response error -32602: Invalid param: WrongSize; "},
      {{200, R"({"jsonrpc":"2.0","error":{"code":"x","message":"m"},"id":0})", {}, {}},
       prefix + R"(RPC request error: Failed to deserialize RPC error response: {"code":"x","message":"m"} [invalid type: string "x", expected i64 at /code])"},
      {{200, "<html>busy</html>", {}, {}}, prefix + "error decoding response body: "},
      {{200, R"({"jsonrpc":"2.0","result":{"value":null},"id":0})", {}, {}},
       prefix + "missing field `context`"},
      {{503, "down", {}, {}}, prefix + "HTTP status server error (503 Service Unavailable) for url ("},
      {{404, "", {}, {}}, prefix + "HTTP status client error (404 Not Found) for url ("},
  };
  for (const Case& c : cases) {
    node_.push(c.answer);
    const std::string error = fetch_error();
    EXPECT_EQ(error.substr(0, c.expected.size()), c.expected) << c.answer.body;
  }
}

TEST_F(RpcClientTest, AnInvalidOwnerMeansNoAccount) {
  std::string result = account_result(R"(["AQID","base64"])");
  result.replace(result.find(owner), owner.size(), "not-an-address");
  node_.push_result(result);
  EXPECT_EQ(fetch_error(), "RPC responded with null for account: " + address);
}

TEST_F(RpcClientTest, AnAnswerRecordSentAsAnArrayIsReadWithTraceLoggingOn) {
  // The record reader takes a record as an array of its fields; the trace line must too.
  logging::install_logging(logging::LogFilter::parse("tidewire::chain_client=trace"), false);
  const std::string object = account_result(R"(["AQID","base64"])");
  const auto parsed = boost::json::parse(object);
  boost::json::array as_array{parsed.at("context"), parsed.at("value")};
  node_.push_result(boost::json::serialize(as_array));
  auto data = fetch_account_data(*client(), address);
  logging::install_logging(logging::LogFilter::parse(""), false);
  ASSERT_TRUE(data) << data.error().message;
  EXPECT_EQ(*data, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(RpcClientTest, TimesOut) {
  node_.push(ScriptedAnswer{200, R"({"jsonrpc":"2.0","result":null,"id":0})", {}, 3s});
  auto rpc = client(200ms);
  const auto started = std::chrono::steady_clock::now();
  auto data = fetch_account_data(*rpc, address);
  ASSERT_FALSE(data);
  EXPECT_NE(data.error().message.find("operation timed out"), std::string::npos) << data.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(RpcClientTest, InvalidAddressesAndUnreachableNodesAreErrors) {
  auto bad = fetch_account_data(*client(), "not\nan address");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.find('\n'), std::string::npos);
  EXPECT_TRUE(node_.requests().empty());

  // Keys in the user-info, the path or the query never show: only the node's origin does.
  for (const char* url : {"http://user:secret@127.0.0.1:1/", "http://127.0.0.1:1/v2/secret",
                          "http://127.0.0.1:1/?api-key=secret", "http://us:se/cr?e#t@127.0.0.1:1/secret"}) {
    auto unreachable = ZephyxRpcClient::create(url).value();
    auto data = fetch_account_data(*unreachable, address);
    ASSERT_FALSE(data);
    EXPECT_NE(data.error().message.find("error sending request for url (http://127.0.0.1:1): "),
              std::string::npos) << data.error().message;
    for (const char* secret : {"secret", "se/cr", "cr?e"}) {
      EXPECT_EQ(data.error().message.find(secret), std::string::npos) << data.error().message;
    }
  }

  auto malformed = ZephyxRpcClient::create("not a url").value();
  EXPECT_FALSE(fetch_account_data(*malformed, address));
}

}  // namespace
}  // namespace tidewire
