#pragma once
/// What a stream does differently for a client that resumes by id: it begins with its
/// `ResumeStart`, sends every item with its id, and when the service drains it ends at its
/// moment with a `retry:` for the client. Lives on the stream's loop, with the stream.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "channels/news_listener.hpp"
#include "sse/resume_drain.hpp"
#include "sse/resume_start.hpp"
#include "sse/sse_frames.hpp"

namespace tidewire::sse {

class ResumeMode final : public DrainListener {
 public:
  explicit ResumeMode(std::unique_ptr<ResumeStart> start) : start_(std::move(start)) { join_drain(*this); }
  ~ResumeMode() {
    if (timer_) timer_->cancel();
  }
  ResumeMode(const ResumeMode&) = delete;
  ResumeMode& operator=(const ResumeMode&) = delete;

  /// Adds what comes before the live items; false while more of it is to come.
  bool poll_start(ChunkBatch& out, std::size_t budget) {
    if (!start_) return true;
    if (!start_->poll(out, budget)) return false;
    start_.reset();
    return true;
  }

  /// Once the stream's moment in a drain has come: adds the `retry:` block and says the
  /// stream ends.
  bool poll_stop(ChunkBatch& out) {
    if (!closing_) return false;
    out.add(retry_block(retry_.count()));
    return true;
  }

  /// Who hears of the stream's news: told when its moment comes.
  void listen(NewsListener& listener) { listener_ = &listener; }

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
  NewsListener* listener_ = nullptr;
  std::optional<boost::asio::steady_timer> timer_;
  std::chrono::milliseconds retry_{0};
  bool closing_ = false;
};

}  // namespace tidewire::sse
