#include "store/stored_places_writer.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tidewire {
namespace {

using namespace std::chrono_literals;

/// Keeps the size of each group written, so that a test can wait for them; a write can be
/// held until the test lets it go, so that records pile up behind it.
class Groups {
 public:
  StoredPlacesWriter::Write write() {
    return [this](const std::vector<FleetRecords::StoredAt>& group) -> Result<void> {
      std::unique_lock lock(mutex_);
      sizes_.push_back(group.size());
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
      return {};
    };
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  std::vector<std::size_t> sizes() {
    std::lock_guard lock(mutex_);
    return sizes_;
  }
  /// The sizes once `count` groups are written (or after a minute, whatever there is).
  std::vector<std::size_t> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return sizes_.size() >= count; });
    return sizes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::size_t> sizes_;
  bool held_ = false;
};

void say(StoredPlacesWriter& writer, int count, int from = 0, bool at_once = false) {
  for (int n = from; n < from + count; ++n) writer.say_stored({"event-" + std::to_string(n), {"epoch", n}}, at_once);
}

// Records gather for an hour after each write, whatever it took: far longer than any test,
// so that a group written before the stop was not ended by the time.
constexpr StoredPlacesWriter::Gathering an_hour{1, std::chrono::hours(1), std::chrono::hours(1)};

TEST(StoredPlacesWriter, TheFirstRecordAfterAQuietSpellIsWrittenAtOnceAndABurstAfterItGathers) {
  Groups groups;
  {
    StoredPlacesWriter writer(groups.write(), an_hour);
    say(writer, 1);
    ASSERT_EQ(groups.wait_for(1), (std::vector<std::size_t>{1}));
    say(writer, 50, 1);
  }
  // Written together at the stop, not one by one as they came.
  EXPECT_EQ(groups.sizes(), (std::vector<std::size_t>{1, 50}));
}

TEST(StoredPlacesWriter, WholeGroupsWaitingGoWithoutGatheringAndTheStopWritesWhatIsLeft) {
  Groups groups;
  {
    StoredPlacesWriter writer(groups.write(), an_hour);
    groups.hold();
    say(writer, 1);
    ASSERT_EQ(groups.wait_for(1), (std::vector<std::size_t>{1}));
    // 700 pile up behind the held write: two whole groups go as soon as it returns.
    say(writer, 700, 1);
    groups.release();
    EXPECT_EQ(groups.wait_for(3), (std::vector<std::size_t>{1, 256, 256}));
  }
  EXPECT_EQ(groups.sizes(), (std::vector<std::size_t>{1, 256, 256, 700 - 512}));
}

TEST(StoredPlacesWriter, ARecordSaidAtOnceEndsTheGathering) {
  Groups groups;
  StoredPlacesWriter writer(groups.write(), an_hour);
  say(writer, 1);
  ASSERT_EQ(groups.wait_for(1), (std::vector<std::size_t>{1}));
  say(writer, 3, 1);
  say(writer, 1, 4, true);
  EXPECT_EQ(groups.wait_for(2), (std::vector<std::size_t>{1, 4}));
}

}  // namespace
}  // namespace tidewire
