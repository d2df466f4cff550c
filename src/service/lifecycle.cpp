#include "service/lifecycle.hpp"

namespace tidewire {

Lifecycle::~Lifecycle() { stop_all(std::chrono::seconds(2)); }

void Lifecycle::started(std::string left_behind, Stop stop) {
  parts_.push_back(Part{std::move(left_behind), std::move(stop)});
}

std::vector<std::string> Lifecycle::stop_all(std::chrono::milliseconds grace) {
  std::vector<Part> parts;
  parts.swap(parts_);
  const Clock::time_point deadline = Clock::now() + grace;
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) part->stop.ask();
  std::vector<std::string> unfinished;
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    if (!part->stop.wait(deadline)) unfinished.push_back(std::move(part->left_behind));
  }
  return unfinished;
}

}  // namespace tidewire
