#pragma once
/// How a resume-mode stream begins: after its first heartbeat, one block that says where
/// the client stands (its position, or a reset), then the items it missed since the id it
/// came back with, each with its id; then the live items, each with its id. The missed
/// items are found with the client already subscribed, in the items the channel still
/// holds or else in the resume log, so that the replay and the live items meet without a
/// gap or a repeat.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "channels/receiver.hpp"
#include "metrics/service_metrics.hpp"
#include "models/stream_kind.hpp"
#include "sse/sse_frames.hpp"
#include "store/resume_log.hpp"

namespace tidewire::sse {

/// Items one resume replays at most; beyond, the client is reset.
inline constexpr std::size_t max_replay_items = 10'000;

struct ReplayItem {
  std::string_view id;
  std::string_view json;
};

class ResumeStart {
 public:
  /// `owner` keeps what the replay's views point into.
  ResumeStart(std::string preamble, std::vector<ReplayItem> replay, std::shared_ptr<const void> owner)
      : preamble_(std::move(preamble)), replay_(std::move(replay)), owner_(std::move(owner)) {}

  /// Adds the block and up to `budget` replayed items to `out`; true once everything is
  /// out (what it held is let go then).
  bool poll(ChunkBatch& out, std::size_t budget);

 private:
  std::string preamble_;
  std::vector<ReplayItem> replay_;
  std::size_t next_ = 0;
  std::shared_ptr<const void> owner_;
};

/// The id a request resumes from: the `Last-Event-ID` header, else the `last-event-id`
/// query value (empty: from now on); none when it has neither. A query naming the key twice
/// gives an id that is nobody's.
template <typename Request>
std::optional<std::string> requested_resume_id(const Request& request, std::string_view query);

namespace detail {
std::optional<std::string> requested_resume_id(std::optional<std::string_view> header, std::string_view query);
/// The start of a stream whose client gave `requested`, before any replay is read: either
/// final (`start` set), or the place from which the missed items are to be read.
struct ResumeDecision {
  std::unique_ptr<ResumeStart> start;
  std::uint64_t after = 0;
  std::string position;  // the block to send before the replay
};
ResumeDecision decide(const ResumeLog& log, StreamKind kind, const std::string& key,
                      std::string_view requested, std::uint64_t last_seq);
std::unique_ptr<ResumeStart> reset(const ResumeLog& log, StreamKind kind, const std::string& key,
                                   std::uint64_t last_seq, metrics::ResumeStart why);
}  // namespace detail

template <typename Request>
std::optional<std::string> requested_resume_id(const Request& request, std::string_view query) {
  auto header = request.find("Last-Event-ID");
  std::optional<std::string_view> value;
  if (header != request.end()) value = std::string_view(header->value().data(), header->value().size());
  return detail::requested_resume_id(value, query);
}

/// How the stream of `receiver` (of `kind`, and `key` for a keyed kind) begins for a client
/// that came back with `requested`; nothing when the missed items could not be read (the
/// response then ends without items, and the client comes back with the same id).
template <typename Item>
boost::asio::awaitable<std::unique_ptr<ResumeStart>> plan_resume(ResumeLog& log, Receiver<Item>& receiver,
                                                                 StreamKind kind, std::string key,
                                                                 std::string requested,
                                                                 std::string_view (*key_of)(const Item&) = nullptr) {
  const auto& joined = receiver.subscription();
  detail::ResumeDecision decision = detail::decide(log, kind, key, requested, joined.last_resume_seq);
  if (decision.start) co_return std::move(decision.start);

  auto held = std::make_shared<std::vector<std::shared_ptr<const Item>>>();
  auto wanted = [&](const Item& item) { return !item.id.empty() && (key_of == nullptr || key_of(item) == key); };
  switch (receiver.channel().replay(decision.after, joined.next_seq, wanted, *held, max_replay_items)) {
    case BroadcastChannel<Item>::Replay::covered: {
      std::vector<ReplayItem> replay;
      replay.reserve(held->size());
      for (const auto& item : *held) replay.push_back(ReplayItem{item->id, item->json});
      metrics::ServiceMetrics::instance().resume_started(metrics::ResumeStart::from_memory);
      co_return std::make_unique<ResumeStart>(std::move(decision.position), std::move(replay), std::move(held));
    }
    case BroadcastChannel<Item>::Replay::too_many:
      co_return detail::reset(log, kind, key, joined.last_resume_seq, metrics::ResumeStart::reset_too_many);
    case BroadcastChannel<Item>::Replay::not_held:
      break;
  }
  held.reset();
  // Named before awaiting: g++ 12 destroys temporaries of a co_await operand twice.
  auto query = log.read(kind, key, decision.after, joined.last_resume_seq,
                                                max_replay_items + 1);
  Result<ResumeLog::Items> read = co_await std::move(query);
  if (!read) {
    metrics::ServiceMetrics::instance().resume_started(metrics::ResumeStart::store_failed);
    co_return nullptr;
  }
  if (read->size() > max_replay_items) {
    co_return detail::reset(log, kind, key, joined.last_resume_seq, metrics::ResumeStart::reset_too_many);
  }
  auto items = std::make_shared<ResumeLog::Items>(std::move(*read));
  std::vector<ReplayItem> replay;
  replay.reserve(items->size());
  for (const auto& item : *items) replay.push_back(ReplayItem{item->id(), item->json()});
  metrics::ServiceMetrics::instance().resume_started(metrics::ResumeStart::from_store);
  co_return std::make_unique<ResumeStart>(std::move(decision.position), std::move(replay), std::move(items));
}

}  // namespace tidewire::sse
