/*
 * Holds lately sent items of the keyed streams zstd-compressed in memory, within a byte budget,
 * and answers replay reads from them. Nothing is kept or answered until begin_after() has set a
 * starting number. From there keep() adds items and handled_through() moves the upper end of what
 * can be answered, while dropping the oldest items raises the lower end, covered_after_. A read is
 * answered only when its whole range lies between the two; otherwise the caller gets nullopt and
 * must look elsewhere. One mutex guards this state, but compression and decompression run outside
 * it.
 */
#include "resume/recent_items.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <zstd.h>

#include "resume/resume_id.hpp"

namespace tidewire::resume {
namespace {

/// The first bytes of the first item of a kind make its dictionary.
constexpr std::size_t max_dictionary_bytes = 4096;
constexpr int compression_level = 1;
/// What an item costs besides its compressed bytes: its entry in its key's list and in the
/// list of all, and the allocator's share.
constexpr std::size_t item_overhead = 96;
/// What a key costs besides its text: its node and bucket in the map, and its list's map
/// and first block.
constexpr std::size_t key_overhead = 768;

// Whatever is not a request maps to 1, so keep() and read() turn all_events away before they call
// this.
std::size_t index_of(StreamKind kind) { return kind == StreamKind::request ? 0 : 1; }

// Called on the map's own key both when adding and when dropping, so the capacity subtracted is
// the one that was added.
std::size_t key_bytes(const std::string& key) { return key_overhead + key.capacity(); }

// One context per thread, reused between items: a zstd context must not be used by two threads at
// once, and callers hold no lock here.
ZSTD_CCtx* compressor() {
  thread_local std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  return context.get();
}

ZSTD_DCtx* decompressor() {
  thread_local std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  return context.get();
}

}  // namespace

struct RecentItems::Dictionary {
  /// Both, or neither when zstd could not make one (items are then compressed without).
  explicit Dictionary(std::string_view sample)
      : compress(ZSTD_createCDict(sample.data(), sample.size(), compression_level)),
        decompress(ZSTD_createDDict(sample.data(), sample.size())) {
    // Half a pair would be useless, since items compressed with a dictionary need it to be read.
    // The exchange leaves nulls, so the destructor frees nothing twice.
    if (compress == nullptr || decompress == nullptr) {
      ZSTD_freeCDict(std::exchange(compress, nullptr));
      ZSTD_freeDDict(std::exchange(decompress, nullptr));
    }
  }
  ~Dictionary() {
    ZSTD_freeCDict(compress);
    ZSTD_freeDDict(decompress);
  }
  Dictionary(const Dictionary&) = delete;
  Dictionary& operator=(const Dictionary&) = delete;

  ZSTD_CDict* compress;
  ZSTD_DDict* decompress;
};

RecentItems::RecentItems(std::size_t budget_bytes, SharedBudget replays, IdOf id_of)
    : budget_bytes_(budget_bytes), replays_(std::move(replays)), id_of_(std::move(id_of)) {}

RecentItems::~RecentItems() = default;

void RecentItems::begin_after(std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  // Starting again from the very place already reached leaves no gap, so the items stay; any other
  // number empties the store.
  if (started_ && seq == handled_through_) return;
  clear_locked(seq);
  started_ = true;
}

void RecentItems::handled_through(std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  handled_through_ = std::max(handled_through_, seq);
}

void RecentItems::keep(StreamKind kind, std::string_view key, std::uint64_t seq, std::string_view json) {
  if (kind == StreamKind::all_events) return;
  const std::size_t k = index_of(kind);
  std::shared_ptr<const Dictionary> dictionary;
  {
    std::lock_guard lock(mutex_);
    if (!started_ || seq <= covered_after_) return;
    // An item too large is recorded with size 0 and no bytes, so that a read whose range includes
    // it returns nullopt instead of silently skipping it.
    if (json.size() > max_item_bytes || json.size() + key.size() + key_overhead + item_overhead > budget_bytes_) {
      add_locked(k, key, Kept{seq, 0, {}});
      return;
    }
    // Made once per kind and not replaced, not even by clear_locked(), so every kept item is
    // decompressed with the dictionary it was compressed with.
    if (!dictionaries_[k]) {
      dictionaries_[k] = std::make_shared<const Dictionary>(json.substr(0, max_dictionary_bytes));
    }
    dictionary = dictionaries_[k];
  }
  std::string compressed(ZSTD_compressBound(json.size()), '\0');
  const std::size_t size =
      dictionary->compress == nullptr
          ? ZSTD_compress(compressed.data(), compressed.size(), json.data(), json.size(), compression_level)
          : ZSTD_compress_usingCDict(compressor(), compressed.data(), compressed.size(), json.data(), json.size(),
                                     dictionary->compress);
  std::lock_guard lock(mutex_);
  // Checked again because the lock was released while compressing: begin_after() or a drop may
  // have moved covered_after_ past this item.
  if (!started_ || seq <= covered_after_) return;
  if (ZSTD_isError(size)) {
    add_locked(k, key, Kept{seq, 0, {}});
    return;
  }
  compressed.resize(size);
  // The budget counts capacity, and the buffer was sized for zstd's worst case.
  compressed.shrink_to_fit();
  add_locked(k, key, Kept{seq, static_cast<std::uint32_t>(json.size()), std::move(compressed)});
}

// The caller holds mutex_. Numbers within a key must ascend, as read() searches them by halves;
// the key's first item also pays for the key.
void RecentItems::add_locked(std::size_t kind, std::string_view key, Kept kept) {
  auto [entries, added] = by_key_[kind].try_emplace(std::string(key));
  if (!entries->second.empty() && entries->second.back().seq >= kept.seq) return;  // a message handled again
  if (added) bytes_ += key_bytes(entries->first);
  kept_through_[kind] = std::max(kept_through_[kind], kept.seq);
  const std::size_t bytes = item_overhead + kept.compressed.capacity();
  entries->second.push_back(std::move(kept));
  // Points at the map's element, which stays valid until its key is erased. Each key's items stand
  // here in the same order as in its own list.
  oldest_.push_back(Oldest{kind, &*entries, bytes});
  bytes_ += bytes;
  while (bytes_ > budget_bytes_ && !oldest_.empty()) drop_oldest_locked();
}

namespace {

/// Bytes reserved in the replays' budget, given back when it goes (the items made meanwhile
/// count their own).
class Reservation {
 public:
  // Takes over bytes that take() has already added; it adds none itself.
  Reservation(std::shared_ptr<std::atomic<std::size_t>> held, std::size_t bytes)
      : held_(std::move(held)), bytes_(bytes) {}
  ~Reservation() {
    if (held_) held_->fetch_sub(bytes_);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  /// Reserves `bytes` of `held` unless that would pass `budget`.
  static bool take(std::atomic<std::size_t>& held, std::size_t bytes, std::size_t budget) {
    std::size_t now = held.load();
    do {
      // A failed exchange reloads `now`, so the limit is tested against the fresh value: with 900
      // held and a budget of 1000, 200 more are refused.
      if (now + bytes > budget) return false;
    } while (!held.compare_exchange_weak(now, now + bytes));
    return true;
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> held_;
  std::size_t bytes_;
};

}  // namespace

std::optional<ResumeBook::Read> RecentItems::read(StreamKind kind, const std::string& key, std::uint64_t after,
                                                  std::uint64_t through, std::size_t limit) const {
  if (kind == StreamKind::all_events) return std::nullopt;
  const std::size_t k = index_of(kind);
  std::vector<Kept> wanted;
  std::shared_ptr<const Dictionary> dictionary;
  std::uint64_t read_through = through;
  std::optional<Reservation> reserved;
  {
    std::lock_guard lock(mutex_);
    // After item 12 is dropped, a read after 12 can be answered but one after 11 cannot. The
    // kept_through_ part admits items kept before handled_through() has reached their number.
    if (!started_ || after < covered_after_ || after > through ||
        through > std::max(handled_through_, kept_through_[k])) {
      return std::nullopt;
    }
    auto found = by_key_[k].find(key);
    // The range is covered, so a key without items gets a real, empty answer rather than nullopt.
    if (found == by_key_[k].end()) return ResumeBook::Read{{}, false, through};
    const std::deque<Kept>& entries = found->second;
    auto above = [](std::uint64_t seq, const Kept& kept) { return seq < kept.seq; };
    // Excludes `after` and includes `through`: of items 5, 8 and 9, a read after 5 through 8 gives
    // only 8.
    auto first = std::upper_bound(entries.begin(), entries.end(), after, above);
    auto last = std::upper_bound(first, entries.end(), through, above);
    const auto count = static_cast<std::size_t>(last - first);
    if (count >= limit) return std::nullopt;
    if (count > page_items) {
      last = first + static_cast<std::ptrdiff_t>(page_items);
      // A shortened page reports the number of its last item, so the caller can tell how far the
      // answer reaches.
      read_through = std::prev(last)->seq;
    }
    std::size_t bytes = 0;
    for (auto entry = first; entry != last; ++entry) {
      if (entry->size == 0) return std::nullopt;  // an item not kept: the stream has it
      bytes += sizeof(LoggedItem) + max_id_bytes + entry->size;
    }
    if (replays_.held) {
      if (!Reservation::take(*replays_.held, bytes, replays_.bytes)) return std::nullopt;
      // Declared outside the locked block so that it lasts until the return, covering the items
      // while they are decompressed.
      reserved.emplace(replays_.held, bytes);
    }
    // Copied, since drops may remove the originals once the lock is released.
    wanted.assign(first, last);
    dictionary = dictionaries_[k];
  }
  ResumeBook::Read read{{}, false, read_through};
  read.items.reserve(wanted.size());
  std::string json;
  for (const Kept& kept : wanted) {
    json.resize(kept.size);
    const std::size_t size =
        dictionary->decompress == nullptr
            ? ZSTD_decompress(json.data(), json.size(), kept.compressed.data(), kept.compressed.size())
            : ZSTD_decompress_usingDDict(decompressor(), json.data(), json.size(), kept.compressed.data(),
                                         kept.compressed.size(), dictionary->decompress);
    // One unreadable item gives up the whole read, as leaving it out would hide a gap.
    if (ZSTD_isError(size) || size != kept.size) return std::nullopt;
    read.items.push_back(
        counted_item(std::make_unique<LoggedItem>(kept.seq, id_of_(kind, key, kept.seq), json), replays_.held));
  }
  return read;
}

std::size_t RecentItems::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

// The caller holds mutex_. Both containers are emptied together because oldest_ points into
// by_key_.
void RecentItems::clear_locked(std::uint64_t seq) {
  for (ByKey& keys : by_key_) keys.clear();
  oldest_.clear();
  bytes_ = 0;
  covered_after_ = seq;
  handled_through_ = seq;
  kept_through_.fill(seq);
}

void RecentItems::drop_oldest_locked() {
  const Oldest oldest = oldest_.front();
  oldest_.pop_front();
  std::deque<Kept>& entries = oldest.entries->second;
  // The limit is shared by all keys, so dropping one key's item narrows what can be read for the
  // others too.
  covered_after_ = std::max(covered_after_, entries.front().seq);
  entries.pop_front();
  bytes_ -= oldest.bytes;
  if (entries.empty()) {
    // Counted before the erase, which destroys the key's text and the list `entries` refers to.
    bytes_ -= key_bytes(oldest.entries->first);
    by_key_[oldest.kind].erase(by_key_[oldest.kind].find(oldest.entries->first));
  }
}

}  // namespace tidewire::resume
