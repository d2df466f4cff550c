#pragma once
/// The three kinds of SSE stream, by which open connections, written items and lag
/// notices are counted and labelled.

#include <cstddef>
#include <cstdint>

namespace tidewire {

/// `/events`, `/request/{addr}`, `/users/{addr}`.
enum class StreamKind : std::uint8_t { all_events, request, deposit };
inline constexpr std::size_t stream_kind_count = 3;

/// The label value of a stream kind.
const char* label_of(StreamKind kind);

/// The one-letter name of a stream kind in resume ids: "e", "r", "d".
const char* letter_of(StreamKind kind);

}  // namespace tidewire
