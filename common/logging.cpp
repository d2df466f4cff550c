#include "common/logging.hpp"

#include <string>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace tidewire::logging {

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto sink = spdlog::default_logger()->sinks();
  auto logger = std::make_shared<spdlog::logger>(name, sink.begin(), sink.end());
  logger->set_level(spdlog::default_logger()->level());
  // Another thread may have registered the same name in the meantime.
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    if (auto existing = spdlog::get(name)) return existing;
  }
  return logger;
}

}  // namespace tidewire::logging
