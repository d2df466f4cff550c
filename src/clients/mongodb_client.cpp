/*
 * Stores events in one MongoDB collection and reads them back by creation time. `create` parses
 * the URL, makes the pool and builds the indexes, and yields a client only when those steps
 * succeeded. Each store operation borrows a driver client through `PooledCollection` for its own
 * length, and the coroutine forms hand the blocking work to `executor_` so that the event loop
 * does not wait on the network. Inserts meet in `insert_bson_blocking`, which sorts failures into
 * duplicate, permanent and transient.
 */
#include "clients/mongodb_client.hpp"

#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "clients/bson_conversion.hpp"
#include "common/helpers/redact.hpp"
#include "common/logging.hpp"

namespace tidewire {
namespace {

constexpr int duplicate_key_code = 11000;

constexpr std::string_view log_target = "tidewire::clients::mongodb_client";

/// The driver's own messages go to the service log, under this module's target.
void forward_driver_log(mongoc_log_level_t level, const char* domain, const char* message,
                        void*) {
  // The driver's records pass the same filter under a target of their own.
  auto logger = logging::logger_for(fmt::format("mongoc::{}", domain ? domain : "driver"));
  spdlog::level::level_enum to = spdlog::level::debug;
  switch (level) {
    case MONGOC_LOG_LEVEL_ERROR:
    case MONGOC_LOG_LEVEL_CRITICAL: to = spdlog::level::err; break;
    case MONGOC_LOG_LEVEL_WARNING: to = spdlog::level::warn; break;
    case MONGOC_LOG_LEVEL_MESSAGE:
    case MONGOC_LOG_LEVEL_INFO: to = spdlog::level::info; break;
    default: to = spdlog::level::debug; break;
  }
  logger->log(to, "{}", redact_url_credentials(message));
}

// The driver must be initialised before its other calls; `parse_mongodb_url` comes through here
// first, and the flag makes concurrent or repeated calls initialise it once.
void init_driver_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(forward_driver_log, nullptr);
  });
}

Error driver_error(const bson_error_t& error) {
  return Error{redact_url_credentials(error.message)};
}

/// A client borrowed from the pool for one operation, with the collection taken from it.
class PooledCollection {
 public:
  // Popping waits while the pool is at its maximum size with every client borrowed, so a handle
  // should be kept no longer than its operation.
  PooledCollection(mongoc_client_pool_t* pool, const std::string& database,
                   const std::string& collection)
      : pool_(pool), client_(mongoc_client_pool_pop(pool)),
        collection_(mongoc_client_get_collection(client_, database.c_str(), collection.c_str())) {}
  ~PooledCollection() {
    // The collection goes first: it belongs to the client, which another thread may take as soon
    // as it is pushed back.
    mongoc_collection_destroy(collection_);
    mongoc_client_pool_push(pool_, client_);
  }
  PooledCollection(const PooledCollection&) = delete;
  PooledCollection& operator=(const PooledCollection&) = delete;

  mongoc_client_t* client() const { return client_; }
  mongoc_collection_t* collection() const { return collection_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
  mongoc_collection_t* collection_;
};

enum class WriteErrorKind { none, duplicate_key, other };

/// Whether the reply of an insert holds a write error, and whether it is a duplicate key.
WriteErrorKind write_error_kind(const bson_t* reply) {
  bson_iter_t iter;
  bson_iter_t code;
  // The path reads the first entry of the array, enough for an insert of one document. A reply of
  // {"writeErrors": [{"code": 11000}]} gives `duplicate_key`, the same with code 121 gives
  // `other`, and a reply without the array gives `none`.
  if (!bson_iter_init(&iter, reply) || !bson_iter_find_descendant(&iter, "writeErrors.0.code", &code)) {
    return WriteErrorKind::none;
  }
  return BSON_ITER_HOLDS_INT(&code) && bson_iter_as_int64(&code) == duplicate_key_code
             ? WriteErrorKind::duplicate_key
             : WriteErrorKind::other;
}

// A duplicate counts as an error here too, with its message; callers who must tell it apart use
// `insert_event_outcome`.
Result<void> as_result(const InsertOutcome& outcome) {
  if (outcome.status == InsertStatus::stored) return {};
  return Error{outcome.message};
}

/// {"createIndexes": collection, "indexes": [{"key": {field: 1}, "name": field_1, ...}]}
BsonDocument create_index_command(const std::string& collection, const char* field,
                                  bool unique_and_sparse) {
  BsonDocument command = BsonDocument();
  bson_t indexes, index, key;
  std::string name = fmt::format("{}_1", field);
  BSON_APPEND_UTF8(command.get(), "createIndexes", collection.c_str());
  // Nested values are written into their parent's buffer, so a parent must not be appended to
  // until its child is ended; hence the innermost is closed first.
  BSON_APPEND_ARRAY_BEGIN(command.get(), "indexes", &indexes);
  BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
  BSON_APPEND_DOCUMENT_BEGIN(&index, "key", &key);
  BSON_APPEND_INT32(&key, field, 1);
  bson_append_document_end(&index, &key);
  BSON_APPEND_UTF8(&index, "name", name.c_str());
  if (unique_and_sparse) {
    BSON_APPEND_BOOL(&index, "unique", true);
    // Documents without the field stay out of a sparse index, so several of them do not collide as
    // duplicates.
    BSON_APPEND_BOOL(&index, "sparse", true);
  }
  bson_append_document_end(&indexes, &index);
  bson_append_array_end(command.get(), &indexes);
  return command;
}

}  // namespace

Result<MongoUri> parse_mongodb_url(const std::string& url) {
  init_driver_once();
  bson_error_t error;
  MongoUri uri(mongoc_uri_new_with_error(url.c_str(), &error));
  if (!uri.get()) return driver_error(error);
  if (!mongoc_uri_set_appname(uri.get(), MongoDbClient::application_name)) {
    return Error{"cannot set the application name on the MongoDB connection string"};
  }
  return uri;
}

MongoDbClient::MongoDbClient(mongoc_client_pool_t* pool, std::string database,
                             std::string collection)
    : pool_(pool),
      database_(std::move(database)),
      collection_(std::move(collection)),
      executor_(store_threads) {}

boost::asio::awaitable<Result<std::shared_ptr<MongoDbClient>>> MongoDbClient::create(
    std::string url, std::string database, std::string collection) {
  Result<MongoUri> uri = parse_mongodb_url(url);
  if (!uri) co_return std::move(uri).error();
  // Making the pool does not wait for a server; index creation below is the first round trip, so
  // an unreachable store fails there.
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri->get());
  if (pool == nullptr) co_return Error{"cannot create a MongoDB client from the connection string"};
  // Must come before the first client is popped, which index creation does.
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);

  std::shared_ptr<MongoDbClient> client(
      new MongoDbClient(pool, std::move(database), std::move(collection)));
  // The coroutine frame holds `client` across the wait, so the bare pointer in the closure stays
  // valid.
  MongoDbClient* raw = client.get();
  // Calls are named before awaiting: g++ 12 destroys temporaries of a co_await operand twice.
  auto create_indexes = [raw] { return raw->create_indexes_blocking(); };
  Result<void> indexes = co_await raw->executor_.run(std::move(create_indexes));
  if (!indexes) co_return std::move(indexes).error();
  logging::logger_for("tidewire::clients::mongodb_client")
      ->info("Connected to MongoDB: database={}, collection={}", raw->database_, raw->collection_);
  co_return client;
}

Result<void> MongoDbClient::create_indexes_blocking() {
  PooledCollection handle(pool_.get(), database_, collection_);
  mongoc_database_t* database = mongoc_client_get_database(handle.client(), database_.c_str());
  Result<void> result;
  // Runs at each `create`: the server leaves alone an index that exists with the same name and
  // options. The first index serves the time query, the second rejects repeated message ids.
  for (auto [field, unique_and_sparse] : {std::pair{"event_created_at_ms", false},
                                          std::pair{"event_message_id", true}}) {
    BsonDocument command = create_index_command(collection_, field, unique_and_sparse);
    bson_t reply;
    bson_error_t error;
    bool ok = mongoc_database_write_command_with_opts(database, command.get(), nullptr, &reply,
                                                      &error);
    bson_destroy(&reply);
    if (!ok) {
      result = driver_error(error);
      // Leaves the loop rather than the function, so that `database` is still destroyed before its
      // client goes back to the pool.
      break;
    }
  }
  mongoc_database_destroy(database);
  return result;
}

boost::asio::awaitable<Result<void>> MongoDbClient::insert_event(
    const MongodbOsEventPayload& document) {
  // Converted here so that the store's thread owns everything it touches.
  Result<BsonDocument> bson = event_document_to_bson(document);
  if (!bson) co_return std::move(bson).error();
  auto owned = std::make_shared<BsonDocument>(std::move(*bson));
  std::string id = document.event_message_id;
  // The closure holds `this` bare, so the client must outlive the wait; sharing the document lets
  // the closure be copied without copying the BSON.
  auto insert = [this, owned, id] { return as_result(insert_bson_blocking(owned->get(), id)); };
  co_return co_await executor_.run(std::move(insert));
}

Result<void> MongoDbClient::insert_event_blocking(const MongodbOsEventPayload& document) {
  return as_result(insert_event_outcome(document));
}

InsertOutcome MongoDbClient::insert_event_outcome(const MongodbOsEventPayload& document) {
  Result<BsonDocument> bson = event_document_to_bson(document);
  if (!bson) return InsertOutcome{InsertStatus::permanent_failure, bson.error().message};
  return insert_bson_blocking(bson->get(), document.event_message_id);
}

InsertOutcome MongoDbClient::insert_bson_blocking(const bson_t* document,
                                                  const std::string& message_id) {
  PooledCollection handle(pool_.get(), database_, collection_);
  bson_t reply;
  bson_error_t error;
  bool ok = mongoc_collection_insert_one(handle.collection(), document, nullptr, &reply, &error);
  // Read before the reply is destroyed. `none` also covers failures without a write error, so `ok`
  // is tested first below; a network time-out, say, gives `none` here and ends as
  // `transient_failure`.
  const WriteErrorKind write_error = ok ? WriteErrorKind::none : write_error_kind(&reply);
  bson_destroy(&reply);
  if (ok) return InsertOutcome{};
  if (write_error == WriteErrorKind::duplicate_key) {
    return InsertOutcome{InsertStatus::duplicate,
                         fmt::format("Event with message_id '{}' already exists", message_id)};
  }
  // A write error is the server refusing this document; anything else (no server
  // selected, network, time-out, write concern) is about reaching the store.
  const InsertStatus status = write_error == WriteErrorKind::other ? InsertStatus::permanent_failure
                                                                   : InsertStatus::transient_failure;
  return InsertOutcome{status, driver_error(error).message};
}

boost::asio::awaitable<Result<std::vector<MongodbOsEventPayload>>> MongoDbClient::get_events_since(
    std::int64_t since_ms) {
  auto query = [this, since_ms] { return get_events_since_blocking(since_ms); };
  co_return co_await executor_.run(std::move(query));
}

Result<std::vector<MongodbOsEventPayload>> MongoDbClient::get_events_since_blocking(
    std::int64_t since_ms) {
  BsonDocument filter = BsonDocument();
  bson_t range;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "event_created_at_ms", &range);
  // Inclusive: with `since_ms` 1000, events created at 1000 and 1001 match and one at 999 does
  // not. A caller resuming from the last time it saw gets that event again.
  BSON_APPEND_INT64(&range, "$gte", since_ms);
  bson_append_document_end(filter.get(), &range);
  BsonDocument options = BsonDocument();
  bson_t sort;
  BSON_APPEND_DOCUMENT_BEGIN(options.get(), "sort", &sort);
  BSON_APPEND_INT32(&sort, "event_created_at_ms", 1);
  bson_append_document_end(options.get(), &sort);

  PooledCollection handle(pool_.get(), database_, collection_);
  mongoc_cursor_t* cursor =
      mongoc_collection_find_with_opts(handle.collection(), filter.get(), options.get(), nullptr);
  std::vector<MongodbOsEventPayload> documents;
  const bson_t* raw = nullptr;
  Result<std::vector<MongodbOsEventPayload>> result = std::vector<MongodbOsEventPayload>{};
  bool failed = false;
  // `raw` belongs to the cursor and lasts until the next step, so it is decoded at once.
  while (mongoc_cursor_next(cursor, &raw)) {
    Result<MongodbOsEventPayload> decoded = event_document_from_bson(raw);
    if (!decoded) {
      result = std::move(decoded).error();
      failed = true;
      break;
    }
    documents.push_back(std::move(*decoded));
  }
  bson_error_t error;
  // The loop ends alike after the last document and on a failure, and the cursor's error tells
  // which; a decoding error is kept as it is.
  if (!failed && mongoc_cursor_error(cursor, &error)) {
    result = driver_error(error);
    failed = true;
  }
  mongoc_cursor_destroy(cursor);
  if (failed) return result;
  return documents;
}

}  // namespace tidewire
