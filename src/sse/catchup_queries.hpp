#pragma once
/// The catch-up queries of the all-events stream, shared between clients. A client's
/// history comes from a query that starts after the client asked (it joined the channel
/// before, so nothing sent in between is missed); one query of a window runs at a time,
/// and the clients that ask meanwhile share the next one. A reconnect storm thus costs two
/// queries and two rendered histories, not one of each per client. With resume on, a query
/// reads once the event inserts made before it have ended: a broadcast's item may then be
/// sent while its event is being inserted, and a client that joined after that finds it
/// in the store. Queries
/// run on threads of their own, so that inserts never wait behind them, and the histories
/// they build are held within a byte budget. Thread-safe.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "metrics/service_metrics.hpp"
#include "sse/catchup_history.hpp"
#include "store/blocking_executor.hpp"
#include "store/queued_requests.hpp"

namespace tidewire {

class MongoDbClient;

class CatchupQueries {
 public:
  using History = std::shared_ptr<const CatchupHistory>;
  /// Threads, and so queries under way at most.
  static constexpr std::size_t query_threads = 2;
  /// Bytes all histories together may hold while clients replay them.
  static constexpr std::size_t default_history_budget = std::size_t{512} << 20;

  explicit CatchupQueries(std::shared_ptr<MongoDbClient> store,
                          std::size_t history_budget = default_history_budget);
  ~CatchupQueries();
  CatchupQueries(const CatchupQueries&) = delete;
  CatchupQueries& operator=(const CatchupQueries&) = delete;

  /// The stored events from `since_ms` on, oldest first, from a query that starts after
  /// this call (it may hold older events too, for clients that share the query: the
  /// caller's replay starts at `first_since(since_ms)`). Fails when the store fails or the
  /// budget is spent.
  boost::asio::awaitable<Result<History>> fetch(std::chrono::seconds window, std::int64_t since_ms);

  /// From now on no query starts: the clients waiting for one are answered with an
  /// error at once. Returns at once.
  void request_stop();
  /// Waits until no query is under way, or until `deadline`; whether none is.
  bool wait_stopped(std::chrono::steady_clock::time_point deadline);

  /// Queries started so far.
  std::uint64_t queries_started() const { return started_.load(std::memory_order_relaxed); }
  const HistoryBudget& budget() const { return *budget_; }

 private:
  /// A client waiting for a query, and where its answer goes.
  struct Waiter {
    std::int64_t since_ms;
    AnswerHome<Result<History>> home;
  };
  /// The clients waiting for the next query of `window`; one query of a window at a time.
  MeanwhileQueue<Waiter>& waiting_for(std::chrono::seconds window);
  /// Runs the queries of `window` while clients wait for one.
  void run(std::chrono::seconds window);
  /// Sends `fetched` home to each waiter.
  static void answer(std::vector<Waiter>& waiters, const Result<History>& fetched);
  /// The history since `since_ms`; on failure, `refusal` says why.
  Result<History> read_history(std::int64_t since_ms, metrics::CatchupRefusal& refusal);

  std::shared_ptr<MongoDbClient> store_;
  std::shared_ptr<HistoryBudget> budget_;
  std::mutex mutex_;
  /// By window length in seconds; made on first use, never removed.
  std::map<std::int64_t, std::unique_ptr<MeanwhileQueue<Waiter>>> waiting_;
  std::atomic<std::uint64_t> started_{0};
  // Last, so that it is destroyed first: queries under way finish before the rest goes.
  BlockingExecutor executor_;
};

}  // namespace tidewire
