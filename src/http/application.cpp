#include "http/application.hpp"

#include "handlers/broadcast_handler.hpp"
#include "handlers/events_catchup_handler.hpp"
#include "handlers/subscription_handlers.hpp"
#include "handlers/health_check_handler.hpp"
#include "http/cors.hpp"
#include "http/router.hpp"

namespace tidewire::http {

namespace bh = boost::beast::http;

// Not a coroutine: it picks the handler and returns the handler's coroutine, so that a
// long-lived stream carries no frame of the dispatch.
boost::asio::awaitable<bool> Application::handle(HttpExchange& exchange) const {
  if (auto preflight = answer_preflight(exchange.request)) return respond(exchange, std::move(*preflight));
  auto match = match_route(exchange.request.method(), exchange.request.target());
  if (!match) return respond(exchange, make_response(exchange.request, bh::status::not_found));
  switch (match->route) {
    case Route::health_check:
      return handlers::health_check(exchange, *state_);
    case Route::broadcast:
      return handlers::broadcast_handler(exchange, *state_);
    case Route::events_catchup:
      return handlers::events_catchup_handler(exchange, *state_, match->query);
    case Route::request:
      return handlers::request_handler(exchange, *state_, std::move(match->parameter));
    case Route::deposit_events:
      return handlers::deposit_events_handler(exchange, *state_, std::move(match->parameter));
  }
  return respond(exchange, make_response(exchange.request, bh::status::not_found));
}

}  // namespace tidewire::http
