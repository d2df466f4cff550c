#include "handlers/events_catchup_handler.hpp"

#include "common/helpers/quoted_excerpt.hpp"
#include "common/helpers/wall_clock.hpp"
#include "common/log_targets.hpp"
#include "common/logging.hpp"
#include "http/query_string.hpp"
#include "models/os_event_payload.hpp"
#include "sse/catchup_events_stream.hpp"
#include "sse/catchup_queries.hpp"
#include "sse/ended_stream.hpp"
#include "sse/resume_start.hpp"
#include "sse/sse_session.hpp"

namespace tidewire::handlers {

namespace bh = boost::beast::http;

std::optional<std::chrono::seconds> catchup_window(const std::optional<std::string>& period) {
  if (!period) return std::nullopt;
  if (*period == "5min") return std::chrono::seconds(300);
  if (*period == "10min") return std::chrono::seconds(600);
  return std::chrono::seconds(60);
}

namespace {

/// Joins the channel, reads the history of the window and counts the client; its frame
/// is gone before the stream starts.
boost::asio::awaitable<std::unique_ptr<sse::SseStream>> open_catchup_stream(
    http::HttpExchange& exchange, const AppState& state, std::optional<std::string> period,
    std::optional<std::string> resume_from) {
  static const auto logger = logging::logger_for(log_targets::events_catchup_handler);
  const std::optional<std::string_view> period_view =
      period ? std::optional<std::string_view>(*period) : std::nullopt;
  logger->info("New SSE catchup connection to /events from: {} with period: {}", http::peer_log_text(exchange),
               optional_text(period_view));

  // Joined before the query, so events sent meanwhile wait in the receiver.
  auto receiver = state.os_event_tx.subscribe(exchange.stream.get_executor());
  std::unique_ptr<sse::ResumeStart> resume_start;
  if (resume_from) {
    // A client with an id resumes from it, whatever window it also names.
    if (!resume_from->empty()) period.reset();
    auto plan = sse::plan_resume(state.resume_book, *receiver, StreamKind::all_events, "",
                                 std::move(*resume_from));
    resume_start = co_await std::move(plan);
    if (!resume_start) co_return std::make_unique<sse::EndedStream>();
  }
  std::shared_ptr<const CatchupHistory> history;
  std::size_t first = 0;
  if (auto window = catchup_window(period)) {
    // The window ends when the client asked, whenever its query runs.
    const std::int64_t since_ms = current_time_ms() - std::chrono::milliseconds(*window).count();
    Result<CatchupQueries::History> fetched = Error{"no event store"};
    if (state.catchup_queries) {
      // Named before awaiting: g++ 12 destroys temporaries of a co_await operand twice.
      auto query = state.catchup_queries->fetch(*window, since_ms);
      fetched = co_await std::move(query);
    }
    if (fetched) {
      first = (*fetched)->first_since(since_ms);
      logger->info("Fetched {} historical events for catchup period: {}", (*fetched)->size() - first,
                   quoted_excerpt(*period, 256));
      history = std::move(*fetched);
    } else {
      logger->error("Failed to fetch historical events from MongoDB: {}", fetched.error().message);
    }
  }
  state.client_counts->all_events_opened();
  auto stream = std::make_unique<sse::CatchupEventsStream>(std::move(history), std::move(receiver),
                                                           state.client_counts, sse::Clock::now(), first);
  if (resume_start) {
    stream->resume_with(std::move(resume_start), sse::refresh_of(state.resume_book, StreamKind::all_events, ""));
  }
  co_return stream;
}

boost::asio::awaitable<bool> run_catchup(http::HttpExchange& exchange, const AppState& state,
                                         std::optional<std::string> period, std::optional<std::string> resume_from) {
  std::unique_ptr<sse::SseStream> stream =
      co_await open_catchup_stream(exchange, state, std::move(period), std::move(resume_from));
  co_return co_await sse::serve_sse(exchange, std::move(stream), state.stall_timeout);
}

}  // namespace

boost::asio::awaitable<bool> events_catchup_handler(http::HttpExchange& exchange, const AppState& state,
                                                    std::string_view query) {
  Result<std::optional<std::string>> period = http::single_query_value(query, "catchup-period");
  if (!period) {
    return http::respond(exchange, http::make_response(exchange.request, bh::status::bad_request,
                                                       "text/plain; charset=utf-8",
                                                       "Query deserialize error: " + period.error().message));
  }
  std::optional<std::string> resume_from;
  if (state.resume_book) resume_from = sse::requested_resume_id(exchange.request, query);
  return run_catchup(exchange, state, std::move(*period), std::move(resume_from));
}

}  // namespace tidewire::handlers
