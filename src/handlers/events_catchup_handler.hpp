#pragma once
/// GET /events: every all-events item, live, after an optional replay of the stored
/// events of a catch-up window ("catchup-period").

#include <chrono>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/http_exchange.hpp"
#include "state/app_state.hpp"

namespace tidewire::handlers {

/// "5min" is 300 s, "10min" 600 s, any other value 60 s; no value, no catch-up.
std::optional<std::chrono::seconds> catchup_window(const std::optional<std::string>& period);

boost::asio::awaitable<bool> events_catchup_handler(http::HttpExchange& exchange, const AppState& state,
                                                    std::string_view query);

}  // namespace tidewire::handlers
