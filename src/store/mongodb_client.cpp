/*
 * Stores event documents in one MongoDB collection and reads them back by creation time, through
 * the blocking calls of the C driver. `create` parses the connection string, which also starts the
 * driver, then builds the pool and makes the indexes before anyone gets a client. Each insert path
 * ends in `insert_documents_blocking`: `insert_event` reaches it through the group queue on an
 * executor thread, the blocking variants directly on the caller's thread. There, the driver's
 * single reply for a bulk write is split into one outcome per document. Reads go through a cursor
 * in `visit_events_since_blocking`. Each operation borrows its own client from the shared pool, so
 * threads share no driver handle except the pool.
 */
#include "store/mongodb_client.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/helpers/redact.hpp"
#include "common/log_targets.hpp"
#include "common/logging.hpp"
#include "metrics/service_metrics.hpp"
#include "store/bson_conversion.hpp"
#include "store/driver_log.hpp"
#include "store/pooled_collection.hpp"
#include "store/store_errors.hpp"

namespace tidewire {
namespace {

// The server's code for a write that a unique index refuses. It is singled out so that a repeated
// message id is reported as `duplicate` rather than as a failure.
constexpr int duplicate_key_code = 11000;
/// The largest document a MongoDB server stores.
constexpr std::size_t max_document_bytes = 16 * 1024 * 1024;

/// What a failed call means for the event in hand.
InsertStatus status_of(const bson_error_t& error, const bson_t* reply) {
  // The label is looked up only when there is a reply, since the driver attaches labels there and
  // not to the error itself.
  return status_of_driver_error(error.domain, error.code,
                                reply != nullptr && mongoc_error_has_label(reply, "RetryableWriteError"));
}

// Called from `parse_mongodb_url`, so the driver is running before the first pool is built; the
// flag makes further calls harmless, also from several threads at once.
void init_driver_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The handler first: the driver logs already while it starts (for instance that it
    // keeps its counters in ordinary memory when shared memory is short).
    mongoc_log_set_handler(forward_driver_log, nullptr);
    mongoc_init();
    // The driver keeps its counters in a shared-memory file named after the process.
    // Nothing reads them here, and a process that ends without the driver's cleanup
    // (killed, or stopped while its consumer waits on a peer) would leave the file behind
    // for a later process with the same id to stumble on: the mapping is all it needs.
    shm_unlink(fmt::format("/mongoc-{}", getpid()).c_str());
  });
}

// The driver's text can quote parts of the connection string, so credentials are taken out before
// the message travels on to callers.
Error driver_error(const bson_error_t& error) {
  return Error{redact_url_credentials(error.message)};
}

/// What the reply of an unordered bulk insert says about each document.
struct InsertReply {
  // Fields the server left out keep these defaults; an empty message is later replaced by the
  // error text of the whole write.
  struct WriteError {
    std::int64_t code = 0;
    std::string message;
  };
  // The index counts the documents handed to the driver, not those the caller passed; `sent` in
  // `insert_documents_blocking` translates between the two.
  std::map<std::size_t, WriteError> write_errors;  // by the document's index
  bool write_concern_error = false;
  std::int64_t inserted = 0;
};

// Fields that are missing or of another type are passed over and leave the defaults. That errs on
// the cautious side: with no count read, the sums do not add up and no document is presumed
// stored.
InsertReply read_insert_reply(const bson_t* reply) {
  InsertReply read;
  bson_iter_t iter;
  if (bson_iter_init_find(&iter, reply, "nInserted") && BSON_ITER_HOLDS_NUMBER(&iter)) {
    read.inserted = bson_iter_as_int64(&iter);
  }
  if (bson_iter_init_find(&iter, reply, "writeConcernErrors") && BSON_ITER_HOLDS_ARRAY(&iter)) {
    bson_iter_t errors;
    // The array may be present but empty, so only a first element counts as a write concern error.
    read.write_concern_error = bson_iter_recurse(&iter, &errors) && bson_iter_next(&errors);
  }
  bson_iter_t errors;
  if (!bson_iter_init_find(&iter, reply, "writeErrors") || !BSON_ITER_HOLDS_ARRAY(&iter) ||
      !bson_iter_recurse(&iter, &errors)) {
    return read;
  }
  while (bson_iter_next(&errors)) {
    bson_iter_t field;
    if (!BSON_ITER_HOLDS_DOCUMENT(&errors) || !bson_iter_recurse(&errors, &field)) continue;
    std::optional<std::size_t> index;
    InsertReply::WriteError error;
    while (bson_iter_next(&field)) {
      const std::string_view key = bson_iter_key(&field);
      // A negative index is ignored, as the cast would turn it into a huge position.
      if (key == "index" && BSON_ITER_HOLDS_NUMBER(&field) && bson_iter_as_int64(&field) >= 0) {
        index = static_cast<std::size_t>(bson_iter_as_int64(&field));
      } else if (key == "code" && BSON_ITER_HOLDS_NUMBER(&field)) {
        error.code = bson_iter_as_int64(&field);
      } else if (key == "errmsg" && BSON_ITER_HOLDS_UTF8(&field)) {
        error.message = bson_iter_utf8(&field, nullptr);
      }
    }
    // An error without an index cannot be tied to a document and is dropped. With 3 sent, 2
    // inserted and one such error, 2 + 0 is not 3, so all three are treated as of unknown fate.
    if (index) read.write_errors[*index] = std::move(error);
  }
  return read;
}

// A duplicate becomes an error too, told apart only by its text; callers that need the status use
// `insert_event_outcome`.
Result<void> as_result(const InsertOutcome& outcome) {
  if (outcome.status == InsertStatus::stored) return {};
  return Error{outcome.message};
}

/// {"createIndexes": collection, "indexes": [{"key": {field: 1}, "name": field_1, ...}]}
BsonDocument create_index_command(const std::string& collection, const char* field,
                                  bool unique_and_sparse) {
  // Nested documents are built in place: each child must be closed before its parent is appended
  // to again, hence the ends in reverse order. For `event_message_id` the index is named
  // `event_message_id_1`.
  BsonDocument command = BsonDocument();
  bson_t indexes, index, key;
  std::string name = fmt::format("{}_1", field);
  BSON_APPEND_UTF8(command.get(), "createIndexes", collection.c_str());
  BSON_APPEND_ARRAY_BEGIN(command.get(), "indexes", &indexes);
  BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
  BSON_APPEND_DOCUMENT_BEGIN(&index, "key", &key);
  BSON_APPEND_INT32(&key, field, 1);
  bson_append_document_end(&index, &key);
  BSON_APPEND_UTF8(&index, "name", name.c_str());
  if (unique_and_sparse) {
    BSON_APPEND_BOOL(&index, "unique", true);
    // Sparse leaves documents without the field out of the index, so that several of them do not
    // collide as duplicates.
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

// Takes ownership of `pool`. Members are built in declaration order, so `inserts_` gets a
// reference to `executor_` before that exists; this works only because the constructor of
// `GroupedInserts` stores the reference without using it.
MongoDbClient::MongoDbClient(mongoc_client_pool_t* pool, std::string database,
                             std::string collection)
    : pool_(pool),
      database_(std::move(database)),
      collection_(std::move(collection)),
      inserts_(executor_, insert_writers, insert_group_size,
               [this](std::span<const QueuedInsert> group) { return insert_documents_blocking(collection_, group); }),
      executor_(store_threads) {}

// Building the pool does not yet prove that a server answers; creating the indexes is the first
// real call, so an unreachable server or refused login shows up there as the error returned.
boost::asio::awaitable<Result<std::shared_ptr<MongoDbClient>>> MongoDbClient::create(
    std::string url, std::string database, std::string collection) {
  Result<MongoUri> uri = parse_mongodb_url(url);
  if (!uri) co_return std::move(uri).error();
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri->get());
  if (pool == nullptr) co_return Error{"cannot create a MongoDB client from the connection string"};
  // Version 2 gives errors reported by the server a domain of their own, and `status_of` passes
  // the domain on with the code. It has to be set before the first client is taken from the pool.
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);

  // From here on the client owns the pool, so an early return frees it. The constructor is
  // private, which rules out `make_shared`.
  std::shared_ptr<MongoDbClient> client(
      new MongoDbClient(pool, std::move(database), std::move(collection)));
  MongoDbClient* raw = client.get();
  // Calls are named before awaiting: g++ 12 destroys temporaries of a co_await operand twice.
  auto create_indexes = [raw] { return raw->create_indexes_blocking(); };
  Result<void> indexes = co_await raw->executor_.run(std::move(create_indexes));
  if (!indexes) co_return std::move(indexes).error();
  logging::logger_for(log_targets::mongodb_client)
      ->info("Connected to MongoDB: database={}, collection={}", raw->database_, raw->collection_);
  co_return client;
}

// Groups still queued are then answered by `GroupedInserts::drain` with a transient failure
// instead of being written.
void MongoDbClient::request_stop() { executor_.request_stop(); }

bool MongoDbClient::wait_stopped(std::chrono::steady_clock::time_point deadline) {
  return executor_.wait_idle(deadline);
}

Result<void> MongoDbClient::ping_blocking() {
  PooledCollection handle(pool_.get(), database_, collection_);
  BsonDocument command = BsonDocument();
  BSON_APPEND_INT32(command.get(), "ping", 1);
  bson_t reply;
  bson_error_t error;
  const bool ok =
      mongoc_client_command_simple(handle.client(), database_.c_str(), command.get(), nullptr, &reply, &error);
  // The driver sets up the reply on failure as well, so it is destroyed before the result is
  // looked at.
  bson_destroy(&reply);
  if (!ok) return driver_error(error);
  return {};
}

// Stops at the first index that fails. Asking for an index that exists with the same options
// succeeds, so this can run at every start.
Result<void> MongoDbClient::create_indexes_blocking() {
  PooledCollection handle(pool_.get(), database_, collection_);
  mongoc_database_t* database = mongoc_client_get_database(handle.client(), database_.c_str());
  Result<void> result;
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
      break;
    }
  }
  // Must go before the client it came from; `handle` gives that back only when the function
  // returns.
  mongoc_database_destroy(database);
  return result;
}

// Makes a plain index, neither unique nor sparse.
Result<void> MongoDbClient::create_index_blocking(const std::string& collection, const char* field) {
  PooledCollection handle(pool_.get(), database_, collection);
  BsonDocument command = create_index_command(collection, field, false);
  bson_t reply;
  bson_error_t error;
  mongoc_database_t* database = mongoc_client_get_database(handle.client(), database_.c_str());
  const bool ok = mongoc_database_write_command_with_opts(database, command.get(), nullptr, &reply, &error);
  bson_destroy(&reply);
  mongoc_database_destroy(database);
  if (!ok) return driver_error(error);
  return {};
}

// `document` is held by reference and the coroutine starts only when awaited, so the caller keeps
// it alive until then. A document that cannot be converted fails here without reaching the queue.
boost::asio::awaitable<Result<void>> MongoDbClient::insert_event(
    const MongodbOsEventPayload& document) {
  // Converted here so that the store's thread owns everything it touches.
  Result<BsonDocument> bson = event_document_to_bson(document);
  if (!bson) co_return std::move(bson).error();
  auto queued = inserts_.insert(std::move(*bson), document.event_message_id);
  InsertOutcome outcome = co_await std::move(queued);
  co_return as_result(outcome);
}

Result<void> MongoDbClient::insert_event_blocking(const MongodbOsEventPayload& document) {
  return as_result(insert_event_outcome(document));
}

InsertOutcome MongoDbClient::insert_event_outcome(const MongodbOsEventPayload& document) {
  Result<BsonDocument> bson = event_document_to_bson(document);
  if (!bson) return InsertOutcome{InsertStatus::permanent_failure, bson.error().message};
  // A group of one with an empty home: nobody waits in the queue, the outcome is simply returned.
  const QueuedInsert alone[] = {{std::move(*bson), document.event_message_id, {}}};
  return std::move(insert_documents_blocking(collection_, alone).front());
}

// Documents that cannot be converted are left out of the write, and `converted` leads the outcomes
// back. If the second of three fails, `converted` is {0, 2} and `written[1]` belongs to
// `outcomes[2]`.
std::vector<InsertOutcome> MongoDbClient::insert_events_outcomes(std::span<const MongodbOsEventPayload> documents) {
  std::vector<InsertOutcome> outcomes(documents.size());
  std::vector<QueuedInsert> inserts;
  std::vector<std::size_t> converted;  // the index of each insert's document
  inserts.reserve(documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    Result<BsonDocument> bson = event_document_to_bson(documents[i]);
    if (!bson) {
      outcomes[i] = InsertOutcome{InsertStatus::permanent_failure, bson.error().message};
      continue;
    }
    inserts.push_back(QueuedInsert{std::move(*bson), documents[i].event_message_id, {}});
    converted.push_back(i);
  }
  if (inserts.empty()) return outcomes;
  std::vector<InsertOutcome> written = insert_documents_blocking(collection_, inserts);
  for (std::size_t j = 0; j < converted.size(); ++j) outcomes[converted[j]] = std::move(written[j]);
  return outcomes;
}

// Outcomes start out as `stored`, and only documents that failed or whose fate is unknown are
// overwritten.
std::vector<InsertOutcome> MongoDbClient::insert_documents_blocking(
    const std::string& collection, std::span<const QueuedInsert> inserts) {
  std::vector<InsertOutcome> outcomes(inserts.size());
  BsonDocument options = BsonDocument();
  // In an ordered write the first duplicate would keep all documents after it from being tried.
  BSON_APPEND_BOOL(options.get(), "ordered", false);
  PooledCollection handle(pool_.get(), database_, collection);
  mongoc_bulk_operation_t* bulk =
      mongoc_collection_create_bulk_operation_with_opts(handle.collection(), options.get());
  // The write's own numbering skips documents the driver refused before sending.
  std::vector<std::size_t> sent;
  bson_error_t error;
  for (std::size_t i = 0; i < inserts.size(); ++i) {
    const std::size_t bytes = inserts[i].document.get()->len;
    if (bytes > max_document_bytes) {
      // Refused here: the driver would fail the whole write, which looks like an outage.
      outcomes[i] = InsertOutcome{InsertStatus::permanent_failure,
                                  fmt::format("the document is {} bytes, more than the {} bytes a document may have",
                                              bytes, max_document_bytes)};
    } else if (mongoc_bulk_operation_insert_with_opts(bulk, inserts[i].document.get(), nullptr, &error)) {
      // If the second of four documents is too large, `sent` is {0, 2, 3}, and a server error at
      // index 1 concerns `inserts[2]`.
      sent.push_back(i);
    } else {
      outcomes[i] = InsertOutcome{InsertStatus::permanent_failure, driver_error(error).message};
    }
  }
  // The driver reports executing an empty bulk as an error, so it is not executed.
  if (sent.empty()) {
    mongoc_bulk_operation_destroy(bulk);
    return outcomes;
  }
  bson_t reply;
  const auto started = std::chrono::steady_clock::now();
  const bool ok = mongoc_bulk_operation_execute(bulk, &reply, &error) != 0;
  metrics::ServiceMetrics::instance().store_write(std::chrono::steady_clock::now() - started);
  const InsertReply read = ok ? InsertReply{} : read_insert_reply(&reply);
  // Taken from the reply before it is destroyed; after a success the value goes unused.
  const InsertStatus unknown_fate = ok ? InsertStatus::transient_failure : status_of(error, &reply);
  bson_destroy(&reply);
  mongoc_bulk_operation_destroy(bulk);
  if (ok) return outcomes;

  // Documents without a write error of their own are stored when the counts say so;
  // otherwise (no server, network, time-out, write concern) nothing is known of them, and
  // they are tried again unless the error says another try cannot help.
  const bool others_stored =
      !read.write_concern_error &&
      read.inserted + static_cast<std::int64_t>(read.write_errors.size()) == static_cast<std::int64_t>(sent.size());
  // With 5 sent, 4 inserted and one duplicate, 4 + 1 = 5 and the other four stay `stored`. If the
  // connection breaks and nothing is counted, 0 + 0 is not 5 and all five get `unknown_fate`.
  for (std::size_t position = 0; position < sent.size(); ++position) {
    const std::size_t i = sent[position];
    auto written = read.write_errors.find(position);
    if (written == read.write_errors.end()) {
      if (!others_stored) outcomes[i] = InsertOutcome{unknown_fate, driver_error(error).message};
    } else if (written->second.code == duplicate_key_code) {
      outcomes[i] = InsertOutcome{InsertStatus::duplicate,
                                  fmt::format("Event with message_id '{}' already exists", inserts[i].message_id)};
    } else {
      // The server's error for this document: refused for good, or (an election, a
      // shutdown) to be tried again like an error of the whole write.
      outcomes[i] = InsertOutcome{status_of_server_code(written->second.code),
                                  written->second.message.empty() ? driver_error(error).message
                                                                  : redact_url_credentials(written->second.message)};
    }
  }
  return outcomes;
}

// The query captures `this`, so the client must outlive the wait.
boost::asio::awaitable<Result<std::vector<MongodbOsEventPayload>>> MongoDbClient::get_events_since(
    std::int64_t since_ms) {
  auto query = [this, since_ms] { return get_events_since_blocking(since_ms); };
  co_return co_await executor_.run(std::move(query));
}

// Holds the whole result in memory; after an error the documents read so far are discarded.
Result<std::vector<MongodbOsEventPayload>> MongoDbClient::get_events_since_blocking(
    std::int64_t since_ms) {
  std::vector<MongodbOsEventPayload> documents;
  Result<void> read = visit_events_since_blocking(since_ms, [&](const MongodbOsEventPayload& document) {
    documents.push_back(document);
    return Result<void>{};
  });
  if (!read) return std::move(read).error();
  return documents;
}

// `visit` runs while the cursor is open, so a slow visitor keeps the borrowed client out of the
// pool. Documents visited before an error stay visited.
Result<void> MongoDbClient::visit_events_since_blocking(
    std::int64_t since_ms, const std::function<Result<void>(const MongodbOsEventPayload&)>& visit) {
  BsonDocument filter = BsonDocument();
  bson_t range;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "event_created_at_ms", &range);
  BSON_APPEND_INT64(&range, "$gte", since_ms);
  bson_append_document_end(filter.get(), &range);
  BsonDocument options = BsonDocument();
  bson_t sort;
  BSON_APPEND_DOCUMENT_BEGIN(options.get(), "sort", &sort);
  // The field sorted by is the one indexed in `create_indexes_blocking`, so the server can read in
  // index order instead of sorting in memory. Documents of the same millisecond come in no fixed
  // order.
  BSON_APPEND_INT32(&sort, "event_created_at_ms", 1);
  bson_append_document_end(options.get(), &sort);

  PooledCollection handle(pool_.get(), database_, collection_);
  mongoc_cursor_t* cursor =
      mongoc_collection_find_with_opts(handle.collection(), filter.get(), options.get(), nullptr);
  Result<void> result;
  bool failed = false;
  const bson_t* raw = nullptr;
  // `raw` belongs to the cursor and is valid only until the next step, so it is decoded right
  // away.
  while (mongoc_cursor_next(cursor, &raw)) {
    Result<MongodbOsEventPayload> decoded = event_document_from_bson(raw);
    if (decoded) {
      Result<void> visited = visit(*decoded);
      if (!visited) {
        result = std::move(visited);
        failed = true;
        break;
      }
    } else {
      result = std::move(decoded).error();
      failed = true;
      break;
    }
  }
  bson_error_t error;
  // The loop ends the same way at the last document and at a driver error; only this check tells
  // them apart. It is skipped after a failed visit or decoding, to keep that error.
  if (!failed && mongoc_cursor_error(cursor, &error)) result = driver_error(error);
  // The cursor uses the borrowed client and so goes before `handle` returns it.
  mongoc_cursor_destroy(cursor);
  return result;
}

}  // namespace tidewire
