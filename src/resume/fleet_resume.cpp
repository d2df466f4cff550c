#include "resume/fleet_resume.hpp"

#include <charconv>

#include <openssl/evp.h>

namespace tidewire::resume {
namespace {

/// Epochs whose ordinal and name are kept, for the ids of positions made just before a
/// new epoch began.
constexpr std::size_t kept_epochs = 4;

}  // namespace

FleetResume::FleetResume(std::string tag, std::string secret) : ids_(std::move(tag), std::move(secret)) {}

std::int64_t FleetResume::epoch_number(const std::string& epoch) {
  // Epochs are named with 12 hex digits; any other name is hashed to a number of as many bits.
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(epoch.data(), epoch.data() + epoch.size(), number, 16);
  if (epoch.size() <= 12 && !epoch.empty() && error == std::errc{} && end == epoch.data() + epoch.size()) {
    return static_cast<std::int64_t>(number);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(epoch.data(), epoch.size(), digest, &size, EVP_sha256(), nullptr);
  number = 0;
  for (int i = 0; i < 6; ++i) number = (number << 8) | digest[i];
  return static_cast<std::int64_t>(number);
}

std::uint64_t FleetResume::enter_epoch(const std::string& epoch) {
  std::lock_guard lock(mutex_);
  if (!epochs_.empty() && epochs_.rbegin()->second == epoch) return current_;
  current_ = epochs_.empty() ? 1 : current_ + 1;
  epochs_[current_] = epoch;
  while (epochs_.size() > kept_epochs) epochs_.erase(epochs_.begin());
  return current_;
}

std::uint64_t FleetResume::seq_of(const std::string& epoch, std::int64_t offset) const {
  std::lock_guard lock(mutex_);
  std::uint64_t ordinal = current_;
  for (const auto& [number, name] : epochs_) {
    if (name == epoch) ordinal = number;
  }
  return (ordinal << epoch_shift) | static_cast<std::uint64_t>(offset + 1);
}

std::string FleetResume::id_of(StreamKind kind, std::string_view key, std::uint64_t seq) const {
  std::string epoch;
  {
    std::lock_guard lock(mutex_);
    auto found = epochs_.find(seq >> epoch_shift);
    // A number of no epoch read (nothing read yet) stands before the current one's start.
    if (found == epochs_.end()) {
      if (!epochs_.empty()) epoch = epochs_.rbegin()->second;
      seq = 0;
    } else {
      epoch = found->second;
    }
  }
  return ids_.id_of(kind, key, StreamPlace{static_cast<std::uint64_t>(offset_of(seq) + 1), epoch_number(epoch)});
}

Placed FleetResume::place_of(std::string_view id, StreamKind kind, std::string_view key,
                             std::uint64_t last_seq) const {
  std::optional<StreamPlace> place = ids_.place_of(id, kind, key);
  if (!place || place->seq >= (std::uint64_t{1} << epoch_shift)) return {Placed::Verdict::unknown, 0};
  std::uint64_t ordinal = 0;
  {
    std::lock_guard lock(mutex_);
    if (epochs_.empty() || epoch_number(epochs_.rbegin()->second) != place->at_ms) {
      return {Placed::Verdict::unknown, 0};
    }
    ordinal = current_;
  }
  const std::uint64_t seq = (ordinal << epoch_shift) | place->seq;
  return {seq > last_seq ? Placed::Verdict::ahead : Placed::Verdict::at, seq};
}

boost::asio::awaitable<Result<ResumeBook::Read>> FleetResume::read(StreamKind kind, std::string key,
                                                                   std::uint64_t after, std::uint64_t through,
                                                                   std::size_t limit) {
  std::string epoch;
  {
    std::lock_guard lock(mutex_);
    auto found = epochs_.find(after >> epoch_shift);
    if (found != epochs_.end() && (through >> epoch_shift) == found->first) epoch = found->second;
  }
  // Items of an epoch no longer read, or with no reader: what is not held is gone; and a
  // client away for too long is not worth a read of that much of the stream.
  if (epoch.empty() || !read_missed_ || offset_of(through) - offset_of(after) > max_replay_messages) {
    co_return Read{{}, true, through};
  }
  if (recent_) {
    if (std::optional<Read> kept = recent_->read(kind, key, after, through, limit)) {
      kept->from_memory = true;
      co_return std::move(*kept);
    }
  }
  auto query = read_missed_(kind, std::move(key), std::move(epoch), offset_of(after), offset_of(through), limit);
  co_return co_await std::move(query);
}

}  // namespace tidewire::resume
