#include "store/driver_log.hpp"

#include <gtest/gtest.h>

namespace tidewire {
namespace {

TEST(DriverLog, RecordsKeepTheDriversLevelButAnUnknownEndSessionsIsDetail) {
  struct Case {
    mongoc_log_level_t level;
    std::string_view message;
    spdlog::level::level_enum expected;
  };
  const Case cases[] = {
      // What the development store answers at the driver's cleanup.
      {MONGOC_LOG_LEVEL_WARNING, R"(Couldn't send "endSessions": no such command: 'endSessions')", spdlog::level::debug},
      // A server that knows the command but could not take it: still a warning.
      {MONGOC_LOG_LEVEL_WARNING, R"(Couldn't send "endSessions": socket error or timeout)", spdlog::level::warn},
      {MONGOC_LOG_LEVEL_WARNING, "no such command: 'hello'", spdlog::level::warn},
      {MONGOC_LOG_LEVEL_WARNING, "Falling back to malloc for counters.", spdlog::level::warn},
      {MONGOC_LOG_LEVEL_ERROR, R"(Couldn't send "endSessions": no such command: 'endSessions')", spdlog::level::err},
      {MONGOC_LOG_LEVEL_CRITICAL, "out of memory", spdlog::level::err},
      {MONGOC_LOG_LEVEL_MESSAGE, "message", spdlog::level::info},
      {MONGOC_LOG_LEVEL_INFO, "info", spdlog::level::info},
      {MONGOC_LOG_LEVEL_DEBUG, "debug", spdlog::level::debug},
      {MONGOC_LOG_LEVEL_TRACE, "trace", spdlog::level::debug},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(driver_record_level(c.level, c.message), c.expected) << c.message;
  }
}

}  // namespace
}  // namespace tidewire
