#pragma once
/// The service's life, in one place. It starts its parts in this order: the store
/// (connected, indexes made), the shared state, the chain client, the consumer, the HTTP
/// front bound to its port, the admin listener with its store pinger, then the HTTP front
/// accepting; it serves until a termination signal stops the HTTP front, and stops the
/// parts in the reverse order, all within one bounded grace.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "settings/config.hpp"

namespace tidewire {

/// How long the parts together are given to stop once the HTTP front has stopped.
inline constexpr std::chrono::seconds part_stop_grace{2};

/// Runs the service until the HTTP server stops. SIGINT and SIGQUIT stop the server at
/// once (SIGINT also sends the shutdown signal); SIGTERM stops it gracefully.
boost::asio::awaitable<Result<void>> serve(std::shared_ptr<const AppConfig> config);

}  // namespace tidewire
