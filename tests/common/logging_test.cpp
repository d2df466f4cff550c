#include "common/logging.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace tidewire::logging {
namespace {

TEST(LogFilter, ChoosesTheMostSpecificDirective) {
  using L = spdlog::level::level_enum;
  struct Case {
    std::string directives;
    std::string target;
    L expected;
  };
  const Case cases[] = {
      {"", "tidewire::server", L::err},
      {"bogus", "tidewire::server", L::err},
      {"info", "tidewire::server", L::info},
      {"INFO", "mongoc::client", L::info},
      {"tidewire=info", "tidewire::server", L::info},
      {"tidewire=info", "mongoc::client", L::off},
      {"warn,tidewire=debug", "mongoc::client", L::warn},
      {"tidewire=info,tidewire::handlers=trace", "tidewire::handlers::broadcast_handler", L::trace},
      {"tidewire=info,tidewire::handlers=trace", "tidewire::server", L::info},
      {"tidewire::server=off, info", "tidewire::server", L::off},
      {"tidewire=loud,error", "tidewire::server", L::err},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogFilter::parse(c.directives).level_for(c.target), c.expected)
        << c.directives << " / " << c.target;
  }
}

TEST(LogFilter, ListsInvalidDirectives) {
  std::vector<std::string> invalid;
  LogFilter::parse("info,, =debug,a b=info,x=loud,tidewire=warn", &invalid);
  EXPECT_EQ(invalid, (std::vector<std::string>{"=debug", "a b=info", "x=loud"}));
}

spdlog::details::log_msg record(spdlog::level::level_enum level, std::string_view message) {
  spdlog::details::log_msg msg(spdlog::source_loc{}, "tidewire::server", level, message);
  msg.time = std::chrono::system_clock::time_point(std::chrono::microseconds(1765775520123456));
  return msg;
}

TEST(FormatRecord, WritesOneLineWithUtcMicrosecondsLevelAndTarget) {
  EXPECT_EQ(format_record(record(spdlog::level::info, "SSE Server running on PORT: 8080"), false),
            "2025-12-15T05:12:00.123456Z  INFO tidewire::server: SSE Server running on PORT: 8080\n");
  EXPECT_EQ(format_record(record(spdlog::level::err, "x"), false),
            "2025-12-15T05:12:00.123456Z ERROR tidewire::server: x\n");
  const std::string coloured = format_record(record(spdlog::level::warn, "w"), true);
  EXPECT_NE(coloured.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << coloured;
}

TEST(FormatRecord, OutsideTextCannotBreakOrForgeALine) {
  const std::string line = format_record(
      record(spdlog::level::warn, "name a\nb\r\x1b[31m\x7f ok é"), false);
  EXPECT_EQ(line, "2025-12-15T05:12:00.123456Z  WARN tidewire::server: name a\\nb\\r\\u{1b}[31m\\u{7f} ok é\n");
}

TEST(FormatRecord, CharactersThatActInsteadOfShowingAreEscaped) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"a\xC2\x85" "b", "a\\u{85}b"},                  // NEL, a C1 control
      {"\xC2\x9B" "31m", "\\u{9b}31m"},                // CSI
      {"x\xE2\x80\xA8y\xE2\x80\xA9z", "x\\u{2028}y\\u{2029}z"},
      {"user\xE2\x80\xAE" "gnp.exe", "user\\u{202e}gnp.exe"},  // right-to-left override
      {"\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9", "\\u{202a}\\u{2066}\\u{2069}"},
      // Shown as they are: ordinary text beyond ASCII, and what only looks close.
      {"\xC2\xA0\xC3\xA9\xE2\x80\xA6\xE2\x80\x8B", "\xC2\xA0\xC3\xA9\xE2\x80\xA6\xE2\x80\x8B"},
      {"\xC2", "\xC2"},
      {"\xE2\x80", "\xE2\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(one_line(c.text), c.shown) << c.text;
}

TEST(FormatRecord, JsonIsOneObjectPerLineWithEveryByteOfTheMessageKept) {
  EXPECT_EQ(format_record_json(record(spdlog::level::info, "SSE Server running on PORT: 8080")),
            R"({"timestamp":"2025-12-15T05:12:00.123456Z","level":"INFO","target":"tidewire::server",)"
            R"("message":"SSE Server running on PORT: 8080"})"
            "\n");
  // Line breaks, quotes and control characters are escaped; bytes that are not UTF-8
  // become U+FFFD, so that a shipper can always read the line.
  const std::string line = format_record_json(record(spdlog::level::warn, "a\nb \"q\" \x1b \xff é"));
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_NE(line.find(R"("message":"a\nb \"q\" \u001b � é")"), std::string::npos) << line;
}

}  // namespace
}  // namespace tidewire::logging
