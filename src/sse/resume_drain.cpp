/*
 * Keeps a list of resume-mode streams per loop thread and, on a drain, hands each a random closing
 * moment and retry delay. The list and the generator are thread-local and unlocked, so joining and
 * draining must run on the stream's own loop thread.
 */
#include "sse/resume_drain.hpp"

#include <random>

namespace tidewire::sse {
namespace {

using DrainList = boost::intrusive::list<DrainListener, boost::intrusive::constant_time_size<false>>;

DrainList& loop_streams() {
  thread_local DrainList streams;
  return streams;
}

std::mt19937_64& loop_random() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return random;
}

}  // namespace

void join_drain(DrainListener& listener) { loop_streams().push_back(listener); }

std::chrono::milliseconds drain_retry_delay() {
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(2000, 5000)(loop_random()));
}

void drain_resume_streams(const boost::asio::any_io_executor& loop, std::chrono::milliseconds grace) {
  const auto now = Clock::now();
  // A grace of 10000 ms gives moments from 0 to 7999; the floor of 1 keeps the range valid for a
  // tiny grace.
  const auto spread = std::max<std::int64_t>(grace.count() * 8 / 10, 1);
  std::uniform_int_distribution<std::int64_t> moment(0, spread - 1);
  // Taken off the list first: a stream that ends at once unlinks itself meanwhile.
  DrainList draining;
  draining.splice(draining.end(), loop_streams());
  while (!draining.empty()) {
    DrainListener& stream = draining.front();
    draining.pop_front();
    stream.drain_at(loop, now + std::chrono::milliseconds(moment(loop_random())), drain_retry_delay());
  }
}

}  // namespace tidewire::sse
