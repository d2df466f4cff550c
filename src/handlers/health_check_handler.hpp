#pragma once
/// GET /health: the numbers of connected SSE clients.

#include <boost/asio/awaitable.hpp>

#include "http/http_exchange.hpp"
#include "state/app_state.hpp"

namespace tidewire::handlers {

/// {"status":"OK","timestamp":<seconds>,"connections":{"all_events":..,
///  "request_specific":..,"deposit_specific":..,"total":..}}
std::string health_report(const ClientCounts& counts, std::int64_t now_seconds);

boost::asio::awaitable<bool> health_check(http::HttpExchange& exchange, const AppState& state);

}  // namespace tidewire::handlers
