#include "common/helpers/redact.hpp"

#include <gtest/gtest.h>

namespace tidewire {
namespace {

TEST(RedactUrlCredentials, HidesUserInfoOfEveryUrl) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"amqp://guest:secret@127.0.0.1:5672/%2f", "amqp://***@127.0.0.1:5672/%2f"},
      {"mongodb+srv://u:p%40ss@cluster.example/db?w=1", "mongodb+srv://***@cluster.example/db?w=1"},
      {"failed 'mongodb://a:b@h1,h2/x' and amqps://c:d@h/v", "failed 'mongodb://***@h1,h2/x' and amqps://***@h/v"},
      {"mongodb://user:p@ss@host/", "mongodb://***@host/"},
      {"http://host/path?next=a@b", "http://host/path?next=a@b"},
      {"no url here", "no url here"},
      {"://user:pw@host", "://user:pw@host"},
      {"mongodb://host:27017", "mongodb://host:27017"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_url_credentials(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tidewire
