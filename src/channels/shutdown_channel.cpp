/*
 * Counts signals under one mutex: a subscription keeps the count from when it was made and is
 * signalled once `sent_` has passed it. Plain threads sleep on the condition variable, while event
 * loops register callbacks for `send` to run.
 */
#include "channels/shutdown_channel.hpp"

namespace tidewire {

bool ShutdownChannel::Subscription::signalled() const {
  std::lock_guard lock(channel_->mutex_);
  return channel_->sent_ > start_;
}

bool ShutdownChannel::Subscription::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(channel_->mutex_);
  return channel_->signalled_.wait_for(lock, timeout, [&] { return channel_->sent_ > start_; });
}

ShutdownChannel::Subscription::Listening ShutdownChannel::Subscription::listen(std::function<void()> heard) const {
  std::unique_lock lock(channel_->mutex_);
  const std::uint64_t id = channel_->next_listener_++;
  const bool already = channel_->sent_ > start_;
  channel_->listeners_.emplace(id, heard);
  lock.unlock();
  if (already) heard();
  return Listening(channel_, id);
}

ShutdownChannel::Subscription::Listening::~Listening() {
  if (!channel_) return;  // moved from
  std::lock_guard lock(channel_->mutex_);
  channel_->listeners_.erase(id_);
}

bool ShutdownChannel::send() {
  std::lock_guard lock(mutex_);
  ++sent_;
  signalled_.notify_all();
  // Runs with the mutex held, so `heard` must not call the channel or destroy its own `Listening`:
  // both would lock the mutex again.
  for (auto& [id, heard] : listeners_) heard();
  return subscribers_ > 0;
}

ShutdownChannel::Subscription ShutdownChannel::subscribe(const std::shared_ptr<ShutdownChannel>& channel) {
  std::lock_guard lock(channel->mutex_);
  ++channel->subscribers_;
  return Subscription(channel, channel->sent_);
}

}  // namespace tidewire
