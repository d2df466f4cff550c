#include "fleet/broadcast_seal.hpp"

#include <gtest/gtest.h>

namespace tidewire::fleet {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(BroadcastSeal, OnlyAMessageSealedWithTheTokenOverItsTimeAndBodyIsABroadcast) {
  const std::string body = R"({"message":"hello"})";
  const Headers sealed = broadcast_headers("token", 1'700'000'000'123, body);
  ASSERT_EQ(sealed.size(), 2u);
  auto with = [&](std::size_t index, std::string value) {
    Headers changed = sealed;
    changed[index].second = std::move(value);
    return changed;
  };
  struct Case {
    const char* what;
    Headers headers;
    std::string body;
    std::optional<std::string> token;
    std::optional<std::int64_t> time;
  };
  const Case cases[] = {
      {"as sealed", sealed, body, "token", 1'700'000'000'123},
      {"headers among others", {{"x-tidewire-other", "1"}, sealed[1], sealed[0]}, body, "token", 1'700'000'000'123},
      {"another token", sealed, body, "other", std::nullopt},
      {"no token here", sealed, body, std::nullopt, std::nullopt},
      {"another body", sealed, R"({"message":"hellO"})", "token", std::nullopt},
      {"another time", with(0, "1700000000124"), body, "token", std::nullopt},
      {"a time that is no number", with(0, "17e11"), body, "token", std::nullopt},
      {"a seal cut short", with(1, sealed[1].second.substr(1)), body, "token", std::nullopt},
      {"a seal in capitals", with(1, "AB" + sealed[1].second.substr(2)), body, "token", std::nullopt},
      {"no seal", {sealed[0]}, body, "token", std::nullopt},
      {"no time", {sealed[1]}, body, "token", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sealed_broadcast_time(c.headers, c.body, c.token), c.time) << c.what;
  }
}

TEST(BroadcastSeal, IsTheHmacOfTheTimeAndTheBody) {
  // HMAC-SHA256("key", "1\n{}"), as Python's hmac module gives it.
  EXPECT_EQ(broadcast_seal("key", 1, "{}"), "26580996971a5c402bfec0b1f0122c5e4021123d46b5e5476ffac03d65e36ca8");
}

}  // namespace
}  // namespace tidewire::fleet
