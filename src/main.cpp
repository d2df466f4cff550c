// Entry point. For now the process connects the event store (creating its indexes) and
// reports the outcome; the HTTP front and the event pipeline start here once they exist.

#include <cstdlib>
#include <iostream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include "clients/mongodb_client.hpp"
#include "config.hpp"

namespace {

std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::info);
  auto claim_marker = tidewire::load_claim_marker_address(std::getenv(tidewire::claim_marker_address_variable));
  if (!claim_marker) {
    std::cout << "Error: " << claim_marker.error().message << std::endl;
    return 1;
  }
  boost::asio::io_context io;
  int status = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto client = co_await tidewire::MongoDbClient::create(
            setting("MONGODB_URL", "mongodb://127.0.0.1:27017"),
            setting("MONGODB_DATABASE", "tidewire"), setting("MONGODB_COLLECTION", "events"));
        if (!client) {
          std::cout << "Error: " << client.error().message << std::endl;
          status = 1;
        }
      },
      boost::asio::detached);
  io.run();
  return status;
}
