// Stopping the real binary while its calls to the store hang: catch-up queries, a
// broadcast's insert and a readiness ping wait on a store that accepted their connections
// and answers nothing. SIGINT and SIGQUIT still end the process once the parts' grace is
// over, with status 0.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "service/service.hpp"
#include "support/eventually.hpp"
#include "support/raw_connection.hpp"
#include "support/service_fixture.hpp"

namespace tidewire {
namespace {

using namespace std::chrono_literals;
using testing::ServiceTest;

TEST_F(ServiceTest, EndsOnceThePartsGraceIsOverWhileItsStoreCallsHang) {
  for (const int signal : {SIGINT, SIGQUIT}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGQUIT");
    // A FerretDB of this case's own, frozen once the service has connected to it.
    const std::filesystem::path state = std::filesystem::temp_directory_path() / testing::unique_name("ferretdb");
    const std::string script = std::string(TIDEWIRE_SOURCE_DIR) + "/scripts/services.sh";
    ASSERT_EQ(std::system((script + " start " + state.string() + " ferretdb > /dev/null").c_str()), 0);
    pid_t ferretdb = 0;
    std::ifstream(state / "ferretdb" / "server.pid") >> ferretdb;
    ASSERT_GT(ferretdb, 0);
    port_ = testing::free_port();
    const unsigned short admin_port = testing::free_port();
    auto env = environment(testing::setting_from_file((state / "services.env").string(), "TIDEWIRE_TEST_MONGODB_URL"));
    env["TIDEWIRE_ADMIN_LISTEN"] = "127.0.0.1:" + std::to_string(admin_port);
    auto process = start(env);
    auto store_answered_ago = [&]() -> double {
      const auto reply = testing::http_request(admin_port, "GET", "/ready");
      const auto answered = boost::json::parse(reply.body).at("store_answered_seconds_ago");
      return answered.is_double() ? answered.as_double() : -1.0;
    };
    ASSERT_TRUE(testing::eventually([&] { return store_answered_ago() >= 0; }));

    ASSERT_EQ(kill(ferretdb, SIGSTOP), 0);
    std::vector<std::unique_ptr<testing::RawConnection>> catchup_clients;
    for (int i = 0; i < 3; ++i) {
      catchup_clients.push_back(std::make_unique<testing::RawConnection>(port_));
      catchup_clients.back()->send_text("GET /events?catchup-period=5min HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    ASSERT_TRUE(process->wait_for_output("with period: Some(\"5min\")", 5s));
    ASSERT_TRUE(testing::eventually(
        [&] { return process->output_count("New SSE catchup connection") == 3; }));
    std::thread broadcaster([&] {
      try {
        testing::http_request(port_, "POST", "/broadcast",
                              {{"Content-Type", "application/json"},
                               {"Authorization", std::string("Bearer ") + testing::token}},
                              R"({"message":"hangs"})");
      } catch (const std::exception&) {
        // The connection ends unanswered with the process.
      }
    });
    // The pinger pings 5 s after its last answer: past that, a ping waits on the store.
    EXPECT_TRUE(testing::eventually([&] { return store_answered_ago() > 5.5; }, 15s));

    const auto asked = std::chrono::steady_clock::now();
    process->send_signal(signal);
    EXPECT_EQ(process->wait_for_exit(10s), 0) << process->standard_output();
    // Ended by the parts' grace, not by the store: the parts waiting on it were left. The
    // bound leaves a slow machine room for the process's exit; a hang would wait on the
    // frozen store for minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, part_stop_grace + 4s);
    EXPECT_TRUE(process->output_count("Stopping without waiting for ") > 0) << process->standard_output();
    broadcaster.join();

    kill(ferretdb, SIGCONT);
    ASSERT_EQ(std::system((script + " stop " + state.string()).c_str()), 0);
    std::filesystem::remove_all(state);
  }
}

}  // namespace
}  // namespace tidewire
