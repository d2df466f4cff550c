#include "store/resume_log.hpp"

#include <algorithm>
#include <future>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/helpers/wall_clock.hpp"
#include "common/log_targets.hpp"
#include "common/logging.hpp"
#include "metrics/service_metrics.hpp"
#include "models/os_event_payload.hpp"
#include "store/bson_conversion.hpp"
#include "store/bson_fields.hpp"
#include "store/grouped_inserts.hpp"
#include "store/mongodb_client.hpp"
#include "store/pooled_collection.hpp"
#include "store/resume_block.hpp"

namespace tidewire {
namespace {


constexpr std::array<StreamKind, stream_kind_count> all_kinds{StreamKind::all_events, StreamKind::request,
                                                                       StreamKind::deposit};
constexpr std::string_view instance_document_id = "instance";
/// How long a read waits for the clients that come back with the first one.
constexpr std::chrono::milliseconds read_gathering{250};
/// Numbers reserved at once: one write of the reservation per this many items.
constexpr std::uint64_t reserve_block = 1024;

/// Blocks of fewer items or bytes than these are merged with the next ones of their kind,
/// by this many at a time or once they hold this many bytes; merged blocks are merged
/// again by this many at a time, within a block's span and bytes.
constexpr std::size_t small_block_items = 64;
constexpr std::size_t small_block_bytes = std::size_t{256} << 10;
constexpr std::size_t merged_blocks = 64;
constexpr std::size_t merged_bytes = std::size_t{1} << 20;
static_assert(merged_blocks * small_block_items <= ResumeLog::block_span);
/// Blocks merged into others are deleted together, once this long has passed since the
/// last such delete or once this many wait, and at each purge: on FerretDB's SQLite backend
/// a delete reads the whole collection whatever its filter (a log of an hour, tens of MB,
/// in about a second), so one delete per merge (one or two a second at 100 items a second)
/// would keep it reading all the time. Not more at once: the delete holds the database's
/// writes for a moment per block deleted.
constexpr std::chrono::seconds merged_delete_interval{5};
constexpr std::size_t merged_away_held = 256;

auto logger() {
  static const auto instance = logging::logger_for(log_targets::mongodb_client);
  return instance;
}

const char* kind_field(StreamKind kind) { return letter_of(kind); }

std::size_t index_of(StreamKind kind) { return static_cast<std::size_t>(kind); }

/// The document holding the highest number reserved for a kind.
std::string reservation_id(StreamKind kind) { return std::string("reserved:") + kind_field(kind); }

Error driver_error(const bson_error_t& error) { return store_error(error); }

/// {"createIndexes": collection, "indexes": [{"key": {fields: 1...}, "name": ..., "unique": ...}]}
BsonDocument index_command(const std::string& collection, std::initializer_list<const char*> fields, bool unique) {
  BsonDocument command;
  bson_t indexes, index, key;
  std::string name;
  BSON_APPEND_UTF8(command.get(), "createIndexes", collection.c_str());
  BSON_APPEND_ARRAY_BEGIN(command.get(), "indexes", &indexes);
  BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
  BSON_APPEND_DOCUMENT_BEGIN(&index, "key", &key);
  for (const char* field : fields) {
    BSON_APPEND_INT32(&key, field, 1);
    name += fmt::format("{}{}_1", name.empty() ? "" : "_", field);
  }
  bson_append_document_end(&index, &key);
  BSON_APPEND_UTF8(&index, "name", name.c_str());
  if (unique) BSON_APPEND_BOOL(&index, "unique", true);
  bson_append_document_end(&indexes, &index);
  bson_append_array_end(command.get(), &indexes);
  return command;
}

/// The id of the block of `kind` holding the numbers first..last.
std::string block_id(StreamKind kind, std::uint64_t first, std::uint64_t last) {
  return fmt::format("{}@{}-{}", kind_field(kind), first, last);
}

/// {_id, kind, first, last, at_ms (its newest item's), items (packed)}.
template <typename Block>
BsonDocument block_document(StreamKind kind, const Block& block) {
  BsonDocument document;
  append_text(document.get(), "_id", block.id);
  BSON_APPEND_UTF8(document.get(), "kind", kind_field(kind));
  BSON_APPEND_INT64(document.get(), "first", static_cast<std::int64_t>(block.first));
  BSON_APPEND_INT64(document.get(), "last", static_cast<std::int64_t>(block.last));
  BSON_APPEND_INT64(document.get(), "at_ms", block.at_ms);
  const std::string stored = resume_block::compress(block.packed);
  bson_append_binary(document.get(), "items", -1, BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const std::uint8_t*>(stored.data()), static_cast<std::uint32_t>(stored.size()));
  return document;
}

/// Calls `each(const resume_block::ItemView&)` for the items of a stored block; an error
/// when the block is not one this log wrote.
template <typename Each>
Result<std::size_t> for_each_block_item(const bson_t* document, const Each& each) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, document, "items") || !BSON_ITER_HOLDS_BINARY(&iter)) {
    return Error{"a block of the resume log has no items"};
  }
  bson_subtype_t subtype;
  std::uint32_t length = 0;
  const std::uint8_t* bytes = nullptr;
  bson_iter_binary(&iter, &subtype, &length, &bytes);
  Result<std::string> packed = resume_block::decompress({reinterpret_cast<const char*>(bytes), length});
  if (!packed) return std::move(packed).error();
  return resume_block::for_each_item(*packed, each);
}

}  // namespace

ResumeLog::ResumeLog(std::shared_ptr<MongoDbClient> store, std::chrono::seconds retention, const WallClock& clock)
    : store_(std::move(store)),
      collection_(store_->collection() + "_resume"),
      retention_(retention),
      clock_(&clock),
      reader_(read_threads),
      writer_(1) {}

ResumeLog::~ResumeLog() {
  request_stop();
  if (purger_.joinable()) purger_.join();
}

Result<std::shared_ptr<ResumeLog>> ResumeLog::open_blocking(std::shared_ptr<MongoDbClient> store,
                                                            std::chrono::seconds retention, const WallClock& clock) {
  // The log's writes go before the others: items wait for them before they are sent.
  store->take_turns_for_writes();
  std::shared_ptr<ResumeLog> log(new ResumeLog(std::move(store), retention, clock));
  if (Result<void> opened = log->open_collection_blocking(); !opened) return std::move(opened).error();
  log->purger_ = std::thread([raw = log.get()] { raw->run_purges(); });
  return log;
}

Result<void> ResumeLog::open_collection_blocking() {
  PooledCollection handle(store_->pool(), store_->database(), collection_);
  mongoc_database_t* database = mongoc_client_get_database(handle.client(), store_->database().c_str());
  // A log of the first layout (one document per item, version 0.11.0) is known by its
  // index: its items are dropped, and so is the instance's key, so that a client resuming
  // from one of its ids is reset (`unknown`) rather than missing what it held. The
  // reservations stay: numbers are never given twice.
  bool first_layout = false;
  {
    mongoc_cursor_t* indexes = mongoc_collection_find_indexes_with_opts(handle.collection(), nullptr);
    const bson_t* index = nullptr;
    while (mongoc_cursor_next(indexes, &index)) first_layout = first_layout || text_field(index, "name") == "kind_1_seq_1";
    mongoc_cursor_destroy(indexes);
  }
  if (first_layout) {
    // Items have a kind and a number; reservations a number only.
    BsonDocument items;
    for (const char* field : {"kind", "seq"}) {
      bson_t exists;
      BSON_APPEND_DOCUMENT_BEGIN(items.get(), field, &exists);
      BSON_APPEND_BOOL(&exists, "$exists", true);
      bson_append_document_end(items.get(), &exists);
    }
    BsonDocument instance;
    append_text(instance.get(), "_id", instance_document_id);
    bson_error_t error;
    if (!mongoc_collection_delete_many(handle.collection(), items.get(), nullptr, nullptr, &error) ||
        !mongoc_collection_delete_one(handle.collection(), instance.get(), nullptr, nullptr, &error)) {
      mongoc_database_destroy(database);
      return Error{"cannot clear the earlier layout of the resume log " + collection_ + ": " +
                   driver_error(error).message};
    }
    // Last: until then a start that fails here finds the earlier layout again.
    for (const char* name : {"kind_1_seq_1", "kind_1_key_1_seq_1"}) {
      BsonDocument drop;
      BSON_APPEND_UTF8(drop.get(), "dropIndexes", collection_.c_str());
      BSON_APPEND_UTF8(drop.get(), "index", name);
      bson_t reply;
      mongoc_database_write_command_with_opts(database, drop.get(), nullptr, &reply, nullptr);
      bson_destroy(&reply);
    }
    logger()->warn("The resume log {} was written by an earlier version: its items are dropped, and clients "
                   "resuming from its ids are reset",
                   collection_);
  }
  // Reads look for the blocks of a kind by their first number; the purge by their time.
  const std::array<BsonDocument, 2> commands{index_command(collection_, {"kind", "first"}, false),
                                             index_command(collection_, {"at_ms"}, false)};
  for (const BsonDocument& command : commands) {
    bson_t reply;
    bson_error_t error;
    const bool ok = mongoc_database_write_command_with_opts(database, command.get(), nullptr, &reply, &error);
    bson_destroy(&reply);
    if (!ok) {
      mongoc_database_destroy(database);
      return Error{"cannot index the resume log " + collection_ + ": " + driver_error(error).message};
    }
  }
  mongoc_database_destroy(database);

  // The instance's tag and secret: made by the first start, read by every later one.
  auto read_instance = [&]() -> Result<bool> {
    BsonDocument filter;
    append_text(filter.get(), "_id", instance_document_id);
    bool found = false;
    Result<void> read = visit(handle.collection(), filter, BsonDocument(), [&](const bson_t* document) {
      std::string tag = text_field(document, "tag");
      std::string secret = text_field(document, "secret");
      if (tag.empty() || secret.empty()) return;
      ids_ = resume::ResumeIds(std::move(tag), std::move(secret));
      found = true;
    });
    if (!read) return std::move(read).error();
    return found;
  };
  Result<bool> found = read_instance();
  if (!found) return Error{"cannot read the resume log " + collection_ + ": " + found.error().message};
  if (!*found) {
    BsonDocument instance;
    append_text(instance.get(), "_id", instance_document_id);
    append_text(instance.get(), "tag", resume::new_instance_tag());
    append_text(instance.get(), "secret", resume::new_instance_secret());
    bson_error_t error;
    // A start that raced this one may have written it first: then its values hold.
    mongoc_collection_insert_one(handle.collection(), instance.get(), nullptr, nullptr, &error);
    found = read_instance();
    if (!found || !*found) {
      return Error{"cannot record the instance in the resume log " + collection_ + ": " +
                   (found ? driver_error(error).message : found.error().message)};
    }
  }

  // Each kind's numbers go on from its reservation, read by `_id` (a store that scans for
  // anything else answers that at once, however large the log).
  for (StreamKind kind : all_kinds) {
    BsonDocument filter;
    append_text(filter.get(), "_id", reservation_id(kind));
    std::uint64_t reserved = 0;
    Result<void> read = visit(handle.collection(), filter, BsonDocument(), [&](const bson_t* document) {
      reserved = static_cast<std::uint64_t>(std::max<std::int64_t>(number_field(document, "seq"), 0));
    });
    if (!read) return Error{"cannot read the resume log " + collection_ + ": " + read.error().message};
    seeded_[index_of(kind)] = reserved;
    reserved_[index_of(kind)] = reserved;
    next_seq_[index_of(kind)] = reserved + 1;
  }
  logger()->info("Resume log ready: collection={}, retention={} s", collection_, retention_.count());
  return {};
}

void ResumeLog::write(ResumeEntry entry, std::function<void(InsertOutcome)> done) {
  // Its write goes before the store's other writes, an item waiting on it.
  store_->write_turns().expect_first();
  if (queue_.add(Queued{std::move(entry), std::move(done)})) writer_.post([this] { drain(); });
}

InsertOutcome ResumeLog::write_blocking(ResumeEntry entry) {
  std::promise<InsertOutcome> outcome;
  std::future<InsertOutcome> written = outcome.get_future();
  write(std::move(entry), [&outcome](InsertOutcome result) { outcome.set_value(std::move(result)); });
  return written.get();
}

boost::asio::awaitable<InsertOutcome> ResumeLog::write_async(ResumeEntry entry) {
  return wait_for_answer<InsertOutcome>([this, entry = std::move(entry)](AnswerHome<InsertOutcome> home) mutable {
    write(std::move(entry), [home = std::move(home)](InsertOutcome outcome) mutable {
      std::move(home).post(std::move(outcome));
    });
  });
}

void ResumeLog::drain() {
  for (;;) {
    std::vector<Queued> group = queue_.take(group_size);
    if (group.empty()) return;
    write_group(group);
  }
}

Result<void> ResumeLog::reserve_blocking(const std::array<std::size_t, stream_kind_count>& wanted) {
  std::optional<PooledCollection> handle;
  for (StreamKind kind : all_kinds) {
    const std::size_t k = index_of(kind);
    if (wanted[k] == 0 || next_seq_[k] + wanted[k] - 1 <= reserved_[k]) continue;
    const std::uint64_t reserved = next_seq_[k] + wanted[k] - 1 + reserve_block;
    if (!handle) handle.emplace(store_->pool(), store_->database(), collection_);
    BsonDocument filter;
    append_text(filter.get(), "_id", reservation_id(kind));
    BsonDocument update;
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
    BSON_APPEND_INT64(&set, "seq", static_cast<std::int64_t>(reserved));
    bson_append_document_end(update.get(), &set);
    BsonDocument options;
    BSON_APPEND_BOOL(options.get(), "upsert", true);
    bson_error_t error;
    if (!mongoc_collection_update_one(handle->collection(), filter.get(), update.get(), options.get(), nullptr,
                                      &error)) {
      return driver_error(error);
    }
    reserved_[k] = reserved;
  }
  return {};
}

void ResumeLog::write_group(std::vector<Queued>& group) {
  // Announced when queued; the store's other writes let them go first until they ask.
  WriteTurns::OnTheirWay on_their_way(store_->write_turns(), group.size());
  const std::int64_t at_ms = clock_->now_ms();
  auto answer_all = [&](const std::string& message) {
    for (Queued& queued : group) {
      if (queued.done) queued.done(InsertOutcome{InsertStatus::transient_failure, message});
    }
  };
  if (writer_.stopping()) return answer_all("the service is stopping");

  // Items whose event came again: kept already (now or in this group), they are not kept
  // or sent again.
  std::vector<bool> skipped(group.size(), false);
  for (std::size_t i = 0; i < group.size(); ++i) {
    const ResumeEntry& entry = group[i].entry;
    if (!entry.check_source || entry.source.empty()) continue;
    Result<bool> kept = false;
    for (std::size_t j = 0; j < i && !*kept; ++j) {
      kept = !skipped[j] && group[j].entry.kind == entry.kind && group[j].entry.source == entry.source;
    }
    if (!*kept) {
      try {
        kept = kept_before_blocking(entry.kind, entry.source);
      } catch (const std::exception& e) {
        kept = Error{e.what()};
      }
    }
    if (!kept || *kept) {
      skipped[i] = true;
      InsertOutcome outcome = kept ? InsertOutcome{InsertStatus::duplicate, "kept before"}
                                   : InsertOutcome{InsertStatus::transient_failure, kept.error().message};
      if (group[i].done) group[i].done(std::move(outcome));
      group[i].done = nullptr;
    }
  }

  // Numbers are handed out only once reserved in the store: a restart goes on past them,
  // whatever was written of the items.
  std::array<std::size_t, stream_kind_count> wanted{};
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (!skipped[i]) ++wanted[index_of(group[i].entry.kind)];
  }
  Result<void> reserved;
  try {
    reserved = reserve_blocking(wanted);
  } catch (const std::exception& e) {
    reserved = Error{e.what()};
  }
  if (!reserved) return answer_all(reserved.error().message);

  // The items of each kind, in order, into blocks of at most `block_bytes` of JSON.
  struct Block {
    StreamKind kind;
    SmallBlock made;
    std::size_t items = 0;
    std::size_t json_bytes = 0;
  };
  std::vector<Block> blocks;
  std::array<std::optional<std::size_t>, stream_kind_count> open{};
  std::vector<resume::StreamPlace> places(group.size());
  std::vector<std::size_t> block_of(group.size(), 0);
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (skipped[i]) continue;
    const ResumeEntry& entry = group[i].entry;
    const std::size_t k = index_of(entry.kind);
    places[i] = resume::StreamPlace{next_seq_[k]++, at_ms};
    if (open[k] && blocks[*open[k]].json_bytes + entry.json.size() > block_bytes) open[k].reset();
    if (!open[k]) {
      open[k] = blocks.size();
      blocks.push_back(Block{entry.kind, SmallBlock{{}, places[i].seq, places[i].seq, at_ms, {}}});
    }
    Block& block = blocks[*open[k]];
    block.made.last = places[i].seq;
    ++block.items;
    block.json_bytes += entry.json.size();
    resume_block::append_item(block.made.packed, {places[i].seq, at_ms, entry.key, entry.source, entry.json});
    block_of[i] = *open[k];
  }
  std::vector<QueuedInsert> documents;
  documents.reserve(blocks.size());
  for (Block& block : blocks) {
    block.made.id = block_id(block.kind, block.made.first, block.made.last);
    documents.push_back(QueuedInsert{block_document(block.kind, block.made), block.made.id, {}});
  }
  std::vector<InsertOutcome> outcomes;
  if (!documents.empty()) {
    try {
      // Items wait for this write before they are sent: it goes before the writes waiting.
      on_their_way.came();
      outcomes = store_->insert_documents_blocking(collection_, documents, WriteTurns::Turn::first);
    } catch (const std::exception&) {
      outcomes.clear();
    }
  }
  outcomes.resize(documents.size(), InsertOutcome{InsertStatus::transient_failure, "the write did not complete"});
  for (InsertOutcome& outcome : outcomes) {
    // Numbers are never given twice: a block already there is a fault of the store's.
    if (outcome.status == InsertStatus::duplicate) outcome.status = InsertStatus::transient_failure;
  }

  for (std::size_t i = 0; i < group.size(); ++i) {
    if (skipped[i]) continue;
    ResumeEntry& entry = group[i].entry;
    const InsertOutcome& outcome = outcomes[block_of[i]];
    if (outcome.status == InsertStatus::stored) {
      if (entry.send) {
        try {
          entry.send(places[i], ids_.id_of(entry.kind, entry.key, places[i]));
        } catch (const std::exception& e) {
          logger()->error("Failed to send a kept item: {}", e.what());
        }
      }
    } else if (outcome.status == InsertStatus::transient_failure && unknown_fate_) {
      unknown_fate_(entry.kind, places[i].seq);
    }
    if (group[i].done) group[i].done(outcome);
  }
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    note_block(blocks[b].kind, std::move(blocks[b].made), blocks[b].items,
               outcomes[b].status == InsertStatus::stored);
  }
}

void ResumeLog::note_block(StreamKind kind, SmallBlock block, std::size_t items, bool stored) {
  std::vector<SmallBlock>& smalls = small_blocks_[index_of(kind)];
  const bool small = stored && items < small_block_items && block.packed.size() < small_block_bytes;
  // Only consecutive blocks are merged, so that a merged block spans few numbers.
  if (!small) {
    merge_small_blocks(kind);
    return;
  }
  smalls.push_back(std::move(block));
  std::size_t bytes = 0;
  for (const SmallBlock& each : smalls) bytes += each.packed.size();
  if (smalls.size() >= merged_blocks || bytes >= merged_bytes) merge_small_blocks(kind);
}

void ResumeLog::merge_small_blocks(StreamKind kind) {
  std::vector<SmallBlock> smalls;
  smalls.swap(small_blocks_[index_of(kind)]);
  if (smalls.size() < 2 || writer_.stopping()) return;
  // On a read thread: the items are stored already, and the writer goes on meanwhile.
  reader_.post([this, kind, smalls = std::move(smalls)]() mutable {
    if (reader_.stopping()) return;
    std::optional<SmallBlock> merged = write_merged_blocking(kind, std::move(smalls));
    if (merged) note_merged_blocking(kind, std::move(*merged));
  });
}

void ResumeLog::note_merged_blocking(StreamKind kind, SmallBlock block) {
  // Merged again into blocks of up to `block_span` numbers: a history of a day is then a
  // few thousand documents, and a read of a storm's history a few dozen.
  std::vector<SmallBlock> ready;
  {
    std::lock_guard lock(merged_mutex_);
    std::vector<SmallBlock>& merged = merged_blocks_[index_of(kind)];
    std::uint64_t first = block.first;
    std::uint64_t last = block.last;
    std::size_t bytes = block.packed.size();
    for (const SmallBlock& each : merged) {
      first = std::min(first, each.first);
      last = std::max(last, each.last);
      bytes += each.packed.size();
    }
    if (!merged.empty() && (last - first >= block_span || bytes > block_bytes)) ready.swap(merged);
    merged.push_back(std::move(block));
    if (merged.size() >= merged_blocks) ready.swap(merged);
  }
  if (ready.size() >= 2 && !reader_.stopping()) write_merged_blocking(kind, std::move(ready));
}

std::optional<ResumeLog::SmallBlock> ResumeLog::write_merged_blocking(StreamKind kind,
                                                                      std::vector<SmallBlock> blocks) {
  // Merges run on two threads: blocks may come out of their order of writing.
  std::sort(blocks.begin(), blocks.end(), [](const SmallBlock& a, const SmallBlock& b) { return a.first < b.first; });
  SmallBlock merged{{}, blocks.front().first, blocks.front().last, 0, {}};
  std::size_t bytes = 0;
  for (const SmallBlock& block : blocks) bytes += block.packed.size();
  merged.packed.reserve(bytes);
  std::vector<std::string> merged_ids;
  for (SmallBlock& block : blocks) {
    merged.last = std::max(merged.last, block.last);
    merged.at_ms = std::max(merged.at_ms, block.at_ms);
    merged.packed += block.packed;
    merged_ids.push_back(std::move(block.id));
  }
  merged.id = block_id(kind, merged.first, merged.last);
  std::vector<QueuedInsert> documents;
  documents.push_back(QueuedInsert{block_document(kind, merged), merged.id, {}});
  std::vector<InsertOutcome> outcomes;
  try {
    outcomes = store_->insert_documents_blocking(collection_, documents);
  } catch (const std::exception&) {
    outcomes.clear();
  }
  // Not merged: the blocks stay as they are, and are read as they are.
  if (outcomes.empty() || outcomes.front().status != InsertStatus::stored) return std::nullopt;
  // Until they are deleted a read finds their items twice, and keeps each once.
  std::vector<std::string> deleted;
  {
    std::lock_guard lock(merged_away_mutex_);
    merged_away_.insert(merged_away_.end(), std::make_move_iterator(merged_ids.begin()),
                        std::make_move_iterator(merged_ids.end()));
    const auto now = std::chrono::steady_clock::now();
    if (merged_away_.size() >= merged_away_held || now - last_merged_delete_ >= merged_delete_interval) {
      deleted.swap(merged_away_);
      last_merged_delete_ = now;
    }
  }
  delete_merged_away_blocking(deleted);
  return merged;
}

void ResumeLog::delete_merged_away_blocking(std::vector<std::string> ids) {
  if (ids.empty()) return;
  PooledCollection handle(store_->pool(), store_->database(), collection_);
  BsonDocument filter;
  bson_t in_ids, in;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &in_ids);
  BSON_APPEND_ARRAY_BEGIN(&in_ids, "$in", &in);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string index = std::to_string(i);
    BSON_APPEND_UTF8(&in, index.c_str(), ids[i].c_str());
  }
  bson_append_array_end(&in_ids, &in);
  bson_append_document_end(filter.get(), &in_ids);
  bson_error_t error;
  if (!mongoc_collection_delete_many(handle.collection(), filter.get(), nullptr, nullptr, &error)) {
    // They stay until the purge deletes them with their items' age; read meanwhile as
    // the blocks they were merged into are, each item once.
    logger()->warn("Failed to delete merged blocks of the resume log {}: {}", collection_,
                   driver_error(error).message);
  }
}

Result<bool> ResumeLog::kept_before_blocking(StreamKind kind, const std::string& source) {
  BsonDocument filter;
  BSON_APPEND_UTF8(filter.get(), "kind", kind_field(kind));
  bson_t since;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "at_ms", &since);
  BSON_APPEND_INT64(&since, "$gte", clock_->now_ms() - std::chrono::milliseconds(retention_).count());
  bson_append_document_end(filter.get(), &since);
  // Newest first: an event that comes again mostly does so right after its first time.
  BsonDocument options;
  bson_t sort;
  BSON_APPEND_DOCUMENT_BEGIN(options.get(), "sort", &sort);
  BSON_APPEND_INT32(&sort, "first", -1);
  bson_append_document_end(options.get(), &sort);
  PooledCollection handle(store_->pool(), store_->database(), collection_);
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(handle.collection(), filter.get(), options.get(), nullptr);
  const bson_t* document = nullptr;
  bool found = false;
  while (!found && mongoc_cursor_next(cursor, &document)) {
    Result<std::size_t> items = for_each_block_item(
        document, [&](const resume_block::ItemView& item) { found = found || item.source == source; });
    if (!items) logger()->warn("Skipped a block of the resume log {}: {}", collection_, items.error().message);
  }
  bson_error_t error;
  Result<bool> result = found;
  if (!found && mongoc_cursor_error(cursor, &error)) result = driver_error(error);
  mongoc_cursor_destroy(cursor);
  return result;
}

std::string ResumeLog::id_of(StreamKind kind, std::string_view key, std::uint64_t seq) const {
  return ids_.id_of(kind, key, resume::StreamPlace{seq, clock_->now_ms()});
}

resume::Placed ResumeLog::place_of(std::string_view id, StreamKind kind, std::string_view key,
                                   std::uint64_t last_seq) const {
  using Verdict = resume::Placed::Verdict;
  std::optional<resume::StreamPlace> place = ids_.place_of(id, kind, key);
  // A number past the last sent is no position of this instance's.
  if (!place || place->seq > last_seq) return {Verdict::unknown, 0};
  // Nothing was sent since, however long ago that was: nothing is missed.
  if (place->seq == last_seq) return {Verdict::at, place->seq};
  if (clock_->now_ms() - place->at_ms > std::chrono::milliseconds(retention_).count()) return {Verdict::expired, 0};
  return {Verdict::at, place->seq};
}

boost::asio::awaitable<Result<ResumeLog::Read>> ResumeLog::read(StreamKind kind, std::string key, std::uint64_t after,
                                                                std::uint64_t through, std::size_t limit) {
  // Named before awaiting: g++ 12 destroys temporaries of a co_await operand twice.
  auto query = read_items(kind, std::move(key), after, through, limit);
  Result<Items> items = co_await std::move(query);
  if (!items) co_return std::move(items).error();
  co_return Read{std::move(*items), false, through};
}

boost::asio::awaitable<Result<ResumeLog::Items>> ResumeLog::read_items(StreamKind kind, std::string key,
                                                                       std::uint64_t after, std::uint64_t through,
                                                                       std::size_t limit) {
  return wait_for_answer<Result<Items>>(
      [this, kind, key = std::move(key), after, through, limit](AnswerHome<Result<Items>> home) mutable {
        if (waiting_reads_[index_of(kind)].add(Reader{std::move(key), after, through, limit, std::move(home), {}})) {
          reader_.post([this, kind] { run_reads(kind); });
        }
      });
}

void ResumeLog::run_reads(StreamKind kind) {
  // Clients come back together (a restart, a network change): those that ask within a
  // moment of the first share its read, instead of waiting behind a read made for one.
  std::this_thread::sleep_for(read_gathering);
  for (;;) {
    std::vector<Reader> readers = waiting_reads_[index_of(kind)].take();
    if (readers.empty()) return;
    Result<void> read = reader_.stopping() ? Result<void>(Error{"the service is stopping"}) : Result<void>{};
    if (read) {
      try {
        read = read_together(kind, readers);
      } catch (const std::exception& e) {
        read = Error{e.what()};
      }
    }
    std::vector<AnswerHome<Result<Items>>> homes;
    std::vector<Result<Items>> answers;
    for (Reader& reader : readers) {
      homes.push_back(std::move(reader.home));
      if (!read) {
        answers.push_back(read.error());
      } else if (reader.failed) {
        answers.push_back(Error{"the items of the clients resuming at once are more than one read may hold"});
      } else {
        answers.push_back(std::move(reader.items));
      }
    }
    post_answers_home(homes, answers);
  }
}

Result<void> ResumeLog::read_together(StreamKind kind, std::vector<Reader>& readers) {
  reads_made_.fetch_add(1, std::memory_order_relaxed);
  metrics::ServiceMetrics::instance().resume_store_read();
  const bool keyed = kind != StreamKind::all_events;
  std::uint64_t after = readers.front().after;
  std::uint64_t through = readers.front().through;
  for (const Reader& reader : readers) {
    after = std::min(after, reader.after);
    through = std::max(through, reader.through);
  }
  // The blocks that may hold numbers in (after, through]: those that end after `after`
  // and begin at most `block_span` before it, oldest first.
  BsonDocument filter;
  BSON_APPEND_UTF8(filter.get(), "kind", kind_field(kind));
  bson_t first, last;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "first", &first);
  BSON_APPEND_INT64(&first, "$gt", static_cast<std::int64_t>(after) - static_cast<std::int64_t>(block_span));
  BSON_APPEND_INT64(&first, "$lte", static_cast<std::int64_t>(through));
  bson_append_document_end(filter.get(), &first);
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "last", &last);
  BSON_APPEND_INT64(&last, "$gt", static_cast<std::int64_t>(after));
  bson_append_document_end(filter.get(), &last);
  BsonDocument options;
  bson_t sort;
  BSON_APPEND_DOCUMENT_BEGIN(options.get(), "sort", &sort);
  BSON_APPEND_INT32(&sort, "first", 1);
  bson_append_document_end(options.get(), &sort);

  std::unordered_map<std::string_view, std::vector<Reader*>> by_key;
  for (Reader& reader : readers) by_key[keyed ? std::string_view(reader.key) : std::string_view()].push_back(&reader);
  std::size_t held_bytes = 0;
  std::size_t unfinished = readers.size();
  // Sorts a reader's items by number, drops those read twice and those past its limit.
  auto settle = [](Reader& reader) {
    auto by_seq = [](const auto& a, const auto& b) { return a->seq < b->seq; };
    auto same_seq = [](const auto& a, const auto& b) { return a->seq == b->seq; };
    std::sort(reader.items.begin(), reader.items.end(), by_seq);
    reader.items.erase(std::unique(reader.items.begin(), reader.items.end(), same_seq), reader.items.end());
    if (reader.items.size() >= reader.limit) {
      reader.items.resize(reader.limit);
      reader.limit_seq = reader.items.back()->seq;
    }
  };
  // A reader is done once it has its limit and the blocks to come begin past its items.
  auto finished = [](const Reader& reader, std::uint64_t next_first) {
    return reader.failed || (reader.limit_seq != 0 && next_first > reader.limit_seq);
  };
  const auto started = std::chrono::steady_clock::now();
  std::size_t blocks = 0;
  PooledCollection handle(store_->pool(), store_->database(), collection_);
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(handle.collection(), filter.get(), options.get(), nullptr);
  const bson_t* document = nullptr;
  while (unfinished > 0 && mongoc_cursor_next(cursor, &document)) {
    ++blocks;
    const auto block_first = static_cast<std::uint64_t>(std::max<std::int64_t>(number_field(document, "first"), 0));
    unfinished = 0;
    for (const Reader& reader : readers) unfinished += finished(reader, block_first) ? 0 : 1;
    if (unfinished == 0) break;
    Result<std::size_t> items = for_each_block_item(document, [&](const resume_block::ItemView& view) {
      auto wanting = by_key.find(keyed ? view.key : std::string_view());
      if (wanting == by_key.end()) return;
      std::shared_ptr<const LoggedItem> item;
      for (Reader* reader : wanting->second) {
        if (reader->failed || view.seq <= reader->after || view.seq > reader->through) continue;
        if (reader->limit_seq != 0 && view.seq > reader->limit_seq) continue;
        if (!item) {
          item = std::make_shared<const LoggedItem>(
              view.seq, ids_.id_of(kind, view.key, resume::StreamPlace{view.seq, view.at_ms}), view.json);
          held_bytes += item->bytes();
        }
        if (held_bytes > read_budget_bytes) {
          reader->failed = true;
          Items().swap(reader->items);
          continue;
        }
        reader->items.push_back(item);
        // Kept within twice its limit as it goes.
        if (reader->items.size() >= 2 * reader->limit) settle(*reader);
      }
    });
    if (!items) logger()->warn("Skipped a block of the resume log {}: {}", collection_, items.error().message);
  }
  for (Reader& reader : readers) {
    if (!reader.failed) settle(reader);
  }
  bson_error_t error;
  Result<void> result;
  if (mongoc_cursor_error(cursor, &error)) result = driver_error(error);
  mongoc_cursor_destroy(cursor);
  logger()->debug("Read {} blocks of the resume log for {} clients in {} ms, holding {} bytes", blocks,
                  readers.size(),
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                      .count(),
                  held_bytes);
  return result;
}

Result<std::int64_t> ResumeLog::purge_blocking() {
  std::vector<std::string> merged_away;
  {
    std::lock_guard lock(merged_away_mutex_);
    merged_away.swap(merged_away_);
    last_merged_delete_ = std::chrono::steady_clock::now();
  }
  delete_merged_away_blocking(std::move(merged_away));
  const std::int64_t cutoff = clock_->now_ms() - std::chrono::milliseconds(retention_).count();
  PooledCollection handle(store_->pool(), store_->database(), collection_);
  std::int64_t deleted = 0;
  for (StreamKind kind : all_kinds) {
    BsonDocument filter;
    BSON_APPEND_UTF8(filter.get(), "kind", kind_field(kind));
    bson_t before;
    BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "at_ms", &before);
    BSON_APPEND_INT64(&before, "$lt", cutoff);
    bson_append_document_end(filter.get(), &before);
    bson_t reply;
    bson_error_t error;
    const bool ok = mongoc_collection_delete_many(handle.collection(), filter.get(), nullptr, &reply, &error);
    if (ok) deleted += number_field(&reply, "deletedCount");
    bson_destroy(&reply);
    if (!ok) return driver_error(error);
  }
  return deleted;
}

void ResumeLog::run_purges() {
  const auto interval = std::clamp<std::chrono::seconds>(retention_ / 10, std::chrono::seconds(5),
                                                         std::chrono::seconds(60));
  std::unique_lock lock(purge_mutex_);
  auto purging = std::make_shared<std::atomic<bool>>(false);
  while (!purge_wake_.wait_for(lock, interval, [this] { return purge_stop_; })) {
    // One purge at a time: a store that hangs holds one read thread, not all.
    if (purging->exchange(true)) continue;
    reader_.post([this, purging] {
      if (!reader_.stopping()) {
        Result<std::int64_t> purged = purge_blocking();
        if (!purged) {
          logger()->warn("Failed to purge the resume log {}: {}", collection_, purged.error().message);
        } else if (*purged > 0) {
          logger()->debug("Purged {} items older than {} s from the resume log", *purged, retention_.count());
        }
      }
      purging->store(false);
    });
  }
}

void ResumeLog::request_stop() {
  {
    std::lock_guard lock(purge_mutex_);
    purge_stop_ = true;
  }
  purge_wake_.notify_all();
  reader_.request_stop();
  writer_.request_stop();
}

bool ResumeLog::wait_stopped(std::chrono::steady_clock::time_point deadline) {
  const bool read = reader_.wait_idle(deadline);
  const bool written = writer_.wait_idle(deadline);
  return read && written;
}

}  // namespace tidewire
