#include "sse/sse_frames.hpp"

#include <charconv>

namespace tidewire::sse {
namespace {

constexpr std::size_t kept_buffer_bytes = 64 * 1024;
constexpr std::string_view data_prefix = "data: ";
constexpr std::string_view data_suffix = "\n\n";

}  // namespace

void ChunkBatch::begin_chunk(std::size_t size) {
  if (!http_chunked_) return;
  char head[2 * sizeof(std::size_t) + 2];
  char* end = std::to_chars(head, head + sizeof(head), size, 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  bytes_.append(head, end);
}

void ChunkBatch::end_chunk() {
  if (http_chunked_) bytes_ += "\r\n";
}

void ChunkBatch::add(std::string_view chunk) {
  begin_chunk(chunk.size());
  bytes_ += chunk;
  end_chunk();
}

void ChunkBatch::add_data(std::string_view json) {
  begin_chunk(data_prefix.size() + json.size() + data_suffix.size());
  bytes_ += data_prefix;
  bytes_ += json;
  bytes_ += data_suffix;
  end_chunk();
}

void ChunkBatch::add_item(std::string_view id, std::string_view json) {
  if (id.empty()) return add_data(json);
  constexpr std::string_view id_prefix = "id: ";
  begin_chunk(id_prefix.size() + id.size() + 1 + data_prefix.size() + json.size() + data_suffix.size());
  bytes_ += id_prefix;
  bytes_ += id;
  bytes_ += '\n';
  bytes_ += data_prefix;
  bytes_ += json;
  bytes_ += data_suffix;
  end_chunk();
}

std::string position_block(std::string_view id) {
  std::string block = "id: ";
  block += id;
  block += "\nevent: position\ndata: {}\n\n";
  return block;
}

std::string reset_block(std::string_view id, std::string_view reason) {
  std::string block = "id: ";
  block += id;
  block += "\nevent: reset\ndata: {\"reason\":\"";
  block += reason;
  block += "\"}\n\n";
  return block;
}

std::string retry_block(std::int64_t milliseconds) { return "retry: " + std::to_string(milliseconds) + "\n\n"; }

void ChunkBatch::clear() {
  if (bytes_.capacity() > kept_buffer_bytes) {
    std::string().swap(bytes_);
  } else {
    bytes_.clear();
  }
}

}  // namespace tidewire::sse
