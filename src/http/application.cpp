#include "http/application.hpp"

#include "handlers/broadcast_handler.hpp"
#include "handlers/events_catchup_handler.hpp"
#include "handlers/subscription_handlers.hpp"
#include "handlers/health_check_handler.hpp"
#include "http/cors.hpp"
#include "http/router.hpp"

namespace tidewire::http {

namespace bh = boost::beast::http;

boost::asio::awaitable<bool> Application::handle(HttpExchange& exchange) const {
  if (auto preflight = answer_preflight(exchange.request)) {
    co_return co_await write_response(exchange, std::move(*preflight));
  }
  auto match = match_route(exchange.request.method(), exchange.request.target());
  if (match) {
    switch (match->route) {
      case Route::health_check:
        co_return co_await handlers::health_check(exchange, *state_);
      case Route::broadcast:
        co_return co_await handlers::broadcast_handler(exchange, *state_);
      case Route::events_catchup:
        co_return co_await handlers::events_catchup_handler(exchange, *state_, match->query);
      case Route::request:
        co_return co_await handlers::request_handler(exchange, *state_, std::move(match->parameter));
      case Route::deposit_events:
        co_return co_await handlers::deposit_events_handler(exchange, *state_, std::move(match->parameter));
    }
  }
  co_return co_await write_response(exchange, make_response(exchange.request, bh::status::not_found));
}

}  // namespace tidewire::http
