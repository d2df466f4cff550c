#pragma once
// A test fixture that runs the real binary against the test FerretDB, in a database of its
// own, with every setting given through the environment.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/service_process.hpp"
#include "support/test_services.hpp"

namespace tidewire::testing {

inline constexpr const char* token = "test-broadcast-token";

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() : scratch_(unique_name("service")), port_(free_port()) {}

  std::map<std::string, std::string> environment(std::string mongodb_url = {}) const {
    return {
        {"PORT", std::to_string(port_)},
        {"CHECKPOINT_EVENTS_AMQP_URL", "amqp://guest:guest@127.0.0.1:1/%2f"},
        {"CHECKPOINT_EVENTS_EXCHANGE", "checkpoints"},
        {"SSE_NOTIFICATIONS_QUEUE", "sse"},
        {"ZEPHYX_RPC_URL", "http://127.0.0.1:1"},
        {"MONGODB_URL", mongodb_url.empty() ? test_mongodb_url() : mongodb_url},
        {"MONGODB_DATABASE", scratch_.name()},
        {"MONGODB_COLLECTION", "events"},
        {"TIDEWIRE_LOG", "info"},
        {"NO_COLOR", "1"},
        {"BROADCAST_TOKEN", token},
    };
  }

  /// The service, once it listens on `port_` itself. A port found free may have been taken
  /// since by another program: the service then ends at start, and is started again on
  /// another port (`port_` says which).
  std::unique_ptr<ServiceProcess> start(std::map<std::string, std::string> env,
                                        std::optional<unsigned> open_file_limit = std::nullopt) {
    for (int attempt = 1;; ++attempt) {
      env["PORT"] = std::to_string(port_);
      auto process = std::make_unique<ServiceProcess>(ServiceProcess::Options{{}, env, {}, open_file_limit});
      if (process->wait_until_listening(port_, std::chrono::seconds(20))) return process;
      const bool port_taken = process->wait_for_exit(std::chrono::milliseconds(0)).has_value() &&
                              process->standard_error().find("Address already in use") != std::string::npos;
      if (!port_taken || attempt == 3) {
        ADD_FAILURE() << "the service does not listen on port " << port_ << ":\n"
                      << process->standard_output() << process->standard_error();
        return process;
      }
      port_ = free_port();
    }
  }
  std::unique_ptr<ServiceProcess> start() { return start(environment()); }

  /// POST /broadcast with the token; the reply's body.
  std::string broadcast(const std::string& message_json_string) {
    HttpReply reply = http_request(port_, "POST", "/broadcast",
                                   {{"Content-Type", "application/json"},
                                    {"Authorization", std::string("Bearer ") + token}},
                                   R"({"message":)" + message_json_string + "}");
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.body;
  }

  ScratchDatabase scratch_;
  unsigned short port_;
};

}  // namespace tidewire::testing
