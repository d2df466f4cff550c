#pragma once
/// How a subscriber asks to hear of news on its channel: it implements `NewsListener`
/// and hands it to its receiver before each wait.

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
};

using WaiterList = boost::intrusive::list<Waiter, boost::intrusive::constant_time_size<false>>;

/// Tells every waiter of `waiters` and empties the list. The list is one round's only: a
/// listener that waits again while being told joins its feed's lists, not this one.
inline void tell_waiters(WaiterList& waiters) {
  while (!waiters.empty()) {
    Waiter& waiter = waiters.front();
    waiters.pop_front();
    waiter.listener->on_news();
  }
}

}  // namespace detail
}  // namespace tidewire
