#include "admin/admin_application.hpp"

#include <gtest/gtest.h>

namespace tidewire::admin {
namespace {

TEST(AllowedAdminHost, LocalhostIpLiteralsAndListedNamesOnly) {
  struct Case {
    const char* host_header;
    std::optional<std::string> host;
  };
  const std::vector<std::string> names{"prometheus.internal"};
  const Case cases[] = {
      {"localhost", "localhost"},
      {"LocalHost:9464", "localhost"},
      {"127.0.0.1:9464", "127.0.0.1"},
      {"10.1.2.3", "10.1.2.3"},
      {"[::1]:9464", "[::1]"},
      {"[::1]", "[::1]"},
      {"Prometheus.Internal:80", "prometheus.internal"},
      {"", std::nullopt},
      {":9464", std::nullopt},
      {"evil.example", std::nullopt},
      {"localhost.evil.example", std::nullopt},
      {"127.0.0.1.nip.io", std::nullopt},
      {"::1", std::nullopt},  // an IPv6 literal without its brackets
      {"[::1", std::nullopt},
      {"[localhost]", std::nullopt},
      {"prometheus.internal.evil.example", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(allowed_admin_host(c.host_header, names), c.host) << c.host_header;
}

}  // namespace
}  // namespace tidewire::admin
