#include "models/stream_kind.hpp"

namespace tidewire {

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

const char* letter_of(StreamKind kind) {
  switch (kind) {
    case StreamKind::all_events:
      return "e";
    case StreamKind::request:
      return "r";
    case StreamKind::deposit:
      return "d";
  }
  return "?";
}

}  // namespace tidewire
