#pragma once
/// The event store: one MongoDB collection of event documents, with a unique index on the
/// message id and an index on the creation time. Owns the driver's connection pool and the
/// threads its blocking calls run on. Thread-safe; shared by all tasks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <mongoc/mongoc.h>

#include "common/result.hpp"
#include "models/os_event_payload.hpp"
#include "store/blocking_executor.hpp"
#include "store/grouped_inserts.hpp"
#include "store/insert_outcome.hpp"

namespace tidewire {

/// A parsed connection string, owned.
class MongoUri {
 public:
  explicit MongoUri(mongoc_uri_t* uri) : uri_(uri) {}
  mongoc_uri_t* get() const { return uri_.get(); }

 private:
  struct Deleter {
    void operator()(mongoc_uri_t* uri) const { mongoc_uri_destroy(uri); }
  };
  std::unique_ptr<mongoc_uri_t, Deleter> uri_;
};

/// Parses a MongoDB connection string (including DNS seed lists) and sets the
/// application name to "tidewire", replacing one given in the string.
Result<MongoUri> parse_mongodb_url(const std::string& url);

class MongoDbClient {
 public:
  /// Application name announced to the server, whatever the connection string says.
  static constexpr const char* application_name = "tidewire";
  /// Threads that run the driver's blocking calls.
  static constexpr std::size_t store_threads = 4;
  /// Inserts of `insert_event` are written in groups of up to this many documents, by at
  /// most `insert_writers` threads at a time. One writer makes the largest groups: on a
  /// busy store, fewer round trips and fewer, larger sends to the clients afterwards.
  static constexpr std::size_t insert_group_size = 256;
  static constexpr std::size_t insert_writers = 1;

  /// Connects and makes sure both indexes exist (creation time first, then the unique
  /// message id). Logs "Connected to MongoDB: ..." on success.
  static boost::asio::awaitable<Result<std::shared_ptr<MongoDbClient>>> create(
      std::string url, std::string database, std::string collection);

  MongoDbClient(const MongoDbClient&) = delete;
  MongoDbClient& operator=(const MongoDbClient&) = delete;

  /// Stores the document. A second document with the same message id fails with
  /// "Event with message_id '<id>' already exists". Inserts made while others are being
  /// written go to the store together, each with its own outcome.
  boost::asio::awaitable<Result<void>> insert_event(const MongodbOsEventPayload& document);

  /// Documents with event_created_at_ms >= since_ms, oldest first.
  boost::asio::awaitable<Result<std::vector<MongodbOsEventPayload>>> get_events_since(
      std::int64_t since_ms);

  /// Asks the server to answer a ping; for threads that may block.
  Result<void> ping_blocking();

  /// From now on the awaitable calls are answered with an error instead of being made.
  /// Returns at once.
  void request_stop();
  /// Waits until no awaitable call is under way, or until `deadline`; whether none is.
  /// The blocking calls below are their callers' to bound.
  bool wait_stopped(std::chrono::steady_clock::time_point deadline);

  /// The same operations for threads that may block (not the HTTP I/O threads).
  Result<void> insert_event_blocking(const MongodbOsEventPayload& document);
  InsertOutcome insert_event_outcome(const MongodbOsEventPayload& document);
  /// The documents in one unordered write; one outcome each, in order.
  std::vector<InsertOutcome> insert_events_outcomes(std::span<const MongodbOsEventPayload> documents);
  Result<std::vector<MongodbOsEventPayload>> get_events_since_blocking(std::int64_t since_ms);
  /// Inserts the documents into `collection` of the same database in one unordered write;
  /// one outcome each, in order ("already exists" names a document's `message_id`).
  std::vector<InsertOutcome> insert_documents_blocking(const std::string& collection,
                                                       std::span<const QueuedInsert> inserts);

  /// The driver's connection pool and the database, for the collections kept beside the
  /// events (a borrowed client is the calling thread's until it is given back).
  mongoc_client_pool_t* pool() const { return pool_.get(); }
  const std::string& database() const { return database_; }
  const std::string& collection() const { return collection_; }

  /// Makes an index on `field` of `collection` in the database, unless it is there. Blocks.
  Result<void> create_index_blocking(const std::string& collection, const char* field);

  /// Hands the documents of `get_events_since` to `visit` one at a time, as the cursor
  /// reads them; an error from `visit` ends the read with that error.
  Result<void> visit_events_since_blocking(
      std::int64_t since_ms, const std::function<Result<void>(const MongodbOsEventPayload&)>& visit);

 private:
  MongoDbClient(mongoc_client_pool_t* pool, std::string database, std::string collection);
  Result<void> create_indexes_blocking();

  struct PoolDeleter {
    void operator()(mongoc_client_pool_t* pool) const { mongoc_client_pool_destroy(pool); }
  };
  std::unique_ptr<mongoc_client_pool_t, PoolDeleter> pool_;
  std::string database_;
  std::string collection_;
  // Destroyed after the executor, whose threads may be writing a group.
  GroupedInserts inserts_;
  // Last, so that it is destroyed first: calls under way finish before the pool goes.
  BlockingExecutor executor_;
};

}  // namespace tidewire
