#include "handlers/subscription_handlers.hpp"

#include "common/helpers/quoted_excerpt.hpp"
#include "common/logging.hpp"
#include "sse/sse_session.hpp"
#include "sse/subscription_stream.hpp"

namespace tidewire::handlers {

std::string peer_text(const http::HttpExchange& exchange) {
  if (exchange.peer.port() == 0 && exchange.peer.address().is_unspecified()) {
    return optional_text(std::nullopt);
  }
  return optional_text(exchange.peer.address().to_string());
}

boost::asio::awaitable<bool> request_handler(http::HttpExchange& exchange, const AppState& state,
                                             std::string request_account_address) {
  static const auto logger = logging::logger_for("tidewire::handlers::requests_handler");
  logger->info("New SSE connection to /request/{} from: {}", request_account_address, peer_text(exchange));
  state.client_counts->stream_opened(ClientCounts::Keyed::request, request_account_address);
  auto stream = std::make_unique<sse::RequestStream>(state.notification_tx, exchange.stream.get_executor(),
                                                     std::move(request_account_address), state.client_counts,
                                                     sse::Clock::now());
  return sse::serve_sse(exchange, std::move(stream));
}

boost::asio::awaitable<bool> deposit_events_handler(http::HttpExchange& exchange, const AppState& state,
                                                    std::string zephyx_account_address) {
  static const auto logger = logging::logger_for("tidewire::handlers::deposit_events_handler");
  logger->info("New SSE connection to /users/{} from: {}", zephyx_account_address, peer_text(exchange));
  state.client_counts->stream_opened(ClientCounts::Keyed::deposit, zephyx_account_address);
  auto stream = std::make_unique<sse::DepositStream>(state.deposit_tx, exchange.stream.get_executor(),
                                                     std::move(zephyx_account_address), state.client_counts,
                                                     sse::Clock::now());
  return sse::serve_sse(exchange, std::move(stream));
}

}  // namespace tidewire::handlers
