#pragma once
/// The service's life: connect the store, build the shared state, start the event
/// pipeline, serve HTTP until stopped, and react to the termination signals.

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "config.hpp"

namespace tidewire {

/// Runs the service until the HTTP server stops. SIGINT and SIGQUIT stop the server at
/// once (SIGINT also sends the shutdown signal); SIGTERM stops it gracefully.
boost::asio::awaitable<Result<void>> serve(std::shared_ptr<const AppConfig> config);

/// Raises the limit of open files to its hard maximum, so that many clients fit.
void raise_open_file_limit();

/// Descriptors kept for the service's own work (store, broker, chain lookups, logs).
inline constexpr std::size_t reserved_descriptors = 256;

/// The connection cap when none is set: the open-file limit less the reserve (half the
/// limit when the limit is too small for the reserve).
std::size_t default_max_connections(std::size_t open_file_limit);

/// The process's current open-file limit.
std::size_t open_file_limit();

}  // namespace tidewire
