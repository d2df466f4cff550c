#include "models/app_state.hpp"

namespace tidewire {

bool ShutdownChannel::Receiver::signalled() const {
  std::lock_guard lock(channel_->mutex_);
  return channel_->sent_ > start_;
}

bool ShutdownChannel::Receiver::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(channel_->mutex_);
  return channel_->signalled_.wait_for(lock, timeout, [&] { return channel_->sent_ > start_; });
}

bool ShutdownChannel::send() {
  std::lock_guard lock(mutex_);
  ++sent_;
  signalled_.notify_all();
  return subscribers_ > 0;
}

ShutdownChannel::Receiver ShutdownChannel::subscribe(const std::shared_ptr<ShutdownChannel>& channel) {
  std::lock_guard lock(channel->mutex_);
  ++channel->subscribers_;
  return Receiver(channel, channel->sent_);
}

}  // namespace tidewire
