#include "handlers/subscription_handlers.hpp"

#include "common/helpers/quoted_excerpt.hpp"
#include "common/log_targets.hpp"
#include "common/logging.hpp"
#include "sse/sse_session.hpp"
#include "sse/subscription_stream.hpp"

namespace tidewire::handlers {

boost::asio::awaitable<bool> request_handler(http::HttpExchange& exchange, const AppState& state,
                                             std::string request_account_address) {
  static const auto logger = logging::logger_for(log_targets::request_handler);
  logger->info("New SSE connection to /request/{} from: {}", cut_for_log(request_account_address),
               http::peer_log_text(exchange));
  state.client_counts->stream_opened(metrics::StreamKind::request, request_account_address);
  auto stream = std::make_unique<sse::RequestStream>(state.notification_tx, exchange.stream.get_executor(),
                                                     std::move(request_account_address), state.client_counts,
                                                     sse::Clock::now());
  return sse::serve_sse(exchange, std::move(stream), state.stall_timeout);
}

boost::asio::awaitable<bool> deposit_events_handler(http::HttpExchange& exchange, const AppState& state,
                                                    std::string zephyx_account_address) {
  static const auto logger = logging::logger_for(log_targets::deposit_events_handler);
  logger->info("New SSE connection to /users/{} from: {}", cut_for_log(zephyx_account_address),
               http::peer_log_text(exchange));
  state.client_counts->stream_opened(metrics::StreamKind::deposit, zephyx_account_address);
  auto stream = std::make_unique<sse::DepositStream>(state.deposit_tx, exchange.stream.get_executor(),
                                                     std::move(zephyx_account_address), state.client_counts,
                                                     sse::Clock::now());
  return sse::serve_sse(exchange, std::move(stream), state.stall_timeout);
}

}  // namespace tidewire::handlers
