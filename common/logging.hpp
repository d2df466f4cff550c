#pragma once
/// Named loggers, one per module of the service (its target, e.g.
/// "tidewire::clients::mongodb_client"). Thread-safe.

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace tidewire::logging {

/// The logger of one target, created on first use with the shared output.
std::shared_ptr<spdlog::logger> logger_for(std::string_view target);

}  // namespace tidewire::logging
