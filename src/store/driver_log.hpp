#pragma once
/// The MongoDB driver's own records, forwarded to the service log under a target of their
/// own ("mongoc::<domain>"), at the level each deserves.

#include <string_view>

#include <mongoc/mongoc.h>
#include <spdlog/common.h>

namespace tidewire {

/// The service log's level for a driver record: the driver's own, except that a record
/// saying the server does not know the command that ends sessions at the driver's cleanup
/// (a store without sessions, such as the development store) is detail, not a warning.
spdlog::level::level_enum driver_record_level(mongoc_log_level_t level, std::string_view message);

/// The handler given to `mongoc_log_set_handler`.
void forward_driver_log(mongoc_log_level_t level, const char* domain, const char* message, void* unused);

}  // namespace tidewire
