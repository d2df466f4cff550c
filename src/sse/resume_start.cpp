#include "sse/resume_start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "http/query_string.hpp"
#include "models/os_event_payload.hpp"

namespace tidewire::sse {
namespace {

/// A replay is written in pieces of about this size, as the catch-up's is.
constexpr std::size_t replay_piece_bytes = 16 * 1024;

const char* reason_of(metrics::ResumeStart why) {
  switch (why) {
    case metrics::ResumeStart::reset_expired:
      return "expired";
    case metrics::ResumeStart::reset_too_many:
      return "too-many";
    default:
      return "unknown";
  }
}

}  // namespace

ResumeStart::Poll ResumeStart::poll(ChunkBatch& out, std::size_t budget) {
  if (!preamble_.empty()) {
    out.add(preamble_);
    std::string().swap(preamble_);
  }
  std::size_t sent = 0;
  for (;;) {
    for (; sent < budget && next_ < replay_.size() && out.bytes().size() < replay_piece_bytes; ++sent, ++next_) {
      out.add_item(replay_[next_].id, replay_[next_].json);
    }
    if (next_ < replay_.size()) return Poll::more;
    if (!pages_ || pages_->after >= pages_->through) break;
    const Poll page = next_page();
    if (page != Poll::more) return page;
  }
  std::vector<ReplayItem>().swap(replay_);
  owner_.reset();
  pages_.reset();
  return Poll::done;
}

ResumeStart::Poll ResumeStart::next_page() {
  if (pages_->arrived) {
    Result<resume::ResumeBook::Read> read = std::move(*pages_->arrived);
    pages_->arrived.reset();
    // A page that cannot be read, or is gone meanwhile: the client comes back from the
    // last item it got, and learns then where it stands.
    if (!read || read->expired || read->read_through <= pages_->after) return Poll::failed;
    pages_->after = read->read_through;
    auto items = std::make_shared<resume::LoggedItems>(std::move(read->items));
    replay_ = detail::replay_of(*items);
    next_ = 0;
    owner_ = std::move(items);
    return Poll::more;
  }
  if (!pages_->reading) {
    pages_->reading = true;
    boost::asio::co_spawn(
        pages_->loop,
        [pages = pages_]() -> boost::asio::awaitable<void> {
          // Named before awaiting: g++ 12 destroys temporaries of a co_await operand twice.
          auto query = pages->book->read(pages->kind, pages->key, pages->after, pages->through, max_replay_items);
          Result<resume::ResumeBook::Read> read = co_await std::move(query);
          pages->arrived = std::move(read);
          pages->reading = false;
          if (pages->listener != nullptr) pages->listener->on_news();
        },
        boost::asio::detached);
  }
  return Poll::waiting;
}

namespace detail {

std::vector<ReplayItem> replay_of(const resume::LoggedItems& items) {
  std::vector<ReplayItem> replay;
  replay.reserve(items.size());
  for (const auto& item : items) replay.push_back(ReplayItem{item->id(), item->json()});
  return replay;
}

std::optional<std::string> requested_resume_id(std::optional<std::string_view> header, std::string_view query) {
  if (header) return std::string(*header);
  Result<std::optional<std::string>> value = http::single_query_value(query, "last-event-id");
  // Not empty (which asks for ids from now on) and not an id: it is reset as unknown.
  if (!value) return std::string("?");
  return *value;
}

std::unique_ptr<ResumeStart> reset(const resume::ResumeBook& book, StreamKind kind, const std::string& key,
                                   std::uint64_t last_seq, metrics::ResumeStart why) {
  metrics::ServiceMetrics::instance().resume_started(why);
  return std::make_unique<ResumeStart>(reset_block(book.id_of(kind, key, last_seq), reason_of(why)),
                                       std::vector<ReplayItem>{}, nullptr, last_seq);
}

ResumeDecision decide(const resume::ResumeBook& book, StreamKind kind, const std::string& key,
                      std::string_view requested, std::uint64_t last_seq) {
  using Verdict = resume::Placed::Verdict;
  ResumeDecision decision;
  if (requested.empty()) {
    metrics::ServiceMetrics::instance().resume_started(metrics::ResumeStart::fresh);
    decision.start = std::make_unique<ResumeStart>(position_block(book.id_of(kind, key, last_seq)),
                                                   std::vector<ReplayItem>{}, nullptr, last_seq);
    return decision;
  }
  const resume::Placed placed = book.place_of(requested, kind, key, last_seq);
  switch (placed.verdict) {
    case Verdict::unknown:
      decision.start = reset(book, kind, key, last_seq, metrics::ResumeStart::reset_unknown);
      return decision;
    case Verdict::expired:
      decision.start = reset(book, kind, key, last_seq, metrics::ResumeStart::reset_expired);
      return decision;
    case Verdict::ahead:
      // Another instance sent the client further: it stands where it stood, and this one
      // passes over what it has already.
      metrics::ServiceMetrics::instance().resume_started(metrics::ResumeStart::from_memory);
      decision.start = std::make_unique<ResumeStart>(position_block(requested), std::vector<ReplayItem>{}, nullptr,
                                                     placed.seq);
      return decision;
    case Verdict::at:
      break;
  }
  // The client stands where it stood: its id is its position still.
  decision.position = position_block(requested);
  if (placed.seq == last_seq) {
    // Nothing was sent since, however long ago that was: nothing is missed.
    metrics::ServiceMetrics::instance().resume_started(metrics::ResumeStart::from_memory);
    decision.start =
        std::make_unique<ResumeStart>(std::move(decision.position), std::vector<ReplayItem>{}, nullptr, last_seq);
    return decision;
  }
  decision.after = placed.seq;
  return decision;
}

}  // namespace detail
}  // namespace tidewire::sse
