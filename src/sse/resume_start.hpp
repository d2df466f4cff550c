#pragma once
/// How a resume-mode stream begins: after its first heartbeat, one block that says where
/// the client stands (its position, or a reset), then the items it missed since the id it
/// came back with, each with its id; then the live items, each with its id. The missed
/// items are found with the client already subscribed, in the items the channel still
/// holds or else in the resume book (the instance's log, or the fleet's stream), so that
/// the replay and the live items meet without a gap or a repeat. A client whose id is
/// ahead of this instance (another instance of its fleet sent it further) gets no replay:
/// the live items up to its id are passed over, the later ones are its.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "channels/news_listener.hpp"
#include "channels/receiver.hpp"
#include "metrics/service_metrics.hpp"
#include "models/stream_kind.hpp"
#include "sse/sse_frames.hpp"
#include "resume/resume_book.hpp"

namespace tidewire::sse {

/// Items one resume replays at most; beyond, the client is reset.
inline constexpr std::size_t max_replay_items = 10'000;

struct ReplayItem {
  std::string_view id;
  std::string_view json;
};

/// The rest of a replay that the book gives in pages: read on the stream's loop once the
/// items of the page before are out. Shared with the read under way.
struct ReplayPages {
  std::shared_ptr<resume::ResumeBook> book;
  boost::asio::any_io_executor loop;
  StreamKind kind = StreamKind::all_events;
  std::string key;
  /// The number the next page's items come after, and the last one to replay.
  std::uint64_t after = 0;
  std::uint64_t through = 0;
  bool reading = false;
  std::optional<Result<resume::ResumeBook::Read>> arrived;
  /// Told when a page arrives; cleared when the stream goes.
  NewsListener* listener = nullptr;
};

class ResumeStart {
 public:
  /// `owner` keeps what the replay's views point into; `position` is the number of the
  /// position the block gives the client; `pages`, when the book has more to give.
  ResumeStart(std::string preamble, std::vector<ReplayItem> replay, std::shared_ptr<const void> owner,
              std::uint64_t position = 0, std::shared_ptr<ReplayPages> pages = nullptr)
      : preamble_(std::move(preamble)),
        replay_(std::move(replay)),
        owner_(std::move(owner)),
        position_(position),
        pages_(std::move(pages)) {}
  ~ResumeStart() {
    if (pages_) pages_->listener = nullptr;
  }
  ResumeStart(const ResumeStart&) = delete;
  ResumeStart& operator=(const ResumeStart&) = delete;

  /// The number of the client's position once the start is out: live items at or below it
  /// are the client's already.
  std::uint64_t position() const { return position_; }

  enum class Poll {
    done,     // everything is out (what it held is let go then)
    more,     // more is ready
    waiting,  // the next page is being read: the listener is told when it comes
    failed,   // the next page cannot be had: the stream ends, and its client comes back
  };
  /// Adds the block and up to `budget` replayed items to `out`.
  Poll poll(ChunkBatch& out, std::size_t budget);
  /// Who is told when a page arrives.
  void listen(NewsListener& listener) {
    if (pages_) pages_->listener = &listener;
  }

 private:
  /// Takes the page that arrived, or asks for the next one; whether items are ready.
  Poll next_page();

  std::string preamble_;
  std::vector<ReplayItem> replay_;
  std::size_t next_ = 0;
  std::shared_ptr<const void> owner_;
  std::uint64_t position_;
  std::shared_ptr<ReplayPages> pages_;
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
ResumeDecision decide(const resume::ResumeBook& book, StreamKind kind, const std::string& key,
                      std::string_view requested, std::uint64_t last_seq);
std::unique_ptr<ResumeStart> reset(const resume::ResumeBook& book, StreamKind kind, const std::string& key,
                                   std::uint64_t last_seq, metrics::ResumeStart why);
/// Views of `items`, which outlive them.
std::vector<ReplayItem> replay_of(const resume::LoggedItems& items);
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
boost::asio::awaitable<std::unique_ptr<ResumeStart>> plan_resume(std::shared_ptr<resume::ResumeBook> shared_book,
                                                                 Receiver<Item>& receiver,
                                                                 StreamKind kind, std::string key,
                                                                 std::string requested,
                                                                 std::string_view (*key_of)(const Item&) = nullptr) {
  resume::ResumeBook& book = *shared_book;
  const auto& joined = receiver.subscription();
  detail::ResumeDecision decision = detail::decide(book, kind, key, requested, joined.last_resume_seq);
  if (decision.start) co_return std::move(decision.start);

  auto held = std::make_shared<std::vector<std::shared_ptr<const Item>>>();
  auto wanted = [&](const Item& item) { return !item.id.empty() && (key_of == nullptr || key_of(item) == key); };
  switch (receiver.channel().replay(decision.after, joined.next_seq, wanted, *held, max_replay_items)) {
    case BroadcastChannel<Item>::Replay::covered: {
      std::vector<ReplayItem> replay;
      replay.reserve(held->size());
      for (const auto& item : *held) replay.push_back(ReplayItem{item->id, item->json});
      metrics::ServiceMetrics::instance().resume_started(metrics::ResumeStart::from_memory);
      co_return std::make_unique<ResumeStart>(std::move(decision.position), std::move(replay), std::move(held),
                                              joined.last_resume_seq);
    }
    case BroadcastChannel<Item>::Replay::too_many:
      co_return detail::reset(book, kind, key, joined.last_resume_seq, metrics::ResumeStart::reset_too_many);
    case BroadcastChannel<Item>::Replay::not_held:
      break;
  }
  held.reset();
  // Named before awaiting: g++ 12 destroys temporaries of a co_await operand twice.
  auto query = book.read(kind, key, decision.after, joined.last_resume_seq, max_replay_items + 1);
  Result<resume::ResumeBook::Read> read = co_await std::move(query);
  if (!read) {
    metrics::ServiceMetrics::instance().resume_started(metrics::ResumeStart::store_failed);
    co_return nullptr;
  }
  if (read->expired) {
    co_return detail::reset(book, kind, key, joined.last_resume_seq, metrics::ResumeStart::reset_expired);
  }
  if (read->items.size() > max_replay_items) {
    co_return detail::reset(book, kind, key, joined.last_resume_seq, metrics::ResumeStart::reset_too_many);
  }
  std::shared_ptr<ReplayPages> pages;
  if (read->read_through < joined.last_resume_seq) {
    pages = std::make_shared<ReplayPages>();
    pages->book = std::move(shared_book);
    pages->loop = co_await boost::asio::this_coro::executor;
    pages->kind = kind;
    pages->key = key;
    pages->after = read->read_through;
    pages->through = joined.last_resume_seq;
  }
  auto items = std::make_shared<resume::LoggedItems>(std::move(read->items));
  std::vector<ReplayItem> replay = detail::replay_of(*items);
  metrics::ServiceMetrics::instance().resume_started(read->from_memory ? metrics::ResumeStart::from_memory
                                                                       : metrics::ResumeStart::from_store);
  co_return std::make_unique<ResumeStart>(std::move(decision.position), std::move(replay), std::move(items),
                                          joined.last_resume_seq, std::move(pages));
}

}  // namespace tidewire::sse
