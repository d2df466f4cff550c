#include "fleet/broadcast_seal.hpp"

#include <gtest/gtest.h>

namespace tidewire::fleet {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(BroadcastSeal, OnlyAMessageSealedWithTheTokenOverItsTimeAndBodyIsABroadcast) {
  const std::string body = R"({"message":"hello"})";
  const SealedBroadcast made{"0f6e1c2a-6b7d-4e8f-9a0b-1c2d3e4f5a6b", 1'700'000'000'123};
  const Headers sealed = broadcast_headers("token", made, body);
  ASSERT_EQ(sealed.size(), 3u);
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
    std::optional<SealedBroadcast> found;
  };
  const Case cases[] = {
      {"as sealed", sealed, body, "token", made},
      {"headers among others", {{"x-tidewire-other", "1"}, sealed[2], sealed[1], sealed[0]}, body, "token", made},
      {"another token", sealed, body, "other", std::nullopt},
      {"no token here", sealed, body, std::nullopt, std::nullopt},
      {"another body", sealed, R"({"message":"hellO"})", "token", std::nullopt},
      {"another id", with(0, "0f6e1c2a-6b7d-4e8f-9a0b-1c2d3e4f5a6c"), body, "token", std::nullopt},
      {"an id of other characters", with(0, "id with spaces"), body, "token", std::nullopt},
      {"another time", with(1, "1700000000124"), body, "token", std::nullopt},
      {"a time that is no number", with(1, "17e11"), body, "token", std::nullopt},
      {"a seal cut short", with(2, sealed[2].second.substr(1)), body, "token", std::nullopt},
      {"a seal in capitals", with(2, "AB" + sealed[2].second.substr(2)), body, "token", std::nullopt},
      {"no seal", {sealed[0], sealed[1]}, body, "token", std::nullopt},
      {"no time", {sealed[0], sealed[2]}, body, "token", std::nullopt},
      {"no id", {sealed[1], sealed[2]}, body, "token", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sealed_broadcast(c.headers, c.body, c.token), c.found) << c.what;
  }
}

TEST(BroadcastSeal, IsTheHmacOfTheTimeAndTheBody) {
  // HMAC-SHA256("key", "b1\n1\n{}"), as Python's hmac module gives it.
  EXPECT_EQ(broadcast_seal("key", SealedBroadcast{"b1", 1}, "{}"), "769c67509a7fc01d042b346a61f6bbb1538488fb9b11bd79342d2ebd11018baf");
}

}  // namespace
}  // namespace tidewire::fleet
