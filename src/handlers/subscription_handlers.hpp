#pragma once
/// GET /request/{request_account_address} and GET /users/{zephyx_account_address}: follow
/// one request account's notifications or one user's deposits, live; with resume on, a
/// request with a last event id gets ids and what it missed (see sse/resume_start.hpp).

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/http_exchange.hpp"
#include "state/app_state.hpp"

namespace tidewire::handlers {

boost::asio::awaitable<bool> request_handler(http::HttpExchange& exchange, const AppState& state,
                                             std::string request_account_address, std::string_view query = {});

boost::asio::awaitable<bool> deposit_events_handler(http::HttpExchange& exchange, const AppState& state,
                                                    std::string zephyx_account_address,
                                                    std::string_view query = {});

}  // namespace tidewire::handlers
