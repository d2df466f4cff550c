#pragma once
/// The ids that resume-mode streams put on their items and positions. An id names a place
/// in one stream of one instance: the instance's tag, the stream kind, the sequence number
/// of the last item at that place and when the place was written, sealed with a MAC over
/// those and the stream's key under the instance's secret. So an id of another instance,
/// of another stream or made up by hand is told from a real one without a store read, and
/// the time in an id says whether the items after it may have been purged.
///
/// The text is `<tag>-<kind><seq>-<ms>-<mac>`: seq and ms in base 36, the MAC as 12 hex
/// digits; only characters that stay themselves in a query string, at most 64 bytes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "models/stream_kind.hpp"

namespace tidewire::resume {

/// The longest id a client may send back; anything longer is not ours.
inline constexpr std::size_t max_id_bytes = 64;

/// A place in a stream: the last item at it, and when it was written.
struct StreamPlace {
  std::uint64_t seq = 0;
  std::int64_t at_ms = 0;
};

class ResumeIds {
 public:
  /// `tag`: a few lowercase letters and digits; `secret`: the instance's MAC key.
  ResumeIds(std::string tag, std::string secret);

  const std::string& tag() const { return tag_; }

  /// The id of `place` in the stream of `kind` and `key` ("" for all events).
  std::string id_of(StreamKind kind, std::string_view key, StreamPlace place) const;

  /// The place an id names, when it is one of this instance's ids for the stream of
  /// `kind` and `key`; nothing for anything else (malformed, another instance's or another
  /// stream's, forged).
  std::optional<StreamPlace> place_of(std::string_view id, StreamKind kind, std::string_view key) const;

 private:
  std::string mac_of(std::string_view head, std::string_view key) const;

  /// The MAC's hash states after the secret's inner and outer pads, made once: each MAC
  /// then starts from copies of them (a fifth of the cost of keying anew each time).
  struct Keyed;

  std::string tag_;
  std::shared_ptr<const Keyed> keyed_;
};

/// A new random instance tag and secret, for an instance that has none yet.
std::string new_instance_tag();
std::string new_instance_secret();

}  // namespace tidewire::resume
