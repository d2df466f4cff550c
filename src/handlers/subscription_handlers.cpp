#include "handlers/subscription_handlers.hpp"

#include "common/helpers/quoted_excerpt.hpp"
#include "common/log_targets.hpp"
#include "common/logging.hpp"
#include "sse/ended_stream.hpp"
#include "sse/resume_start.hpp"
#include "sse/sse_session.hpp"
#include "sse/subscription_stream.hpp"

namespace tidewire::handlers {
namespace {

/// A keyed stream in resume mode: subscribed first, then what the client missed is found,
/// then the stream runs; when the missed items cannot be read, the response ends at once.
template <typename Stream>
boost::asio::awaitable<bool> serve_resumed(http::HttpExchange& exchange, const AppState& state,
                                           const Sender<typename Stream::Item>& channel, StreamKind kind,
                                           std::string key, std::string requested) {
  auto receiver = Stream::subscribe(channel, exchange.stream.get_executor(), key);
  auto plan = sse::plan_resume(state.resume_book, *receiver, kind, key, std::move(requested), &Stream::key_of);
  std::unique_ptr<sse::ResumeStart> start = co_await std::move(plan);
  if (!start) co_return co_await sse::serve_sse(exchange, std::make_unique<sse::EndedStream>(), state.stall_timeout);
  state.client_counts->stream_opened(kind, key);
  const std::string stream_key = key;
  auto stream = std::make_unique<Stream>(std::move(receiver), std::move(key), state.client_counts, sse::Clock::now());
  stream->resume_with(std::move(start), sse::refresh_of(state.resume_book, kind, stream_key));
  co_return co_await sse::serve_sse(exchange, std::move(stream), state.stall_timeout);
}

template <typename Stream>
boost::asio::awaitable<bool> serve_subscription(http::HttpExchange& exchange, const AppState& state,
                                                const Sender<typename Stream::Item>& channel,
                                                StreamKind kind, std::string key, std::string_view query) {
  if (state.resume_book) {
    if (std::optional<std::string> requested = sse::requested_resume_id(exchange.request, query)) {
      return serve_resumed<Stream>(exchange, state, channel, kind, std::move(key), std::move(*requested));
    }
  }
  state.client_counts->stream_opened(kind, key);
  auto stream = std::make_unique<Stream>(channel, exchange.stream.get_executor(), std::move(key),
                                         state.client_counts, sse::Clock::now());
  return sse::serve_sse(exchange, std::move(stream), state.stall_timeout);
}

}  // namespace

boost::asio::awaitable<bool> request_handler(http::HttpExchange& exchange, const AppState& state,
                                             std::string request_account_address, std::string_view query) {
  static const auto logger = logging::logger_for(log_targets::request_handler);
  logger->info("New SSE connection to /request/{} from: {}", cut_for_log(request_account_address),
               http::peer_log_text(exchange));
  return serve_subscription<sse::RequestStream>(exchange, state, state.notification_tx, StreamKind::request,
                                                std::move(request_account_address), query);
}

boost::asio::awaitable<bool> deposit_events_handler(http::HttpExchange& exchange, const AppState& state,
                                                    std::string zephyx_account_address, std::string_view query) {
  static const auto logger = logging::logger_for(log_targets::deposit_events_handler);
  logger->info("New SSE connection to /users/{} from: {}", cut_for_log(zephyx_account_address),
               http::peer_log_text(exchange));
  return serve_subscription<sse::DepositStream>(exchange, state, state.deposit_tx, StreamKind::deposit,
                                                std::move(zephyx_account_address), query);
}

}  // namespace tidewire::handlers
