/*
 * Answers requests for stored events by letting clients that ask for the same window share a
 * query. A fetch puts a waiter in its window's queue, and a run posted to the executor takes the
 * waiters in batches, reads one history for each batch and hands it to them through answer. The
 * mutex guards the map of queues, not the work on a queue. On a stop, request_stop answers those
 * still queued, while a batch already taken is answered by run.
 */
#include "sse/catchup_queries.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/log_targets.hpp"
#include "common/logging.hpp"
#include "metrics/service_metrics.hpp"
#include "store/mongodb_client.hpp"

namespace tidewire {
namespace {

auto logger() {
  static const auto instance = logging::logger_for(log_targets::catchup_queries);
  return instance;
}

}  // namespace

CatchupQueries::CatchupQueries(std::shared_ptr<MongoDbClient> store, std::size_t history_budget)
    : store_(std::move(store)),
      budget_(std::make_shared<HistoryBudget>(history_budget)),
      executor_(query_threads) {}

CatchupQueries::~CatchupQueries() = default;

boost::asio::awaitable<Result<CatchupQueries::History>> CatchupQueries::fetch(std::chrono::seconds window,
                                                                             std::int64_t since_ms) {
  return wait_for_answer<Result<History>>([this, window, since_ms](AnswerHome<Result<History>> home) {
    // Only a waiter for which add returns true posts a run; the others rely on the run already
    // posted or looping to take them.
    if (waiting_for(window).add(Waiter{since_ms, std::move(home)})) executor_.post([this, window] { run(window); });
  });
}

MeanwhileQueue<CatchupQueries::Waiter>& CatchupQueries::waiting_for(std::chrono::seconds window) {
  std::lock_guard lock(mutex_);
  auto& queue = waiting_[window.count()];
  if (!queue) queue = std::make_unique<MeanwhileQueue<Waiter>>();
  // The reference outlives the lock: the map owns each queue through a pointer and drops none, so
  // later insertions leave it in place.
  return *queue;
}

void CatchupQueries::run(std::chrono::seconds window) {
  MeanwhileQueue<Waiter>& waiting = waiting_for(window);
  for (;;) {
    // From here on the query's clients are known: those who ask now may have been sent
    // events this query can no longer be trusted to hold, so they wait for the next one.
    std::vector<Waiter> waiters = waiting.take();
    if (waiters.empty()) return;
    if (executor_.stopping()) {
      metrics::ServiceMetrics::instance().catchup_histories_refused(metrics::CatchupRefusal::stopping, waiters.size());
      answer(waiters, Error{"the service is stopping"});
      // Loops rather than returns, so that the run ends only on an empty take and leaves no waiter
      // behind.
      continue;
    }
    started_.fetch_add(1, std::memory_order_relaxed);
    Result<History> fetched = Error{"catch-up query failed"};
    // Stands unless read_history changes it, so an exception on the way is counted as a store
    // refusal.
    metrics::CatchupRefusal refusal = metrics::CatchupRefusal::store;
    const auto started = std::chrono::steady_clock::now();
    try {
      // From the earliest start among the clients: each replays from its own.
      const auto earliest = std::min_element(waiters.begin(), waiters.end(),
                                             [](const Waiter& a, const Waiter& b) { return a.since_ms < b.since_ms; });
      // With waiters at 5000 and 3000 the query reads from 3000, and the first one skips ahead
      // with first_since(5000).
      fetched = read_history(earliest->since_ms, refusal);
    } catch (const std::exception& e) {
      // Rendering ran out of memory or the like: the clients go on without history.
      fetched = Error{e.what()};
    }
    metrics::ServiceMetrics& counts = metrics::ServiceMetrics::instance();
    counts.catchup_query(std::chrono::steady_clock::now() - started);
    // Counted and logged before answer, which empties the vector and would leave a size of 0.
    if (!fetched) counts.catchup_histories_refused(refusal, waiters.size());
    logger()->debug("Catch-up query of the last {} s: {} for {} clients", window.count(),
                    fetched ? fmt::format("{} events in {} bytes", (*fetched)->size(), (*fetched)->bytes())
                            : fetched.error().message,
                    waiters.size());
    answer(waiters, fetched);
    // The clients hold the history now; it goes when the last of them lets go.
  }
}

void CatchupQueries::answer(std::vector<Waiter>& waiters, const Result<History>& fetched) {
  std::vector<AnswerHome<Result<History>>> homes;
  std::vector<Result<History>> answers;
  homes.reserve(waiters.size());
  answers.reserve(waiters.size());
  for (Waiter& waiter : waiters) {
    homes.push_back(std::move(waiter.home));
    // Copies the shared pointer, not the events: all waiters of the batch hold the same history.
    answers.push_back(fetched);
  }
  waiters.clear();
  post_answers_home(homes, answers);
}

void CatchupQueries::request_stop() {
  executor_.request_stop();
  // Only the pointers are collected under the lock; the queues are emptied and answered after it
  // is released.
  std::vector<MeanwhileQueue<Waiter>*> queues;
  {
    std::lock_guard lock(mutex_);
    for (auto& [window, queue] : waiting_) queues.push_back(queue.get());
  }
  // Handed back to their loops, which hold them until they are destroyed when stopped.
  for (MeanwhileQueue<Waiter>* queue : queues) {
    std::vector<Waiter> waiters = queue->take_all();
    if (waiters.empty()) continue;
    metrics::ServiceMetrics::instance().catchup_histories_refused(metrics::CatchupRefusal::stopping, waiters.size());
    answer(waiters, Error{"the service is stopping"});
  }
}

bool CatchupQueries::wait_stopped(std::chrono::steady_clock::time_point deadline) {
  return executor_.wait_idle(deadline);
}

Result<CatchupQueries::History> CatchupQueries::read_history(std::int64_t since_ms,
                                                             metrics::CatchupRefusal& refusal) {
  CatchupHistoryBuilder builder(budget_);
  bool over_budget = false;
  Result<void> read = store_->visit_events_since_blocking(since_ms, [&](const MongodbOsEventPayload& document) {
    Result<void> added = builder.add(document);
    // Tells a failed add from a failed read, since both come back as an error in `read`; the last
    // document visited decides.
    over_budget = !added;
    return added;
  });
  if (!read) {
    refusal = over_budget ? metrics::CatchupRefusal::budget : metrics::CatchupRefusal::store;
    return std::move(read).error();
  }
  return builder.finish();
}

}  // namespace tidewire
