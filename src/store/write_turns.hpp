#pragma once
/// Turns for the writes to one database, one write at a time, whichever thread makes it.
/// A store with one writer per database (FerretDB's SQLite backend) makes writers that meet
/// there wait in a handler that sleeps whole milliseconds, which puts tens of them on some
/// writes; waiting here costs a wake-up instead. A write that an item waits for before it
/// is sent (`Turn::first`) goes before the others: before those waiting, and before those
/// that come while it is on its way to ask (for a moment at most). Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

namespace tidewire {

class WriteTurns {
 public:
  enum class Turn { first, in_line };

  /// One write's turn, held until it is released or destroyed.
  class Held {
   public:
    Held() = default;
    explicit Held(WriteTurns& turns) : turns_(&turns) {}
    Held(Held&& other) noexcept : turns_(other.turns_) { other.turns_ = nullptr; }
    Held& operator=(Held&& other) noexcept {
      if (this != &other) {
        release();
        turns_ = other.turns_;
        other.turns_ = nullptr;
      }
      return *this;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { release(); }

    void release();

   private:
    WriteTurns* turns_ = nullptr;
  };

  /// How long an `in_line` turn lets the `first` writes on their way go before it.
  static constexpr std::chrono::milliseconds longest_yield{2};

  /// Waits for a turn: a `first` one comes before every `in_line` one waiting.
  [[nodiscard]] Held take(Turn turn = Turn::in_line);

  /// Says that a `first` write is on its way (queued, its turn not asked for yet): an
  /// `in_line` turn waits for it, at most `longest_yield`.
  void expect_first();
  /// `count` of those are no longer on their way (they ask for their turn now, or are
  /// not made).
  void expected_first_came(std::size_t count);

  /// `count` writes announced with `expect_first`, on their way until `came()` or the end
  /// of its scope, whichever is first.
  class OnTheirWay {
   public:
    OnTheirWay(WriteTurns& turns, std::size_t count) : turns_(turns), count_(count) {}
    OnTheirWay(const OnTheirWay&) = delete;
    OnTheirWay& operator=(const OnTheirWay&) = delete;
    ~OnTheirWay() { came(); }
    void came() {
      if (count_ > 0) turns_.expected_first_came(std::exchange(count_, 0));
    }

   private:
    WriteTurns& turns_;
    std::size_t count_;
  };

 private:
  void give_back();

  std::mutex mutex_;
  std::condition_variable free_;
  bool taken_ = false;
  std::size_t first_waiting_ = 0;
  std::size_t first_expected_ = 0;
};

}  // namespace tidewire
