#pragma once
/// Serving one SSE response: the headers, then whatever the stream has ready, written in
/// one go per wake-up; waits for the next heartbeat, for news on the stream's channel or
/// for the client to go away (a read stays pending on the socket, so a departure is seen
/// at once). The body is never compressed and has no announced length.
///
/// The path of one item: the channel's loop feed tells the response's session of news
/// (`NewsListener::on_news`); while the response waits, the session writes in place what
/// the socket takes at once (`SseStream::poll` into the batch, then a non-blocking write)
/// and wakes the response's coroutine only when the socket is full, the stream has more or
/// it ended.

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/http_exchange.hpp"
#include "sse/sse_stream.hpp"

namespace tidewire::sse {

/// Items a stream looks at before it lets other connections of its loop run.
inline constexpr std::size_t poll_budget = 64;
/// Bytes a client may send on an open stream before the stream is closed.
inline constexpr std::size_t max_client_bytes = 64 * 1024;
/// How long a client may take nothing of what is written to it before it is closed.
inline constexpr std::chrono::seconds default_stall_timeout{60};
/// A replay whose client has taken nothing for this long may be asked to let its history
/// go, and is closed then, when another client's history needs the room.
inline constexpr std::chrono::seconds replay_stall_reclaimable{2};

/// Runs `stream` as the body of the response to `exchange`. A client that takes nothing
/// of what is written to it for `stall_timeout` is closed. The connection is closed
/// afterwards (the result is false).
boost::asio::awaitable<bool> serve_sse(http::HttpExchange& exchange, std::unique_ptr<SseStream> stream,
                                       std::chrono::seconds stall_timeout = default_stall_timeout);

}  // namespace tidewire::sse
