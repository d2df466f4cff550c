#pragma once
/// What a resume-mode stream asks of whoever gives its items their ids: the id of a
/// position, where an id a client came back with stands, and the items it missed that the
/// channel no longer holds. The fleet's book (fleet_resume.hpp) gives them from the stream;
/// the streams know only this.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "models/stream_kind.hpp"

namespace tidewire::resume {

/// An item replayed from outside the channel: its id and JSON in one piece of memory (a
/// storm holds a hundred thousand of them at once).
class LoggedItem {
 public:
  LoggedItem(std::uint64_t seq, std::string_view id, std::string_view json) : seq(seq), id_size_(id.size()) {
    text_.reserve(id.size() + json.size());
    text_.append(id).append(json);
  }
  std::string_view id() const { return std::string_view(text_).substr(0, id_size_); }
  std::string_view json() const { return std::string_view(text_).substr(id_size_); }
  std::size_t bytes() const { return sizeof(LoggedItem) + text_.capacity(); }

  std::uint64_t seq = 0;

 private:
  std::size_t id_size_;
  std::string text_;
};

using LoggedItems = std::vector<std::shared_ptr<const LoggedItem>>;

/// `item`, its bytes counted in `held` for as long as it lives (none: not counted).
inline std::shared_ptr<const LoggedItem> counted_item(std::unique_ptr<LoggedItem> item,
                                                      const std::shared_ptr<std::atomic<std::size_t>>& held) {
  if (!held) return item;
  held->fetch_add(item->bytes());
  return std::shared_ptr<const LoggedItem>(item.release(), [held](const LoggedItem* p) {
    held->fetch_sub(p->bytes());
    delete p;
  });
}

/// Where an id a client came back with stands.
struct Placed {
  enum class Verdict {
    unknown,  // not an id of this stream (malformed, forged, another fleet's or epoch's)
    expired,  // a real one, but the items after it may be gone
    at,       // at `seq`, at or behind the channel's last
    ahead,    // at `seq`, past what this instance has sent so far
  };
  Verdict verdict = Verdict::unknown;
  std::uint64_t seq = 0;
};

class ResumeBook {
 public:
  virtual ~ResumeBook() = default;

  /// The id of the position after the item numbered `seq` of the stream of `kind` and `key`.
  virtual std::string id_of(StreamKind kind, std::string_view key, std::uint64_t seq) const = 0;
  /// Where `id` stands on the stream of `kind` and `key`, whose channel sent up to `last_seq`.
  virtual Placed place_of(std::string_view id, StreamKind kind, std::string_view key,
                          std::uint64_t last_seq) const = 0;
  /// The items of `kind` (and `key`) with `after < seq <= through`, oldest first, at most
  /// `limit`, when the channel no longer holds them: an error when they cannot be read now
  /// (the client comes back with the same id), `expired` in the result when they are gone.
  /// A read may stop early, at `read_through` (a page of a long replay): the items after it
  /// are read next.
  struct Read {
    LoggedItems items;
    bool expired = false;
    std::uint64_t read_through = 0;
    /// Given from what this instance keeps in memory, without a read of the stream.
    bool from_memory = false;
  };
  virtual boost::asio::awaitable<Result<Read>> read(StreamKind kind, std::string key, std::uint64_t after,
                                                    std::uint64_t through, std::size_t limit) = 0;
};

}  // namespace tidewire::resume
