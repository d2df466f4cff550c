#include "metrics/stream_kind.hpp"

namespace tidewire::metrics {

const char* label_of(StreamKind kind) {
  switch (kind) {
    case StreamKind::all_events:
      return "all_events";
    case StreamKind::request:
      return "request";
    case StreamKind::deposit:
      return "deposit";
  }
  return "unknown";
}

}  // namespace tidewire::metrics
