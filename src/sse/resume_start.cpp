#include "sse/resume_start.hpp"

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

bool ResumeStart::poll(ChunkBatch& out, std::size_t budget) {
  if (!preamble_.empty()) {
    out.add(preamble_);
    std::string().swap(preamble_);
  }
  for (std::size_t sent = 0; sent < budget && next_ < replay_.size() && out.bytes().size() < replay_piece_bytes;
       ++sent, ++next_) {
    out.add_item(replay_[next_].id, replay_[next_].json);
  }
  if (next_ < replay_.size()) return false;
  std::vector<ReplayItem>().swap(replay_);
  owner_.reset();
  return true;
}

namespace detail {

std::optional<std::string> requested_resume_id(std::optional<std::string_view> header, std::string_view query) {
  if (header) return std::string(*header);
  Result<std::optional<std::string>> value = http::single_query_value(query, "last-event-id");
  // Not empty (which asks for ids from now on) and not an id: it is reset as unknown.
  if (!value) return std::string("?");
  return *value;
}

std::unique_ptr<ResumeStart> reset(const ResumeLog& log, StreamKind kind, const std::string& key,
                                   std::uint64_t last_seq, metrics::ResumeStart why) {
  metrics::ServiceMetrics::instance().resume_started(why);
  const std::string id = log.ids().id_of(kind, key, resume::StreamPlace{last_seq, log.clock().now_ms()});
  return std::make_unique<ResumeStart>(reset_block(id, reason_of(why)), std::vector<ReplayItem>{}, nullptr);
}

ResumeDecision decide(const ResumeLog& log, StreamKind kind, const std::string& key,
                      std::string_view requested, std::uint64_t last_seq) {
  ResumeDecision decision;
  const std::int64_t now_ms = log.clock().now_ms();
  if (requested.empty()) {
    metrics::ServiceMetrics::instance().resume_started(metrics::ResumeStart::fresh);
    const std::string id = log.ids().id_of(kind, key, resume::StreamPlace{last_seq, now_ms});
    decision.start = std::make_unique<ResumeStart>(position_block(id), std::vector<ReplayItem>{}, nullptr);
    return decision;
  }
  std::optional<resume::StreamPlace> place = log.ids().place_of(requested, kind, key);
  if (!place || place->seq > last_seq) {
    decision.start = reset(log, kind, key, last_seq, metrics::ResumeStart::reset_unknown);
    return decision;
  }
  // The client stands where it stood: its id is its position still.
  decision.position = position_block(requested);
  if (place->seq == last_seq) {
    // Nothing was sent since, however long ago that was: nothing is missed.
    metrics::ServiceMetrics::instance().resume_started(metrics::ResumeStart::from_memory);
    decision.start = std::make_unique<ResumeStart>(std::move(decision.position), std::vector<ReplayItem>{}, nullptr);
    return decision;
  }
  if (now_ms - place->at_ms > std::chrono::milliseconds(log.retention()).count()) {
    decision.start = reset(log, kind, key, last_seq, metrics::ResumeStart::reset_expired);
    return decision;
  }
  decision.after = place->seq;
  return decision;
}

}  // namespace detail
}  // namespace tidewire::sse
