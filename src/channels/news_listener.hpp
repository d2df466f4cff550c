#pragma once
/// How a subscriber asks to hear of news on its channel: it implements `NewsListener`
/// and hands it to its receiver before each wait.

#include <cstdint>

#include <boost/intrusive/list.hpp>

namespace tidewire {

/// Told, on the subscriber's own event loop, that something arrived for it (or that the
/// channel closed). Called once per wait; the listener asks again before its next wait.
class NewsListener {
 public:
  virtual void on_news() = 0;

 protected:
  ~NewsListener() = default;
};

namespace detail {

using WaitHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

/// A subscriber's place in its feed's list of waiters.
struct Waiter : WaitHook {
  NewsListener* listener = nullptr;
  /// The end of the feed when the subscriber began to wait: it has seen everything before.
  std::uint64_t seen_end = 0;
};

using WaiterList = boost::intrusive::list<Waiter, boost::intrusive::constant_time_size<false>>;

}  // namespace detail
}  // namespace tidewire
