#include "handlers/application.hpp"

#include "handlers/broadcast_handler.hpp"
#include "handlers/events_catchup_handler.hpp"
#include "handlers/health_check_handler.hpp"
#include "handlers/subscription_handlers.hpp"
#include "http/cors.hpp"
#include "http/router.hpp"

namespace tidewire::handlers {

namespace bh = boost::beast::http;

// Not a coroutine: it picks the handler and returns the handler's coroutine, so that a
// long-lived stream carries no frame of the dispatch.
boost::asio::awaitable<bool> Application::handle(http::HttpExchange& exchange) const {
  if (auto preflight = exchange.cors ? http::answer_preflight(exchange.request, *exchange.cors) : std::nullopt) {
    return http::respond(exchange, std::move(*preflight));
  }
  auto match = http::match_route(exchange.request.method(), exchange.request.target());
  if (!match) return http::respond(exchange, http::make_response(exchange.request, bh::status::not_found));
  switch (match->route) {
    case http::Route::health_check:
      return health_check(exchange, *state_);
    case http::Route::broadcast:
      return broadcast_handler(exchange, *state_);
    case http::Route::events_catchup:
      return events_catchup_handler(exchange, *state_, match->query);
    case http::Route::request:
      return request_handler(exchange, *state_, std::move(match->parameter), match->query);
    case http::Route::deposit_events:
      return deposit_events_handler(exchange, *state_, std::move(match->parameter), match->query);
  }
  return http::respond(exchange, http::make_response(exchange.request, bh::status::not_found));
}

}  // namespace tidewire::handlers
