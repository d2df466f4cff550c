#include "sse/stall_watch.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tidewire::sse {
namespace {

using namespace std::chrono_literals;
using Verdict = StallWatch::Verdict;

TEST(StallWatch, AClientIsClosedOnlyOnceItHasTakenNothingForTheWholeTimeout) {
  // Each step: the client took bytes (0ms), or a wait of that long ended in vain; the
  // verdict after the last step.
  struct Case {
    std::string what;
    std::vector<std::chrono::milliseconds> steps;
    Verdict expected;
  };
  const std::vector<Case> cases = {
      {"a moment", {1ms}, Verdict::wait},
      {"past the replay's reclaim", {2s}, Verdict::reclaim_replay},
      {"just short of the timeout", {59'999ms}, Verdict::reclaim_replay},
      {"the timeout reached", {60s}, Verdict::close},
      {"the timeout in many waits", std::vector<std::chrono::milliseconds>(60, 1s), Verdict::close},
      {"one wait short of it", std::vector<std::chrono::milliseconds>(59, 1s), Verdict::reclaim_replay},
      // Reading slowly: bytes taken every 59 s restart the count, for ever.
      {"a slow reader", {59s, 0ms, 59s, 0ms, 59s, 0ms, 59s}, Verdict::reclaim_replay},
      {"a slow reader that pauses", {59s, 0ms, 59s, 999ms}, Verdict::reclaim_replay},
      {"a slow reader that stops", {59s, 0ms, 59s, 1s}, Verdict::close},
      {"bytes taken just before the end", {59'999ms, 0ms, 1ms}, Verdict::wait},
  };
  for (const Case& c : cases) {
    StallWatch watch(60s, 2s);
    Verdict verdict = Verdict::wait;
    for (auto step : c.steps) {
      if (step == 0ms) {
        watch.took_bytes();
        verdict = Verdict::wait;
      } else {
        verdict = watch.waited_in_vain(step);
      }
    }
    EXPECT_EQ(verdict, c.expected) << c.what;
  }
}

TEST(StallWatch, AClientIsNeverClosedBeforeTheTimeoutWhateverTheWaits) {
  // The lower bound: any waits adding up to less than the timeout keep it open.
  for (std::chrono::milliseconds wait : {1ms, 7ms, 250ms, 999ms, 1000ms, 13000ms}) {
    StallWatch watch(60s, 2s);
    std::chrono::milliseconds total{0};
    while (total + wait < 60s) {
      EXPECT_NE(watch.waited_in_vain(wait), Verdict::close) << wait.count() << " ms waits, " << total.count();
      total += wait;
    }
    EXPECT_EQ(watch.waited_in_vain(60s - total), Verdict::close) << wait.count();
  }
}

}  // namespace
}  // namespace tidewire::sse
