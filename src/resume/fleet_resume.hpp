#pragma once
/// The resume book of a fleet: the ids of every item are made from the place of the
/// message it came from in the fleet's stream (the stream's epoch and the offset), sealed
/// with the fleet's key, so that the same item has the same id on every instance and any
/// instance honours any of them. Channels number items from their places: the epoch's
/// ordinal in this process above 40 bits, the offset plus one below, so that numbers grow
/// across epochs as the channels want. An id of another fleet or epoch is unknown; an id
/// past what this instance has sent is ahead. What the channels no longer hold is given
/// from the items kept lately (RecentItems) when they cover it, else read back by
/// `ReadMissed`, from the stream. Thread-safe; shared.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "resume/recent_items.hpp"
#include "resume/resume_book.hpp"
#include "resume/resume_id.hpp"

namespace tidewire::resume {

class FleetResume final : public ResumeBook {
 public:
  /// Offsets below this bit; epochs above it.
  static constexpr int epoch_shift = 40;
  /// Messages one replay reads through at most: a client away for longer than that is
  /// reset as expired instead of having the stream read for it from so far back.
  static constexpr std::int64_t max_replay_messages = 200'000;

  /// Reads the items of `kind` and `key` after `after` through `through`, of the epoch
  /// named `epoch`, at most `limit`, from outside the channels.
  using ReadMissed = std::function<boost::asio::awaitable<Result<Read>>(
      StreamKind kind, std::string key, std::string epoch, std::int64_t after_offset, std::int64_t through_offset,
      std::size_t limit)>;

  /// `tag` and `secret`: the fleet's, shared by its instances.
  FleetResume(std::string tag, std::string secret);

  /// From now on the places read are of `epoch` (the stream's epoch's name): its ordinal
  /// here, the same one again for the epoch read last. Called by the consumer.
  std::uint64_t enter_epoch(const std::string& epoch);
  /// The number items of the message at `offset` of `epoch` get (`offset` -1: before the
  /// epoch's first message).
  std::uint64_t seq_of(const std::string& epoch, std::int64_t offset) const;
  /// The id of the position after the message numbered `seq` on the stream of `kind` and `key`.
  std::string id_of(StreamKind kind, std::string_view key, std::uint64_t seq) const override;
  Placed place_of(std::string_view id, StreamKind kind, std::string_view key, std::uint64_t last_seq) const override;
  boost::asio::awaitable<Result<Read>> read(StreamKind kind, std::string key, std::uint64_t after,
                                            std::uint64_t through, std::size_t limit) override;

  void read_missed_with(ReadMissed read) { read_missed_ = std::move(read); }
  /// From now on the items of the keyed streams sent lately are kept in `recent`, and the
  /// reads it covers are given from there.
  void keep_recent_in(std::shared_ptr<RecentItems> recent) { recent_ = std::move(recent); }
  /// Where the items sent lately are kept; none when they are not.
  RecentItems* recent() const { return recent_.get(); }

  /// The offset a number stands for (-1: before the first message).
  static std::int64_t offset_of(std::uint64_t seq) {
    return static_cast<std::int64_t>(seq & ((std::uint64_t{1} << epoch_shift) - 1)) - 1;
  }

 private:
  /// An epoch's name as the number its ids carry.
  static std::int64_t epoch_number(const std::string& epoch);

  ResumeIds ids_;
  mutable std::mutex mutex_;
  /// Ordinals of the epochs read, and their names; the current one last.
  std::map<std::uint64_t, std::string> epochs_;
  std::uint64_t current_ = 0;
  ReadMissed read_missed_;
  std::shared_ptr<RecentItems> recent_;
};

}  // namespace tidewire::resume
