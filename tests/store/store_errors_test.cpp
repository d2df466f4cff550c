#include "store/store_errors.hpp"

#include <mongoc/mongoc.h>
#include <gtest/gtest.h>

namespace tidewire {
namespace {

TEST(StoreErrors, AnElectionOrAShutdownIsTriedAgainWhetherTheWriteOrOneDocumentReportsIt) {
  struct Case {
    std::int64_t code;
    InsertStatus status;
  };
  const Case cases[] = {
      {10107, InsertStatus::transient_failure},  // NotWritablePrimary
      {91, InsertStatus::transient_failure},     // ShutdownInProgress
      {189, InsertStatus::transient_failure},    // PrimarySteppedDown
      {11602, InsertStatus::transient_failure},  // InterruptedDueToReplStateChange
      {18, InsertStatus::login_failure},         // AuthenticationFailed
      {2, InsertStatus::permanent_failure},      // BadValue: the document stays refused
      {11000, InsertStatus::permanent_failure},  // a duplicate is told apart before this
      {0, InsertStatus::permanent_failure},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_of_server_code(c.code), c.status) << c.code;
    EXPECT_EQ(status_of_driver_error(MONGOC_ERROR_SERVER, static_cast<std::uint32_t>(c.code), false), c.status)
        << c.code;
  }
}

TEST(StoreErrors, DriverErrorsByDomain) {
  struct Case {
    std::uint32_t domain;
    std::uint32_t code;
    bool retryable_label;
    InsertStatus status;
  };
  const Case cases[] = {
      {MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, false, InsertStatus::transient_failure},
      {MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE, false, InsertStatus::transient_failure},
      {MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_AUTHENTICATE, false, InsertStatus::login_failure},
      {MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_TOO_BIG, false, InsertStatus::permanent_failure},
      {MONGOC_ERROR_COMMAND, 2, true, InsertStatus::transient_failure},
      {MONGOC_ERROR_COMMAND, 2, false, InsertStatus::permanent_failure},
      {MONGOC_ERROR_BSON, 1, false, InsertStatus::permanent_failure},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_of_driver_error(c.domain, c.code, c.retryable_label), c.status) << c.domain << "/" << c.code;
  }
}

}  // namespace
}  // namespace tidewire
