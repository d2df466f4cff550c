/*
 * Turns the raw bytes of one HTTP response into calls on a line sink. feed gathers bytes until the
 * head is complete, read_headers settles the status and body framing, and the rest passes through
 * feed_body, which strips chunk framing, to feed_lines and handle_line. carry_ holds first the
 * head and later an unfinished line, so it is emptied between the two. Once the state is ended or
 * failed, further bytes are ignored.
 */
#include "sse_response_reader.hpp"

#include <cstring>
#include <strings.h>

namespace tidewire::bench {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Ignores case and finds value_part anywhere in the value, so "gzip, chunked" matches. The length
// test keeps the comparison and the look at the colon inside the line.
bool header_is(std::string_view line, std::string_view name, std::string_view value_part) {
  if (line.size() <= name.size() || strncasecmp(line.data(), name.data(), name.size()) != 0 ||
      line[name.size()] != ':') {
    return false;
  }
  std::string_view value = line.substr(name.size() + 1);
  for (std::size_t i = 0; i + value_part.size() <= value.size(); ++i) {
    if (strncasecmp(value.data() + i, value_part.data(), value_part.size()) == 0) return true;
  }
  return false;
}

}  // namespace

SseResponseReader::Progress SseResponseReader::fail(std::string message) {
  error_ = std::move(message);
  return progress_ = Progress::failed;
}

void SseResponseReader::read_headers(std::string_view head) {
  // "HTTP/1.1 200 OK"
  if (head.size() < 12 || head.substr(0, 5) != "HTTP/") {
    fail("not an HTTP response");
    return;
  }
  status_ = std::atoi(std::string(head.substr(9, 3)).c_str());
  std::size_t start = head.find("\r\n");
  while (start != std::string_view::npos && start + 2 < head.size()) {
    // The last header has no "\r\n" after it: end is npos, substr stops at the end of head, and
    // the loop ends.
    const std::size_t end = head.find("\r\n", start + 2);
    const std::string_view line = head.substr(start + 2, end - start - 2);
    if (header_is(line, "transfer-encoding", "chunked")) chunked_ = true;
    start = end;
  }
  if (status_ != 200) {
    fail("status " + std::to_string(status_));
    return;
  }
  progress_ = Progress::streaming;
}

SseResponseReader::Progress SseResponseReader::feed(const char* data, std::size_t size,
                                                    SseLineSink& sink) {
  if (progress_ == Progress::headers) {
    const std::size_t before = carry_.size();
    carry_.append(data, size);
    // The terminator may be split between calls, so the search goes back over the last 3 old
    // bytes.
    const std::size_t end = carry_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    if (end == std::string::npos) {
      if (carry_.size() > 64 * 1024) return fail("response head too long");
      return progress_;
    }
    const std::string head = carry_.substr(0, end);
    read_headers(head);
    if (progress_ != Progress::streaming) return progress_;
    // With 10 bytes held before and the terminator at 8, the head ends at 12, so 2 of the new
    // bytes belong to it.
    const std::size_t consumed = end + 4 - before;
    carry_.clear();
    data += consumed;
    size -= consumed;
  }
  if (progress_ == Progress::streaming && size > 0) feed_body(data, size, sink);
  return progress_;
}

void SseResponseReader::feed_body(const char* data, std::size_t size, SseLineSink& sink) {
  // Nothing here marks the end of an unchunked body: progress_ stays streaming, and the caller has
  // to notice the close.
  if (!chunked_) {
    feed_lines(data, size, sink);
    return;
  }
  const char* const end = data + size;
  while (data < end && progress_ == Progress::streaming) {
    switch (chunk_state_) {
      case ChunkState::size: {
        const char c = *data++;
        const int digit = hex_digit(c);
        if (digit >= 0) {
          // Digits add up across calls: "1a" gives 1, then 1 * 16 + 10 = 26.
          chunk_left_ = chunk_left_ * 16 + static_cast<std::size_t>(digit);
        } else if (c == ';') {
          chunk_state_ = ChunkState::extension;
        } else if (c == '\n') {
          if (chunk_left_ == 0) {
            progress_ = Progress::ended;
          } else {
            chunk_state_ = ChunkState::data;
          }
        } else if (c != '\r') {
          fail("bad chunk size");
        }
        break;
      }
      case ChunkState::extension:
        if (*data++ == '\n') {
          if (chunk_left_ == 0) progress_ = Progress::ended;
          chunk_state_ = ChunkState::data;
        }
        break;
      case ChunkState::data: {
        const std::size_t take = std::min<std::size_t>(chunk_left_, end - data);
        feed_lines(data, take, sink);
        data += take;
        chunk_left_ -= take;
        if (chunk_left_ == 0) chunk_state_ = ChunkState::data_end;
        break;
      }
      // Without this state the line break after the data would read as a size of 0 and end the
      // body.
      case ChunkState::data_end:
        if (*data++ == '\n') chunk_state_ = ChunkState::size;
        break;
    }
  }
}

void SseResponseReader::feed_lines(const char* data, std::size_t size, SseLineSink& sink) {
  const char* const end = data + size;
  // Finishes the line begun in an earlier call; later lines go to the sink as views into data,
  // without a copy.
  if (!carry_.empty()) {
    const char* newline = static_cast<const char*>(std::memchr(data, '\n', size));
    if (newline == nullptr) {
      carry_.append(data, size);
      if (carry_.size() > 16 * 1024 * 1024) fail("SSE line too long");
      return;
    }
    carry_.append(data, newline);
    handle_line(carry_, sink);
    carry_.clear();
    data = newline + 1;
  }
  while (data < end) {
    const char* newline = static_cast<const char*>(std::memchr(data, '\n', end - data));
    if (newline == nullptr) {
      carry_.assign(data, end);
      return;
    }
    handle_line(std::string_view(data, newline - data), sink);
    data = newline + 1;
  }
}

// Each data line is passed on by itself, as blank lines and other fields such as "event:" are
// dropped. Just one space is removed after the colon, so further spaces stay part of the data.
void SseResponseReader::handle_line(std::string_view line, SseLineSink& sink) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  if (line.front() == ':') {
    sink.on_comment();
  } else if (line.substr(0, 5) == "data:") {
    line.remove_prefix(5);
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    sink.on_data(line);
  }
}

}  // namespace tidewire::bench
