#pragma once
/// Incremental reader of one SSE response: status line and headers, then a chunked or
/// close-delimited body, cut into SSE lines. Bytes can arrive in pieces of any size; a
/// line is handed on once it is complete.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tidewire::bench {

class SseLineSink {
 public:
  virtual ~SseLineSink() = default;
  /// The text after "data:" (and one optional space) of a data line.
  virtual void on_data(std::string_view data) = 0;
  /// A comment line (starts with ':'), as servers send for heartbeats.
  virtual void on_comment() = 0;
};

class SseResponseReader {
 public:
  enum class Progress { headers, streaming, ended, failed };

  /// Feeds the next bytes; returns what the response has reached.
  Progress feed(const char* data, std::size_t size, SseLineSink& sink);
  Progress progress() const { return progress_; }
  int status() const { return status_; }
  const std::string& error() const { return error_; }

 private:
  enum class ChunkState : std::uint8_t { size, extension, data, data_end };

  void read_headers(std::string_view head);
  void feed_body(const char* data, std::size_t size, SseLineSink& sink);
  void feed_lines(const char* data, std::size_t size, SseLineSink& sink);
  static void handle_line(std::string_view line, SseLineSink& sink);
  Progress fail(std::string message);

  Progress progress_ = Progress::headers;
  int status_ = 0;
  bool chunked_ = false;
  ChunkState chunk_state_ = ChunkState::size;
  std::size_t chunk_left_ = 0;
  std::string carry_;  // an incomplete head or line
  std::string error_;
};

}  // namespace tidewire::bench
