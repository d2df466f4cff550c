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
      // A password may hold '/', '?' or '#' unescaped: the user-info runs to the URL's last '@',
      // so an '@' in a path or query hides a little more than needed, never less.
      {"amqp://u:pa/ss@h/", "amqp://***@h/"},
      {"amqp://u:p?w#d@h/v and more", "amqp://***@h/v and more"},
      {"http://host/path?next=a@b", "http://***@b"},
      {"no url here", "no url here"},
      {"://user:pw@host", "://user:pw@host"},
      {"mongodb://host:27017", "mongodb://host:27017"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_url_credentials(c.text), c.expected) << c.text;
}

TEST(UrlOrigin, ShowsSchemeHostAndPortOnly) {
  struct Case {
    std::string url;
    std::string origin;
  };
  const Case cases[] = {
      {"https://node.example/v2/abcdef", "https://node.example"},
      {"https://node.example:8899/?api-key=abc", "https://node.example:8899"},
      {"http://u:p/w@[::1]:8899/x#frag", "http://[::1]:8899"},
      {"http://127.0.0.1:1", "http://127.0.0.1:1"},
      {"not a url", "<url>"},
      {"://host/key", "<url>"},
  };
  for (const Case& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

}  // namespace
}  // namespace tidewire
