#include "store/driver_log.hpp"

#include <fmt/format.h>

#include "common/helpers/redact.hpp"
#include "common/log_targets.hpp"
#include "common/logging.hpp"

namespace tidewire {

spdlog::level::level_enum driver_record_level(mongoc_log_level_t level, std::string_view message) {
  switch (level) {
    case MONGOC_LOG_LEVEL_ERROR:
    case MONGOC_LOG_LEVEL_CRITICAL:
      return spdlog::level::err;
    case MONGOC_LOG_LEVEL_WARNING:
      // The server answered that it has no such command: nothing was lost, and a server
      // that knows the command but could not be reached still warns.
      if (message.find("\"endSessions\"") != std::string_view::npos &&
          message.find("no such command") != std::string_view::npos) {
        return spdlog::level::debug;
      }
      return spdlog::level::warn;
    case MONGOC_LOG_LEVEL_MESSAGE:
    case MONGOC_LOG_LEVEL_INFO:
      return spdlog::level::info;
    default:
      return spdlog::level::debug;
  }
}

void forward_driver_log(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  // The driver's records pass the same filter under a target of their own.
  auto logger = logging::logger_for(fmt::format("{}{}", log_targets::mongo_driver_prefix, domain ? domain : "driver"));
  const std::string_view text = message ? message : "";
  logger->log(driver_record_level(level, text), "{}", redact_url_credentials(text));
}

}  // namespace tidewire
