#include "service/lifecycle.hpp"

namespace tidewire {

Lifecycle::~Lifecycle() { stop_all(std::chrono::seconds(2)); }

void Lifecycle::started(std::string left_behind, Stop stop) {
  parts_.push_back(Part{std::move(left_behind), std::move(stop)});
}

std::vector<std::string> Lifecycle::stop_all(std::chrono::milliseconds grace) {
  std::vector<std::string> unfinished;
  while (!parts_.empty()) {
    Part part = std::move(parts_.back());
    parts_.pop_back();
    // Every part is asked, also after one that did not finish: the consumer still sends
    // the acknowledgements it has queued when the readiness pinger hangs on the store.
    if (!part.stop(grace)) unfinished.push_back(std::move(part.left_behind));
  }
  return unfinished;
}

}  // namespace tidewire
