#include "store/mongodb_client.hpp"

#include <gtest/gtest.h>

namespace tidewire {
namespace {

TEST(ParseMongodbUrl, ForcesTheApplicationName) {
  for (std::string url : {"mongodb://127.0.0.1:27017/", "mongodb://u:p@h1,h2/db?appname=other&w=1"}) {
    auto uri = parse_mongodb_url(url);
    ASSERT_TRUE(uri) << url << " -> " << uri.error().message;
    EXPECT_STREQ(mongoc_uri_get_appname(uri->get()), "tidewire") << url;
  }
}

TEST(ParseMongodbUrl, ReportsMalformedUrlsWithoutEchoingThem) {
  auto uri = parse_mongodb_url("mongodb://user:secret@");
  ASSERT_FALSE(uri);
  EXPECT_EQ(uri.error().message.find("secret"), std::string::npos) << uri.error().message;
}

}  // namespace
}  // namespace tidewire
