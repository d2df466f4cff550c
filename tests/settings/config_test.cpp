#include "settings/config.hpp"

#include <map>

#include <gtest/gtest.h>

#include "service/open_files.hpp"

namespace tidewire {
namespace {

TEST(ClaimMarkerAddress, IsOptionalButMustBeAnAddressWhenGiven) {
  EXPECT_EQ(load_claim_marker_address(nullptr).value(), "");
  EXPECT_EQ(load_claim_marker_address("").value(), "");
  EXPECT_EQ(load_claim_marker_address("11111111111111111111111111111112").value(),
            "11111111111111111111111111111112");
  for (const char* bad : {"abc", "0000", "11111111111111111111111111111112 "}) {
    auto marker = load_claim_marker_address(bad);
    ASSERT_FALSE(marker) << bad;
    EXPECT_NE(marker.error().message.find("CLAIM_MARKER_ADDRESS"), std::string::npos);
  }
}

}  // namespace
}  // namespace tidewire

namespace tidewire {
namespace {

using Environment = std::map<std::string, std::string>;

ConfigOutcome parse(const std::vector<std::string>& args, const Environment& env) {
  return parse_app_config(args, [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
}

const Environment full_environment{
    {"PORT", "8080"},
    {"CHECKPOINT_EVENTS_AMQP_URL", "amqp://guest:guest@127.0.0.1:5672/%2f"},
    {"CHECKPOINT_EVENTS_EXCHANGE", "checkpoints"},
    {"SSE_NOTIFICATIONS_QUEUE", "sse"},
    {"ZEPHYX_RPC_URL", "http://127.0.0.1:8899"},
    {"MONGODB_URL", "mongodb://127.0.0.1/"},
    {"MONGODB_DATABASE", "db"},
    {"MONGODB_COLLECTION", "events"},
};

/// A comma-separated list setting, case by case: the entries it gives, or a usage error
/// (status 2) naming the setting.
struct ListCase {
  std::optional<std::string> value;  // none: unset
  std::vector<std::string> entries;
  bool refused;
};

void expect_list_setting(const char* variable, std::vector<std::string> AppConfig::*field,
                         std::initializer_list<ListCase> cases) {
  for (const ListCase& c : cases) {
    Environment environment = full_environment;
    if (c.value) environment[variable] = *c.value;
    auto outcome = parse({}, environment);
    if (c.refused) {
      EXPECT_EQ(outcome.exit_status, 2) << *c.value;
      EXPECT_NE(outcome.standard_error.find(variable), std::string::npos) << outcome.standard_error;
      continue;
    }
    ASSERT_TRUE(outcome.config) << c.value.value_or("unset") << outcome.standard_error;
    EXPECT_EQ((*outcome.config).*field, c.entries) << c.value.value_or("unset");
  }
}

TEST(AppConfig, TakesEverySettingFromTheEnvironment) {
  auto outcome = parse({}, full_environment);
  ASSERT_TRUE(outcome.config) << outcome.standard_error;
  const AppConfig& c = *outcome.config;
  EXPECT_EQ(c.port, 8080);
  EXPECT_EQ(c.checkpoint_events_amqp_url, "amqp://guest:guest@127.0.0.1:5672/%2f");
  EXPECT_EQ(c.checkpoint_events_exchange, "checkpoints");
  EXPECT_EQ(c.sse_notifications_queue, "sse");
  EXPECT_EQ(c.zephyx_rpc_url, "http://127.0.0.1:8899");
  EXPECT_EQ(c.mongodb_url, "mongodb://127.0.0.1/");
  EXPECT_EQ(c.mongodb_database, "db");
  EXPECT_EQ(c.mongodb_collection, "events");
  EXPECT_FALSE(c.broadcast_token);
  EXPECT_EQ(c.claim_marker_address, "");
}

TEST(AppConfig, CommandLineWinsAndDefaultsFillTheLastTwo) {
  Environment env = full_environment;
  env.erase("MONGODB_DATABASE");
  env.erase("MONGODB_COLLECTION");
  env["BROADCAST_TOKEN"] = "secret-token";
  auto outcome = parse({"9000", "amqp://other", "ex"}, env);
  ASSERT_TRUE(outcome.config) << outcome.standard_error;
  EXPECT_EQ(outcome.config->port, 9000);
  EXPECT_EQ(outcome.config->checkpoint_events_amqp_url, "amqp://other");
  EXPECT_EQ(outcome.config->checkpoint_events_exchange, "ex");
  EXPECT_EQ(outcome.config->sse_notifications_queue, "sse");
  EXPECT_EQ(outcome.config->mongodb_database, "sse_notifications");
  EXPECT_EQ(outcome.config->mongodb_collection, "os_events");
  EXPECT_EQ(outcome.config->broadcast_token, "secret-token");

  auto all_positional = parse({"1", "a", "b", "c", "d", "e", "f", "g"}, {});
  ASSERT_TRUE(all_positional.config) << all_positional.standard_error;
  EXPECT_EQ(all_positional.config->mongodb_collection, "g");
}

TEST(AppConfig, PortsFromZeroTo65535) {
  struct Case {
    std::string port;
    std::optional<std::uint16_t> expected;
  };
  const Case cases[] = {{"0", 0},          {"65535", 65535},   {"+80", 80},
                        {"65536", std::nullopt}, {"abc", std::nullopt}, {"-1", std::nullopt},
                        {"", std::nullopt},  {" 80", std::nullopt}, {"80.0", std::nullopt}};
  for (const Case& c : cases) {
    Environment env = full_environment;
    env["PORT"] = c.port;
    auto outcome = parse({}, env);
    if (c.expected) {
      ASSERT_TRUE(outcome.config) << c.port;
      EXPECT_EQ(outcome.config->port, *c.expected);
    } else {
      EXPECT_FALSE(outcome.config) << c.port;
      EXPECT_EQ(outcome.exit_status, 2) << c.port;
      EXPECT_NE(outcome.standard_error.find("<PORT>"), std::string::npos) << outcome.standard_error;
    }
  }
}

TEST(AppConfig, UsageErrorsAndHelp) {
  auto missing = parse({}, {{"PORT", "1"}, {"MONGODB_URL", "m"}});
  EXPECT_EQ(missing.exit_status, 2);
  for (const char* name : {"<CHECKPOINT_EVENTS_AMQP_URL>", "<CHECKPOINT_EVENTS_EXCHANGE>",
                           "<SSE_NOTIFICATIONS_QUEUE>", "<ZEPHYX_RPC_URL>"}) {
    EXPECT_NE(missing.standard_error.find(name), std::string::npos) << missing.standard_error;
  }
  EXPECT_EQ(missing.standard_error.find("<MONGODB_URL>"), std::string::npos);
  EXPECT_NE(missing.standard_error.find("Usage:"), std::string::npos);

  auto too_many = parse({"1", "a", "b", "c", "d", "e", "f", "g", "h"}, {});
  EXPECT_EQ(too_many.exit_status, 2);
  EXPECT_FALSE(too_many.config);

  Environment bad_utf8 = full_environment;
  bad_utf8["SSE_NOTIFICATIONS_QUEUE"] = "\xff";
  EXPECT_EQ(parse({}, bad_utf8).exit_status, 2);

  Environment bad_marker = full_environment;
  bad_marker["CLAIM_MARKER_ADDRESS"] = "not-base58!";
  auto marker = parse({}, bad_marker);
  EXPECT_EQ(marker.exit_status, 2);
  EXPECT_NE(marker.standard_error.find("CLAIM_MARKER_ADDRESS"), std::string::npos);

  for (const char* flag : {"-h", "--help"}) {
    auto help = parse({flag}, {});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_FALSE(help.config);
    EXPECT_TRUE(help.standard_error.empty());
    for (const char* name : {"PORT", "MONGODB_COLLECTION", "sse_notifications", "required"}) {
      EXPECT_NE(help.standard_output.find(name), std::string::npos) << help.standard_output;
    }
  }
}

TEST(AppConfig, CountSettingsArePositiveWholeNumbersOrUnset) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::size_t> cap;  // nothing: a usage error
    bool refused;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false}, {"", std::nullopt, false}, {"19000", 19000, false},
      {"0", std::nullopt, true},           {"-5", std::nullopt, true}, {"12k", std::nullopt, true},
      {" 12", std::nullopt, true},         {"99999999999", std::nullopt, true},
  };
  for (const Case& c : cases) {
    Environment environment = full_environment;
    if (c.value) environment["TIDEWIRE_MAX_CONNECTIONS"] = *c.value;
    auto outcome = parse({}, environment);
    if (c.refused) {
      EXPECT_EQ(outcome.exit_status, 2) << *c.value;
      EXPECT_NE(outcome.standard_error.find("TIDEWIRE_MAX_CONNECTIONS"), std::string::npos) << outcome.standard_error;
    } else {
      ASSERT_TRUE(outcome.config) << c.value.value_or("unset");
      EXPECT_EQ(outcome.config->max_connections, c.cap);
    }
  }
  // The channels' byte budgets are count settings too.
  Environment budgets = full_environment;
  budgets["TIDEWIRE_ALL_EVENTS_CHANNEL_BYTES"] = "1073741824";
  budgets["TIDEWIRE_REQUEST_CHANNEL_BYTES"] = "1048576";
  auto with_budgets = parse({}, budgets);
  ASSERT_TRUE(with_budgets.config);
  EXPECT_EQ(with_budgets.config->all_events_channel_bytes, std::size_t{1} << 30);
  EXPECT_EQ(with_budgets.config->request_channel_bytes, std::size_t{1} << 20);
  EXPECT_EQ(with_budgets.config->deposit_channel_bytes, std::nullopt);
  budgets["TIDEWIRE_DEPOSIT_CHANNEL_BYTES"] = "16MiB";
  auto refused = parse({}, budgets);
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_NE(refused.standard_error.find("TIDEWIRE_DEPOSIT_CHANNEL_BYTES"), std::string::npos);
  // Unset, the cap leaves a reserve of descriptors for the service's own connections.
  EXPECT_EQ(default_max_connections(20000), 20000u - reserved_descriptors);
  EXPECT_EQ(default_max_connections(300), 150u);
}

TEST(AppConfig, TheAdminListenerTakesAnIpAddressAndAPort) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> host;  // nothing: off, or a usage error when `refused`
    std::uint16_t port;
    bool refused;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0, false},  {"", std::nullopt, 0, false},
      {"127.0.0.1:9464", "127.0.0.1", 9464, false}, {"0.0.0.0:0", "0.0.0.0", 0, false},
      {"[::1]:9464", "::1", 9464, false},      {"::1:9464", std::nullopt, 0, true},
      {"localhost:9464", std::nullopt, 0, true}, {"127.0.0.1", std::nullopt, 0, true},
      {"127.0.0.1:", std::nullopt, 0, true},   {"127.0.0.1:65536", std::nullopt, 0, true},
      {"127.0.0.1:94x", std::nullopt, 0, true}, {"[::1]9464", std::nullopt, 0, true},
  };
  for (const Case& c : cases) {
    Environment environment = full_environment;
    if (c.value) environment["TIDEWIRE_ADMIN_LISTEN"] = *c.value;
    auto outcome = parse({}, environment);
    if (c.refused) {
      EXPECT_EQ(outcome.exit_status, 2) << *c.value;
      EXPECT_NE(outcome.standard_error.find("TIDEWIRE_ADMIN_LISTEN"), std::string::npos) << outcome.standard_error;
      continue;
    }
    ASSERT_TRUE(outcome.config) << c.value.value_or("unset") << outcome.standard_error;
    ASSERT_EQ(outcome.config->admin_listen.has_value(), c.host.has_value()) << c.value.value_or("unset");
    if (c.host) {
      EXPECT_EQ(outcome.config->admin_listen->host, *c.host);
      EXPECT_EQ(outcome.config->admin_listen->port, c.port);
    }
  }
}

TEST(AppConfig, TheAdminHostsAreHostNamesInLowerCase) {
  expect_list_setting("TIDEWIRE_ADMIN_HOSTS", &AppConfig::admin_hosts,
                      {
                          {std::nullopt, {}, false},
                          {"", {}, false},
                          {"prometheus.internal", {"prometheus.internal"}, false},
                          {"Tidewire-1, prometheus.internal", {"tidewire-1", "prometheus.internal"}, false},
                          {"a,,b", {}, true},
                          {"a,", {}, true},
                          {"evil.example/x", {}, true},
                          {"-a", {}, true},
                          {"a b", {}, true},
                          {"xn--caf-dma.example", {"xn--caf-dma.example"}, false},
                      });
}

TEST(AppConfig, TheAllowedOriginsAreExactOriginsInLowerCase) {
  expect_list_setting("TIDEWIRE_ALLOWED_ORIGINS", &AppConfig::allowed_origins,
                      {
                          {std::nullopt, {}, false},
                          {"", {}, false},
                          {"https://app.example.com", {"https://app.example.com"}, false},
                          {"http://127.0.0.1:3000, https://app.example.com",
                           {"http://127.0.0.1:3000", "https://app.example.com"},
                           false},
                          {"http://[::1]:8080", {"http://[::1]:8080"}, false},
                          {"https://App.example.com", {}, true},  // a browser sends the host in lower case
                          {"HTTPS://app.example.com", {}, true},
                          {"https://app.example.com/", {}, true},
                          {"https://app.example.com/path", {}, true},
                          {"app.example.com", {}, true},
                          {"ftp://app.example.com", {}, true},
                          {"https://", {}, true},
                          {"https://app.example.com:", {}, true},
                          {"https://app.example.com:0", {}, true},
                          {"https://app.example.com:65536", {}, true},
                          {"https://app.example.com:080", {}, true},
                          {"https://app.example.com:+80", {}, true},
                          {"https://[::1", {}, true},
                          {"https://[1.2.3.4]", {}, true},
                          {"https://a,,https://b", {}, true},
                          {"*", {}, true},
                          {"null", {}, true},
                      });
}


TEST(AppConfig, ResumeRetentionIsWholeSecondsFromAMinuteOn) {
  struct Case {
    std::optional<std::string> value;  // none: unset
    std::optional<std::size_t> seconds;
    bool refused;
  };
  for (const Case& c : std::initializer_list<Case>{{std::nullopt, std::nullopt, false},
                                                   {"", std::nullopt, false},
                                                   {"60", 60, false},
                                                   {"86400", 86400, false},
                                                   {"59", std::nullopt, true},
                                                   {"0", std::nullopt, true},
                                                   {"-60", std::nullopt, true},
                                                   {"90s", std::nullopt, true},
                                                   {" 60", std::nullopt, true},
                                                   {"1e3", std::nullopt, true},
                                                   {"99999999999999999999", std::nullopt, true}}) {
    Environment environment = full_environment;
    environment["TIDEWIRE_EVENT_STREAM"] = "events";  // without one, any retention is refused
    if (c.value) environment["TIDEWIRE_RESUME_RETENTION_SECONDS"] = *c.value;
    auto outcome = parse({}, environment);
    if (c.refused) {
      EXPECT_EQ(outcome.exit_status, 2) << *c.value;
      EXPECT_NE(outcome.standard_error.find("TIDEWIRE_RESUME_RETENTION_SECONDS"), std::string::npos)
          << outcome.standard_error;
      continue;
    }
    ASSERT_TRUE(outcome.config) << c.value.value_or("unset") << outcome.standard_error;
    EXPECT_EQ(outcome.config->resume_retention_seconds, c.seconds) << c.value.value_or("unset");
  }
}

TEST(AppConfig, TheEventStreamIsAQueueName) {
  struct Case {
    std::optional<std::string> stream;  // none: unset
    std::optional<std::string> max_mib;
    std::optional<std::string> retention;
    std::optional<std::string> taken;  // the stream as configured; none: unset or refused
    std::size_t mib;
    bool refused;
  };
  const std::string longest(255, 'q');
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, std::nullopt, std::nullopt, std::nullopt, default_event_stream_max_mib, false},
           {"", std::nullopt, std::nullopt, std::nullopt, default_event_stream_max_mib, false},
           {"events.stream", std::nullopt, std::nullopt, "events.stream", default_event_stream_max_mib, false},
           {longest, "512", std::nullopt, longest, 512, false},
           {longest + "q", std::nullopt, std::nullopt, std::nullopt, 0, true},
           {"amq.events", std::nullopt, std::nullopt, std::nullopt, 0, true},
           {"two words", std::nullopt, std::nullopt, std::nullopt, 0, true},
           {"line\nbreak", std::nullopt, std::nullopt, std::nullopt, 0, true},
           {"caf\xc3\xa9", std::nullopt, std::nullopt, std::nullopt, 0, true},
           {"events", "0", std::nullopt, std::nullopt, 0, true},
           {"events", "lots", std::nullopt, std::nullopt, 0, true},
           // Resuming reads the stream: without one it is refused.
           {"events", std::nullopt, "600", "events", default_event_stream_max_mib, false},
           {std::nullopt, std::nullopt, "600", std::nullopt, 0, true},
           {"", std::nullopt, "600", std::nullopt, 0, true},
           // Outside a fleet the stream's bound is not read.
           {std::nullopt, "lots", std::nullopt, std::nullopt, default_event_stream_max_mib, false},
       }) {
    Environment environment = full_environment;
    if (c.stream) environment["TIDEWIRE_EVENT_STREAM"] = *c.stream;
    if (c.max_mib) environment["TIDEWIRE_EVENT_STREAM_MAX_MIB"] = *c.max_mib;
    if (c.retention) environment["TIDEWIRE_RESUME_RETENTION_SECONDS"] = *c.retention;
    auto outcome = parse({}, environment);
    const std::string what = c.stream.value_or("unset") + " " + c.max_mib.value_or("-") + " " + c.retention.value_or("-");
    if (c.refused) {
      EXPECT_EQ(outcome.exit_status, 2) << what;
      EXPECT_NE(outcome.standard_error.find("TIDEWIRE_EVENT_STREAM"), std::string::npos) << outcome.standard_error;
      continue;
    }
    ASSERT_TRUE(outcome.config) << what << outcome.standard_error;
    EXPECT_EQ(outcome.config->event_stream, c.taken) << what;
    EXPECT_EQ(outcome.config->event_stream_max_mib, c.mib) << what;
  }
}

}  // namespace
}  // namespace tidewire
