#pragma once
/// What a stream does differently for a client that resumes by id: it begins with its
/// `ResumeStart`, sends every item with its id (passing over those at or below the
/// client's position), and when the service drains it ends at its moment with a `retry:`
/// for the client. With a book that refreshes quiet positions, a heartbeat that finds the
/// stream with nothing to send is followed by the channel's position, so that a client of a
/// quiet key stands where the service stands, never behind. Lives on the stream's loop,
/// with the stream.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "channels/news_listener.hpp"
#include "channels/receiver.hpp"
#include "resume/resume_book.hpp"
#include "sse/resume_drain.hpp"
#include "sse/resume_start.hpp"
#include "sse/sse_frames.hpp"
#include "sse/sse_stream.hpp"

namespace tidewire::sse {

/// Whose positions a quiet resume-mode stream is told of, and its stream's kind and key.
struct PositionRefresh {
  const resume::ResumeBook* book = nullptr;
  StreamKind kind = StreamKind::all_events;
  std::string key;
};

class ResumeMode final : public DrainListener {
 public:
  explicit ResumeMode(std::unique_ptr<ResumeStart> start, PositionRefresh refresh = {})
      : start_(std::move(start)), position_(start_ ? start_->position() : 0), refresh_(std::move(refresh)) {
    join_drain(*this);
  }
  ~ResumeMode() {
    if (timer_) timer_->cancel();
  }
  ResumeMode(const ResumeMode&) = delete;
  ResumeMode& operator=(const ResumeMode&) = delete;

  /// Adds what comes before the live items.
  ResumeStart::Poll poll_start(ChunkBatch& out, std::size_t budget) {
    if (!start_) return ResumeStart::Poll::done;
    const ResumeStart::Poll polled = start_->poll(out, budget);
    if (polled == ResumeStart::Poll::done) start_.reset();
    return polled;
  }

  /// Once the stream's moment in a drain has come: adds the `retry:` block and says the
  /// stream ends.
  bool poll_stop(ChunkBatch& out) {
    if (!closing_) return false;
    out.add(retry_block(retry_.count()));
    return true;
  }

  /// A stream's poll once its heartbeats are out (`beat`: one went out now): the start,
  /// then the live items of `receiver` with their ids, then a refreshed position when the
  /// heartbeat found nothing to send.
  template <typename Item>
  StreamPoll poll_items(ChunkBatch& out, Receiver<Item>& receiver, std::size_t budget, StreamKind kind,
                        Clock::time_point now, bool beat) {
    switch (poll_start(out, budget)) {
      case ResumeStart::Poll::more:
        return StreamPoll::more;
      case ResumeStart::Poll::waiting:
        return StreamPoll::wait;
      case ResumeStart::Poll::failed:
        return StreamPoll::finished;
      case ResumeStart::Poll::done:
        break;
    }
    const StreamPoll polled = take_from_channel(receiver, out, budget, kind, now, &position_);
    if (beat && polled == StreamPoll::wait) refresh_position(out, receiver);
    return polled;
  }

  /// After a heartbeat, once `receiver` has taken everything sent: the channel's position,
  /// when it is past the client's.
  template <typename Item>
  void refresh_position(ChunkBatch& out, Receiver<Item>& receiver) {
    if (refresh_.book == nullptr) return;
    const auto now = receiver.channel().resume_position();
    if (!receiver.has_passed(now.next_seq) || now.last_seq <= position_) return;
    position_ = now.last_seq;
    out.add(position_block(refresh_.book->id_of(refresh_.kind, refresh_.key, position_)));
  }

  /// Who hears of the stream's news: told when its moment comes.
  void listen(NewsListener& listener) {
    listener_ = &listener;
    if (start_) start_->listen(listener);
  }

  void drain_at(const boost::asio::any_io_executor& loop, Clock::time_point close_at,
                std::chrono::milliseconds retry) override {
    retry_ = retry;
    timer_.emplace(loop, close_at);
    // The timer is cancelled when the stream goes: the handler then touches nothing.
    timer_->async_wait([this](boost::system::error_code error) {
      if (error) return;
      closing_ = true;
      if (listener_ != nullptr) listener_->on_news();
    });
  }

 private:
  std::unique_ptr<ResumeStart> start_;
  std::uint64_t position_;
  PositionRefresh refresh_;
  NewsListener* listener_ = nullptr;
  std::optional<boost::asio::steady_timer> timer_;
  std::chrono::milliseconds retry_{0};
  bool closing_ = false;
};

/// What a resume-mode stream of `kind` and `key` refreshes its quiet client's position
/// with: `book`, the ids' giver (none with resume off).
inline PositionRefresh refresh_of(const std::shared_ptr<resume::ResumeBook>& book, StreamKind kind,
                                  std::string key) {
  if (!book) return {};
  return PositionRefresh{book.get(), kind, std::move(key)};
}

}  // namespace tidewire::sse
