#pragma once
/// POST /broadcast: an operator's message, stored like an event and sent to every
/// all-events client. Requires the configured bearer token.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/http_exchange.hpp"
#include "state/app_state.hpp"

namespace tidewire::handlers {

/// Whether an Authorization header value carries `token` as "Bearer <token>" (compared in
/// constant time).
bool bearer_token_matches(std::string_view authorization, const std::string& token);

/// "application/json", "application/json; charset=utf-8", "application/x+json", ...
bool is_json_content_type(std::string_view content_type);

boost::asio::awaitable<bool> broadcast_handler(http::HttpExchange& exchange, const AppState& state);

}  // namespace tidewire::handlers
