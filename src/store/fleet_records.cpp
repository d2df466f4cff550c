#include "store/fleet_records.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/helpers/wall_clock.hpp"
#include "resume/resume_id.hpp"
#include "store/bson_conversion.hpp"
#include "store/bson_fields.hpp"
#include "store/mongodb_client.hpp"
#include "store/pooled_collection.hpp"

namespace tidewire {
namespace {

constexpr int duplicate_key_code = 11000;
constexpr const char* fleet_document_id = "fleet";
constexpr const char* epoch_id_prefix = "epoch-after:";
constexpr const char* checkpoint_id_prefix = "process:";
constexpr const char* resume_key_id = "resume-key";

BsonDocument by_id(const std::string& id) {
  BsonDocument filter;
  append_text(filter.get(), "_id", id);
  return filter;
}

/// Inserts `document` unless one with its `_id` is there already; whether it was inserted.
Result<bool> insert_if_absent(mongoc_collection_t* collection, const BsonDocument& document) {
  bson_error_t error;
  if (mongoc_collection_insert_one(collection, document.get(), nullptr, nullptr, &error)) return true;
  if (error.code == duplicate_key_code) return false;
  return store_error(error);
}

std::string new_epoch_name() {
  thread_local boost::uuids::random_generator generator;
  std::string text = boost::uuids::to_string(generator());
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  return text.substr(0, 12);
}

/// Deletes what `filter` matches in rounds of `FleetRecords::purge_round_offsets` offsets
/// from the lowest one left, until none is left, `until` has come or `should_stop` says so;
/// how many went. No statement grows with what a burst left (the development store refuses
/// a delete of more than about 32,000 documents at once); what is left goes next time.
Result<std::int64_t> delete_in_rounds(mongoc_collection_t* collection, const BsonDocument& filter,
                                      std::chrono::steady_clock::time_point until,
                                      const std::function<bool()>& should_stop) {
  BsonDocument lowest_first;
  bson_t sort, projection;
  BSON_APPEND_DOCUMENT_BEGIN(lowest_first.get(), "sort", &sort);
  BSON_APPEND_INT32(&sort, "offset", 1);
  bson_append_document_end(lowest_first.get(), &sort);
  BSON_APPEND_DOCUMENT_BEGIN(lowest_first.get(), "projection", &projection);
  BSON_APPEND_INT32(&projection, "offset", 1);
  bson_append_document_end(lowest_first.get(), &projection);
  BSON_APPEND_INT64(lowest_first.get(), "limit", 1);
  std::int64_t deleted = 0;
  while (std::chrono::steady_clock::now() < until && !(should_stop && should_stop())) {
    std::optional<std::int64_t> lowest;
    Result<void> found =
        visit(collection, filter, lowest_first, [&](const bson_t* document) { lowest = number_field(document, "offset"); });
    if (!found) return std::move(found).error();
    if (!lowest) break;
    // {"$and": [filter, {"offset": {"$lt": lowest + purge_round_offsets}}]}
    BsonDocument stretch;
    bson_t both, first, second, below;
    BSON_APPEND_ARRAY_BEGIN(stretch.get(), "$and", &both);
    BSON_APPEND_DOCUMENT_BEGIN(&both, "0", &first);
    bson_concat(&first, filter.get());
    bson_append_document_end(&both, &first);
    BSON_APPEND_DOCUMENT_BEGIN(&both, "1", &second);
    BSON_APPEND_DOCUMENT_BEGIN(&second, "offset", &below);
    BSON_APPEND_INT64(&below, "$lt", *lowest + FleetRecords::purge_round_offsets);
    bson_append_document_end(&second, &below);
    bson_append_document_end(&both, &second);
    bson_append_array_end(stretch.get(), &both);
    bson_t reply;
    bson_error_t error;
    const bool ok = mongoc_collection_delete_many(collection, stretch.get(), nullptr, &reply, &error);
    if (ok) deleted += number_field(&reply, "deletedCount");
    bson_destroy(&reply);
    if (!ok) return store_error(error);
  }
  return deleted;
}

}  // namespace

FleetRecords::FleetRecords(std::shared_ptr<MongoDbClient> store)
    : store_(std::move(store)),
      collection_(store_->collection() + "_fleet"),
      claims_collection_(store_->collection() + "_fleet_claims"),
      reads_collection_(store_->collection() + "_fleet_reads") {}

Result<std::string> FleetRecords::join_blocking(const std::string& digest) {
  PooledCollection handle(store_->pool(), store_->database(), collection_);
  BsonDocument fleet = by_id(fleet_document_id);
  append_text(fleet.get(), "kind", "fleet");
  append_text(fleet.get(), "digest", digest);
  if (Result<bool> inserted = insert_if_absent(handle.collection(), fleet); !inserted) {
    return std::move(inserted).error();
  }
  std::string recorded;
  Result<void> read = visit(handle.collection(), by_id(fleet_document_id), BsonDocument(),
                            [&](const bson_t* document) { recorded = text_field(document, "digest"); });
  if (!read) return std::move(read).error();
  if (recorded.empty()) return Error{"the fleet's digest cannot be read back from " + collection_};
  return recorded;
}

Result<FleetRecords::ResumeKey> FleetRecords::resume_key_blocking() {
  PooledCollection handle(store_->pool(), store_->database(), collection_);
  BsonDocument key = by_id(resume_key_id);
  append_text(key.get(), "kind", "resume-key");
  append_text(key.get(), "tag", resume::new_instance_tag());
  append_text(key.get(), "secret", resume::new_instance_secret());
  if (Result<bool> inserted = insert_if_absent(handle.collection(), key); !inserted) {
    return std::move(inserted).error();
  }
  ResumeKey recorded;
  Result<void> read = visit(handle.collection(), by_id(resume_key_id), BsonDocument(), [&](const bson_t* document) {
    recorded = ResumeKey{text_field(document, "tag"), text_field(document, "secret")};
  });
  if (!read) return std::move(read).error();
  if (recorded.tag.empty() || recorded.secret.size() < 16) {
    return Error{"the fleet's resume key in " + collection_ + " is missing or too short"};
  }
  return recorded;
}

Result<std::string> FleetRecords::epoch_after_blocking(const std::string& previous) {
  PooledCollection handle(store_->pool(), store_->database(), collection_);
  const std::string id = epoch_id_prefix + previous;
  BsonDocument epoch = by_id(id);
  append_text(epoch.get(), "kind", "epoch");
  append_text(epoch.get(), "previous", previous);
  append_text(epoch.get(), "name", new_epoch_name());
  BSON_APPEND_INT64(epoch.get(), "at_ms", current_time_ms());
  // Another process that found the same end of `previous` may have made it first: its
  // name holds for all.
  if (Result<bool> inserted = insert_if_absent(handle.collection(), epoch); !inserted) {
    return std::move(inserted).error();
  }
  std::string name;
  Result<void> read =
      visit(handle.collection(), by_id(id), BsonDocument(), [&](const bson_t* document) { name = text_field(document, "name"); });
  if (!read) return std::move(read).error();
  if (name.empty()) return Error{"the fleet's epoch cannot be read back from " + collection_};
  return name;
}

Result<std::string> FleetRecords::latest_epoch_blocking() {
  PooledCollection handle(store_->pool(), store_->database(), collection_);
  BsonDocument filter;
  append_text(filter.get(), "kind", "epoch");
  std::map<std::string, std::string> next_of;  // previous -> name
  Result<void> read = visit(handle.collection(), filter, BsonDocument(), [&](const bson_t* document) {
    next_of[text_field(document, "previous")] = text_field(document, "name");
  });
  if (!read) return std::move(read).error();
  std::string latest;
  // Each epoch names the one before it; at most as many steps as there are epochs.
  for (std::size_t steps = 0; steps <= next_of.size(); ++steps) {
    auto next = next_of.find(latest);
    if (next == next_of.end() || next->second.empty()) break;
    latest = next->second;
  }
  return latest;
}

Result<void> FleetRecords::record_checkpoint_blocking(const std::string& process, const Checkpoint& checkpoint) {
  PooledCollection handle(store_->pool(), store_->database(), collection_);
  const std::string id = checkpoint_id_prefix + process;
  BsonDocument document = by_id(id);
  append_text(document.get(), "kind", "checkpoint");
  append_text(document.get(), "epoch", checkpoint.epoch);
  BSON_APPEND_INT64(document.get(), "offset", checkpoint.offset);
  append_text(document.get(), "digest", checkpoint.digest);
  BSON_APPEND_INT64(document.get(), "at_ms", current_time_ms());
  BsonDocument options;
  BSON_APPEND_BOOL(options.get(), "upsert", true);
  bson_error_t error;
  if (!mongoc_collection_replace_one(handle.collection(), by_id(id).get(), document.get(), options.get(), nullptr,
                                     &error)) {
    return store_error(error);
  }
  return {};
}

Result<std::optional<FleetRecords::Checkpoint>> FleetRecords::furthest_checkpoint_blocking(const std::string& epoch) {
  PooledCollection handle(store_->pool(), store_->database(), collection_);
  BsonDocument filter;
  append_text(filter.get(), "kind", "checkpoint");
  append_text(filter.get(), "epoch", epoch);
  std::optional<Checkpoint> furthest;
  Result<void> read = visit(handle.collection(), filter, BsonDocument(), [&](const bson_t* document) {
    Checkpoint checkpoint{epoch, number_field(document, "offset"), text_field(document, "digest"),
                          number_field(document, "at_ms")};
    if (!furthest || checkpoint.offset > furthest->offset) furthest = std::move(checkpoint);
  });
  if (!read) return std::move(read).error();
  return furthest;
}

Result<std::int64_t> FleetRecords::purge_claims_blocking(const std::string& epoch, std::int64_t live_since_ms,
                                                         const std::function<bool()>& should_stop) {
  // A process still reading an older epoch leaves the newer epoch's claims alone.
  Result<std::string> latest = latest_epoch_blocking();
  if (!latest) return std::move(latest).error();
  if (*latest != epoch) return 0;
  {
    PooledCollection handle(store_->pool(), store_->database(), collection_);
    BsonDocument stale;
    append_text(stale.get(), "kind", "checkpoint");
    bson_t before;
    BSON_APPEND_DOCUMENT_BEGIN(stale.get(), "at_ms", &before);
    BSON_APPEND_INT64(&before, "$lt", current_time_ms() - 24 * 3600 * 1000);
    bson_append_document_end(stale.get(), &before);
    bson_error_t error;
    if (!mongoc_collection_delete_many(handle.collection(), stale.get(), nullptr, nullptr, &error)) {
      return store_error(error);
    }
  }
  std::optional<std::int64_t> slowest;
  {
    PooledCollection handle(store_->pool(), store_->database(), collection_);
    BsonDocument filter;
    append_text(filter.get(), "kind", "checkpoint");
    append_text(filter.get(), "epoch", epoch);
    Result<void> read = visit(handle.collection(), filter, BsonDocument(), [&](const bson_t* document) {
      if (number_field(document, "at_ms") < live_since_ms) return;
      const std::int64_t offset = number_field(document, "offset");
      slowest = slowest ? std::min(*slowest, offset) : offset;
    });
    if (!read) return std::move(read).error();
  }
  PooledCollection handle(store_->pool(), store_->database(), claims_collection_);
  std::int64_t deleted = 0;
  const auto until = std::chrono::steady_clock::now() + purge_longest;
  auto delete_where = [&](const BsonDocument& filter) -> Result<void> {
    Result<std::int64_t> gone = delete_in_rounds(handle.collection(), filter, until, should_stop);
    if (!gone) return std::move(gone).error();
    deleted += *gone;
    return {};
  };
  BsonDocument other_epochs;
  bson_t not_this;
  BSON_APPEND_DOCUMENT_BEGIN(other_epochs.get(), "epoch", &not_this);
  BSON_APPEND_UTF8(&not_this, "$ne", epoch.c_str());
  bson_append_document_end(other_epochs.get(), &not_this);
  if (Result<void> done = delete_where(other_epochs); !done) return std::move(done).error();
  if (slowest) {
    BsonDocument passed;
    append_text(passed.get(), "epoch", epoch);
    bson_t below;
    BSON_APPEND_DOCUMENT_BEGIN(passed.get(), "offset", &below);
    BSON_APPEND_INT64(&below, "$lt", *slowest);
    bson_append_document_end(passed.get(), &below);
    if (Result<void> done = delete_where(passed); !done) return std::move(done).error();
  }
  return deleted;
}

namespace {

/// {"epoch": epoch, field: {"$gte": first, "$lte": last}}
BsonDocument offsets_between(const char* field, const std::string& epoch, std::int64_t first, std::int64_t last,
                             const char* epoch_field = "epoch") {
  BsonDocument filter;
  append_text(filter.get(), epoch_field, epoch);
  bson_t range;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), field, &range);
  BSON_APPEND_INT64(&range, "$gte", first);
  BSON_APPEND_INT64(&range, "$lte", last);
  bson_append_document_end(filter.get(), &range);
  return filter;
}

}  // namespace

Result<void> FleetRecords::index_stored_places_blocking() {
  return store_->create_index_blocking(store_->collection(), "stream_offset");
}

Result<void> FleetRecords::index_records_blocking() {
  if (Result<void> claims = store_->create_index_blocking(claims_collection_, "offset"); !claims) return claims;
  return store_->create_index_blocking(reads_collection_, "offset");
}

Result<std::set<std::int64_t>> FleetRecords::stored_offsets_blocking(const std::string& epoch, std::int64_t first,
                                                                     std::int64_t last) {
  PooledCollection handle(store_->pool(), store_->database(), store_->collection());
  BsonDocument options;
  bson_t projection;
  BSON_APPEND_DOCUMENT_BEGIN(options.get(), "projection", &projection);
  BSON_APPEND_INT32(&projection, "stream_offset", 1);
  BSON_APPEND_INT32(&projection, "_id", 0);
  bson_append_document_end(options.get(), &projection);
  std::set<std::int64_t> offsets;
  Result<void> read = visit(handle.collection(), offsets_between("stream_offset", epoch, first, last, "stream_epoch"),
                            options, [&](const bson_t* document) { offsets.insert(number_field(document, "stream_offset")); });
  if (!read) return std::move(read).error();
  return offsets;
}

Result<FleetRecords::ChainRead> FleetRecords::keep_chain_read_blocking(const std::string& epoch, std::int64_t offset,
                                                                      const ChainRead& read) {
  PooledCollection handle(store_->pool(), store_->database(), reads_collection_);
  const std::string id = epoch + "/" + std::to_string(offset);
  BsonDocument kept = by_id(id);
  append_text(kept.get(), "epoch", epoch);
  BSON_APPEND_INT64(kept.get(), "offset", offset);
  append_text(kept.get(), "key", read.key);
  append_text(kept.get(), "json", read.json);
  BSON_APPEND_INT64(kept.get(), "at_ms", current_time_ms());
  Result<bool> inserted = insert_if_absent(handle.collection(), kept);
  if (!inserted) return std::move(inserted).error();
  if (*inserted) return read;
  std::optional<ChainRead> first;
  Result<void> found = visit(handle.collection(), by_id(id), BsonDocument(), [&](const bson_t* document) {
    first = ChainRead{text_field(document, "key"), text_field(document, "json")};
  });
  if (!found) return std::move(found).error();
  if (!first) return Error{"the chain read kept for offset " + std::to_string(offset) + " cannot be read back"};
  return *first;
}

Result<std::map<std::int64_t, FleetRecords::ChainRead>> FleetRecords::chain_reads_blocking(const std::string& epoch,
                                                                                          std::int64_t first,
                                                                                          std::int64_t last) {
  PooledCollection handle(store_->pool(), store_->database(), reads_collection_);
  std::map<std::int64_t, ChainRead> reads;
  Result<void> read = visit(handle.collection(), offsets_between("offset", epoch, first, last), BsonDocument(),
                            [&](const bson_t* document) {
                              reads[number_field(document, "offset")] =
                                  ChainRead{text_field(document, "key"), text_field(document, "json")};
                            });
  if (!read) return std::move(read).error();
  return reads;
}

Result<std::int64_t> FleetRecords::purge_chain_reads_blocking(std::int64_t before_ms,
                                                              const std::function<bool()>& should_stop) {
  PooledCollection handle(store_->pool(), store_->database(), reads_collection_);
  BsonDocument old;
  bson_t before;
  BSON_APPEND_DOCUMENT_BEGIN(old.get(), "at_ms", &before);
  BSON_APPEND_INT64(&before, "$lt", before_ms);
  bson_append_document_end(old.get(), &before);
  return delete_in_rounds(handle.collection(), old, std::chrono::steady_clock::now() + purge_longest, should_stop);
}

namespace {

constexpr const char* stored_id_prefix = "stored:";

}  // namespace

Result<void> FleetRecords::say_stored_blocking(const std::vector<StoredAt>& stored) {
  if (stored.empty()) return {};
  PooledCollection handle(store_->pool(), store_->database(), claims_collection_);
  std::vector<BsonDocument> documents;
  documents.reserve(stored.size());
  // bson_t is over-aligned: a plain array of pointers to it, not a vector.
  auto pointers = std::make_unique<const bson_t*[]>(stored.size());
  std::size_t count = 0;
  for (const StoredAt& at : stored) {
    BsonDocument document = by_id(stored_id_prefix + at.message_id);
    append_text(document.get(), "epoch", at.place.epoch);
    BSON_APPEND_INT64(document.get(), "offset", at.place.offset);
    BSON_APPEND_INT64(document.get(), "at_ms", current_time_ms());
    documents.push_back(std::move(document));
    pointers[count++] = documents.back().get();
  }
  BsonDocument options;
  BSON_APPEND_BOOL(options.get(), "ordered", false);
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_collection_insert_many(handle.collection(), pointers.get(), count, options.get(),
                                                &reply, &error);
  bson_destroy(&reply);
  // An event recorded before (a second try) is a duplicate: the record stands.
  if (!ok && error.code != duplicate_key_code) return store_error(error);
  return {};
}

Result<std::map<std::string, FleetRecords::Place>> FleetRecords::stored_places_blocking(const std::string& message_id,
                                                                                      const std::string& epoch,
                                                                                      std::int64_t first,
                                                                                      std::int64_t last) {
  PooledCollection handle(store_->pool(), store_->database(), claims_collection_);
  const std::string own_id = stored_id_prefix + message_id;
  std::map<std::string, Place> places;
  std::size_t visited = 0;
  auto read_where = [&](const BsonDocument& filter, const BsonDocument& options) {
    return visit(handle.collection(), filter, options, [&](const bson_t* document) {
      ++visited;
      const std::string id = text_field(document, "_id");
      if (!id.starts_with(stored_id_prefix)) return;
      places.insert_or_assign(id.substr(std::string_view(stored_id_prefix).size()),
                              Place{text_field(document, "epoch"), number_field(document, "offset")});
    });
  };
  if (last < first) {
    if (Result<void> read = read_where(by_id(own_id), BsonDocument()); !read) return std::move(read).error();
    return places;
  }
  // {"$or": [{"_id": own_id}, {"epoch": epoch, "offset": {"$gte": first, "$lte": last}}]}
  BsonDocument filter;
  bson_t either, own, near;
  BSON_APPEND_ARRAY_BEGIN(filter.get(), "$or", &either);
  BSON_APPEND_DOCUMENT_BEGIN(&either, "0", &own);
  BSON_APPEND_UTF8(&own, "_id", own_id.c_str());
  bson_append_document_end(&either, &own);
  BSON_APPEND_DOCUMENT_BEGIN(&either, "1", &near);
  {
    BsonDocument range = offsets_between("offset", epoch, first, last);
    bson_concat(&near, range.get());
  }
  bson_append_document_end(&either, &near);
  bson_append_array_end(filter.get(), &either);
  BsonDocument options;
  BSON_APPEND_INT64(options.get(), "limit", static_cast<std::int64_t>(max_stored_places_read));
  if (Result<void> read = read_where(filter, options); !read) return std::move(read).error();
  // Cut at the limit, the read may have left out the record asked for.
  if (visited >= max_stored_places_read && !places.contains(message_id)) {
    if (Result<void> read = read_where(by_id(own_id), BsonDocument()); !read) return std::move(read).error();
  }
  return places;
}

Result<std::optional<FleetRecords::Place>> FleetRecords::stored_place_of_event_blocking(const std::string& message_id) {
  PooledCollection handle(store_->pool(), store_->database(), store_->collection());
  BsonDocument filter;
  append_text(filter.get(), "event_message_id", message_id);
  std::optional<Place> place;
  Result<void> read = visit(handle.collection(), filter, BsonDocument(), [&](const bson_t* document) {
    place = Place{text_field(document, "stream_epoch"), number_field(document, "stream_offset")};
  });
  if (!read) return std::move(read).error();
  return place;
}

}  // namespace tidewire
