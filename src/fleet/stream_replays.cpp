#include "fleet/stream_replays.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <thread>

#include "common/log_targets.hpp"
#include "common/logging.hpp"
#include "metrics/service_metrics.hpp"

namespace tidewire::fleet {
namespace {

/// How long a broker call of a replay may take, and a whole read.
constexpr std::chrono::seconds broker_call_longest{3};
constexpr std::chrono::seconds read_longest{30};
/// How long a read waits for the budget to free before its clients are told to come back.
constexpr std::chrono::seconds budget_wait_longest{10};
/// Clients whose places are this many messages apart at most share a read.
constexpr std::int64_t group_span_messages = 20'000;
/// The clients that ask within a moment of each other share a read: it waits while more
/// come (a storm of reconnects), up to a limit from the first.
constexpr std::chrono::milliseconds read_gathering{20};
constexpr std::chrono::milliseconds longest_gathering{250};
/// Chunks the broker sends ahead to a replay (a stream's prefetch counts chunks).
constexpr std::uint16_t replay_prefetch = 16;
/// Messages acknowledged in one go by a replay: below its prefetch, which counts chunks of
/// one message at least.
constexpr std::size_t ack_every = 8;
/// The largest message a replay keeps whole, as the consumer does.
constexpr std::size_t max_message_bytes = 16 * 1024 * 1024;

auto logger() {
  static const auto instance = logging::logger_for(log_targets::amqp_consumer);
  return instance;
}

}  // namespace

StreamReplays::StreamReplays(std::string amqp_url, std::string stream, MakeItems make_items, Label label,
                             std::size_t budget_bytes)
    : amqp_url_(std::move(amqp_url)),
      stream_(std::move(stream)),
      make_items_(std::move(make_items)),
      label_(std::move(label)),
      budget_bytes_(budget_bytes) {}

StreamReplays::~StreamReplays() { request_stop(); }

boost::asio::awaitable<Result<resume::ResumeBook::Read>> StreamReplays::read(StreamKind kind, std::string key,
                                                                             std::string epoch, std::int64_t after,
                                                                             std::int64_t through, std::size_t limit) {
  using Answer = Result<resume::ResumeBook::Read>;
  return wait_for_answer<Answer>([this, kind, key = std::move(key), epoch = std::move(epoch), after, through,
                                  limit](AnswerHome<Answer> home) mutable {
    if (waiting_.add(Ask{kind, std::move(key), std::move(epoch), after, through, limit, std::move(home)})) {
      reader_.post([this] { run_reads(); });
    }
  });
}

void StreamReplays::run_reads() {
  const auto gathering_until = std::chrono::steady_clock::now() + longest_gathering;
  for (std::size_t asked = waiting_.size(); std::chrono::steady_clock::now() < gathering_until && !reader_.stopping();) {
    std::this_thread::sleep_for(read_gathering);
    const std::size_t now_asked = waiting_.size();
    if (now_asked == asked) break;
    asked = now_asked;
  }
  for (;;) {
    std::vector<Ask> asks = waiting_.take();
    if (asks.empty()) return;
    // One read per epoch asked for (all of them but a few, at an epoch's change, of one),
    // and within an epoch per stretch of the stream: the clients nearest the end are read
    // for first, and one far behind does not hold up the others' read.
    std::map<std::string, std::vector<Ask>> by_epoch;
    for (Ask& ask : asks) by_epoch[ask.epoch].push_back(std::move(ask));
    std::vector<std::vector<Ask>> groups;
    for (auto& [epoch, in_epoch] : by_epoch) {
      std::sort(in_epoch.begin(), in_epoch.end(), [](const Ask& a, const Ask& b) { return a.after > b.after; });
      for (Ask& ask : in_epoch) {
        if (groups.empty() || groups.back().front().epoch != epoch ||
            groups.back().front().after - ask.after > group_span_messages) {
          groups.emplace_back();
        }
        groups.back().push_back(std::move(ask));
      }
    }
    for (std::vector<Ask>& group : groups) {
      Result<void> read = reader_.stopping() ? Result<void>(Error{"the service is stopping"}) : Result<void>{};
      if (read) {
        try {
          read = read_together(group);
        } catch (const std::exception& e) {
          read = Error{e.what()};
        }
      }
      if (!read) logger()->warn("Failed to replay the event stream for resuming clients: {}", read.error().message);
      std::vector<AnswerHome<Result<resume::ResumeBook::Read>>> homes;
      std::vector<Result<resume::ResumeBook::Read>> answers;
      for (Ask& ask : group) {
        homes.push_back(std::move(ask.home));
        if (!read) {
          answers.push_back(read.error());
        } else {
          answers.push_back(std::move(ask.read));
        }
      }
      post_answers_home(homes, answers);
    }
  }
}

Result<void> StreamReplays::read_together(std::vector<Ask>& asks) {
  const std::string epoch = asks.front().epoch;
  std::int64_t from = asks.front().after;
  std::int64_t to = asks.front().through;
  for (const Ask& ask : asks) {
    from = std::min(from, ask.after);
    to = std::max(to, ask.through);
  }
  for (const auto until = std::chrono::steady_clock::now() + budget_wait_longest; held_->load() > budget_bytes_;) {
    if (std::chrono::steady_clock::now() >= until || reader_.stopping()) {
      return Error{"the replays under way hold all the memory they may"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Result<std::unique_ptr<amqp::AmqpConnection>> connection =
      amqp::AmqpConnection::open(amqp_url_, true, broker_call_longest);
  if (!connection) return std::move(connection).error();
  (*connection)->set_timeouts(broker_call_longest);
  Result<amqp_channel_t> channel = (*connection)->open_channel();
  if (!channel) return std::move(channel).error();
  const amqp::StreamStart start = from < 0 ? amqp::StreamStart{amqp::StreamStart::At::first, 0}
                                           : amqp::StreamStart{amqp::StreamStart::At::offset, from};
  if (Result<void> consuming = (*connection)->consume(*channel, stream_, replay_prefetch, start); !consuming) {
    return std::move(consuming).error();
  }
  metrics::ServiceMetrics::instance().resume_stream_read();

  // The asks by the stream they are of: a message's item is looked at by its own clients
  // only, however many others resume at once.
  WantedKinds wanted{};
  std::map<std::pair<StreamKind, std::string>, std::vector<Ask*>> by_stream;
  for (Ask& ask : asks) {
    wanted[static_cast<std::size_t>(ask.kind)] = true;
    by_stream[{ask.kind, ask.kind == StreamKind::all_events ? std::string() : ask.key}].push_back(&ask);
  }
  std::optional<std::int64_t> first_read;
  std::int64_t last_handed = from;
  std::vector<amqp::Delivery> page;
  std::size_t page_size = 0;
  // Each item is made once per message and stream, and shared by the clients of that stream.
  auto hand_out = [&]() -> Result<void> {
    if (page.empty()) return {};
    Result<std::vector<std::vector<MadeItem>>> made = make_items_(epoch, page, wanted);
    if (!made) return std::move(made).error();
    for (std::size_t i = 0; i < page.size(); ++i) {
      const std::int64_t offset = *page[i].stream_offset;
      for (const MadeItem& item : (*made)[i]) {
        auto readers = by_stream.find({item.kind, item.key});
        if (readers == by_stream.end()) continue;
        std::shared_ptr<const resume::LoggedItem> logged;
        for (Ask* ask : readers->second) {
          if (ask->done || offset <= ask->after || offset > ask->through) continue;
          if (!logged) {
            auto [seq, id] = label_(item.kind, item.key, epoch, offset);
            logged = resume::counted_item(std::make_unique<resume::LoggedItem>(seq, id, item.json), held_);
          }
          ask->read.items.push_back(logged);
          // One more than the limit says there are too many.
          if (ask->read.items.size() > ask->limit) ask->done = true;
        }
      }
      last_handed = offset;
    }
    page.clear();
    page_size = 0;
    return {};
  };

  const auto until = std::chrono::steady_clock::now() + read_longest;
  bool reached_end = false;
  std::size_t unacknowledged = 0;
  while (!reached_end) {
    // A read that takes too long ends where it is: its clients get what was read, and ask
    // for the rest once it is sent, in reads of their own that others do not wait for.
    if (std::chrono::steady_clock::now() >= until) {
      logger()->info("A replay of the event stream for {} resuming clients stopped after {} s at offset {}; the rest "
                     "is read once it is sent",
                     asks.size(), read_longest.count(), first_read.value_or(from));
      break;
    }
    if (reader_.stopping()) return Error{"the service is stopping"};
    amqp::ConsumeResult result = (*connection)->next_delivery(broker_call_longest, max_message_bytes);
    if (auto* ended = std::get_if<amqp::ConsumeEnded>(&result)) return Error{ended->reason};
    auto* delivery = std::get_if<amqp::Delivery>(&result);
    if (delivery == nullptr) return Error{"the event stream sent nothing for 3 s before the replay's end"};
    // Acknowledged every few messages at once: fewer writes, and fewer than the chunks
    // the broker sends ahead are ever held back.
    if (++unacknowledged == ack_every) {
      unacknowledged = 0;
      if (Result<void> acked = (*connection)->ack(delivery->channel, delivery->delivery_tag, true); !acked) {
        return std::move(acked).error();
      }
    }
    if (!delivery->stream_offset) continue;
    const std::int64_t offset = *delivery->stream_offset;
    if (!first_read) first_read = offset;
    if (offset > to) break;
    reached_end = offset == to;
    page_size += delivery->body.size();
    page.push_back(std::move(*delivery));
    if (reached_end || page.size() >= page_messages || page_size >= page_bytes) {
      if (Result<void> handed = hand_out(); !handed) return handed;
      // Every client has more than it may be replayed: it is reset, nothing more is read.
      if (std::all_of(asks.begin(), asks.end(), [](const Ask& ask) { return ask.done; })) break;
      // Past the budget the read ends here: its clients send what they have, then ask on.
      if (held_->load() > budget_bytes_) {
        logger()->info("A replay of the event stream for {} resuming clients stopped at offset {}: the replays "
                       "hold {} bytes, their budget; the rest is read once they are sent",
                       asks.size(), offset, held_->load());
        break;
      }
    }
  }
  if (Result<void> handed = hand_out(); !handed) return handed;

  for (Ask& ask : asks) {
    // The message of the client's last item must still be there (or, for a client before
    // the epoch's first message, the first one): otherwise what followed it may be gone. A
    // read that ended before it got there says nothing of it.
    const bool held = ask.after >= 0 ? first_read && *first_read <= ask.after : first_read && *first_read == 0;
    if (!held) {
      ask.read = resume::ResumeBook::Read{{}, true, 0};
      continue;
    }
    // Read up to where the read got, within the client's stretch.
    const std::int64_t read_to = std::clamp(last_handed, ask.after, ask.through);
    ask.read.read_through = label_(ask.kind, ask.key, epoch, read_to).first;
  }
  return {};
}

void StreamReplays::request_stop() { reader_.request_stop(); }

bool StreamReplays::wait_stopped(std::chrono::steady_clock::time_point deadline) {
  return reader_.wait_idle(deadline);
}

}  // namespace tidewire::fleet
