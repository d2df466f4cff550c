#pragma once
// Waiting on a condition with a deadline, instead of sleeping for a guessed time.

#include <chrono>
#include <thread>

namespace tidewire::testing {

/// Polls `condition` until it holds or `timeout` passes; the last look decides.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(poll);
  }
  return condition();
}

/// Whether `condition` holds at every look for the whole of `period`: for what must
/// not happen (a limit passed, a message read) within a time.
template <typename Condition>
bool holds_throughout(Condition condition, std::chrono::milliseconds period,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + period;
  while (std::chrono::steady_clock::now() < until) {
    if (!condition()) return false;
    std::this_thread::sleep_for(poll);
  }
  return condition();
}

}  // namespace tidewire::testing
