#include "common/json/json_document.hpp"

#include <algorithm>
#include <variant>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

namespace tidewire::json {
namespace {

namespace bj = boost::json;
using boost::system::error_code;

bj::parse_options strict_options() {
  bj::parse_options options;
  options.max_depth = max_nesting_depth;
  return options;
}

/// Error reported by a handler that stops the parse on purpose.
error_code stop_code() { return bj::make_error_code(bj::error::exception); }

/// Builds a `boost::json::value` from parser events. Containers are built directly (not
/// through `value_stack`) so that a repeated key is seen when it is inserted.
class DocumentBuilder {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return open(bj::object()); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_array_begin(error_code&) { return open(bj::array()); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_key_part(bj::string_view s, std::size_t, error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, error_code&) {
    key_.append(s.data(), s.size());
    frames_.back().pending_key = std::move(key_);
    key_.clear();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    bj::value v(bj::string(text_.data(), text_.size()));
    text_.clear();
    return add(std::move(v));
  }
  bool on_number_part(bj::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, error_code&) { return add(bj::value(i)); }
  bool on_uint64(std::uint64_t u, bj::string_view, error_code&) { return add(bj::value(u)); }
  bool on_double(double d, bj::string_view, error_code&) { return add(bj::value(d)); }
  bool on_bool(bool b, error_code&) { return add(bj::value(b)); }
  bool on_null(error_code&) { return add(bj::value(nullptr)); }
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }

  JsonDocument take() { return JsonDocument{std::move(root_), std::move(repeated_keys_)}; }

 private:
  struct Frame {
    bj::value container;
    std::string pending_key;    // key of the next member, inside an object
    std::string key_in_parent;  // this container's key or index, for pointers
  };

  std::string next_token() const {
    if (frames_.empty()) return {};
    const Frame& top = frames_.back();
    if (top.container.is_object()) return top.pending_key;
    return std::to_string(top.container.get_array().size());
  }

  bool open(bj::value container) {
    std::string token = next_token();
    frames_.push_back(Frame{std::move(container), {}, std::move(token)});
    return true;
  }

  bool close() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    return add(std::move(frame.container));
  }

  bool add(bj::value v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = frames_.back();
    if (top.container.is_array()) {
      top.container.get_array().push_back(std::move(v));
      return true;
    }
    auto [it, inserted] = top.container.get_object().emplace(top.pending_key, std::move(v));
    if (!inserted) {
      // First position, last value; the repetition is remembered for record readers.
      it->value() = std::move(v);
      repeated_keys_.push_back(pointer_of_pending_key());
    }
    return true;
  }

  std::string pointer_of_pending_key() const {
    std::string pointer;
    for (std::size_t i = 1; i < frames_.size(); ++i) append_pointer_token(pointer, frames_[i].key_in_parent);
    append_pointer_token(pointer, frames_.back().pending_key);
    return pointer;
  }

  std::vector<Frame> frames_;
  bj::value root_;
  std::string key_;
  std::string text_;
  std::vector<std::string> repeated_keys_;
};

/// Follows the pointer of each value while parsing and stops at the wanted one.
class ValueFinder {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  ValueFinder(std::string_view target, ValueEdge edge, int occurrence)
      : target_(target), edge_(edge), remaining_(occurrence) {}

  bool found() const { return found_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code& ec) { return begin_container(true, ec); }
  bool on_object_end(std::size_t, error_code& ec) { return end_container(ec); }
  bool on_array_begin(error_code& ec) { return begin_container(false, ec); }
  bool on_array_end(std::size_t, error_code& ec) { return end_container(ec); }
  bool on_key_part(bj::string_view s, std::size_t, error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, error_code&) {
    key_.append(s.data(), s.size());
    frames_.back().key = std::move(key_);
    key_.clear();
    return true;
  }
  bool on_string_part(bj::string_view, std::size_t, error_code& ec) {
    if (in_string_) return true;
    in_string_ = true;
    return scalar(ec);
  }
  bool on_string(bj::string_view, std::size_t, error_code& ec) {
    bool started = in_string_;
    in_string_ = false;
    if (!started && !scalar(ec)) return false;
    return advance();
  }
  bool on_number_part(bj::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, error_code& ec) { return scalar_done(ec); }
  bool on_uint64(std::uint64_t, bj::string_view, error_code& ec) { return scalar_done(ec); }
  bool on_double(double, bj::string_view, error_code& ec) { return scalar_done(ec); }
  bool on_bool(bool, error_code& ec) { return scalar_done(ec); }
  bool on_null(error_code& ec) { return scalar_done(ec); }
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }

 private:
  struct Frame {
    bool is_object;
    std::string key;          // current member's key, in objects
    std::size_t index = 0;    // current element's index, in arrays
    std::size_t path_length;  // length of `path_` before this container's tokens
  };

  /// Pointer of the value that starts now.
  std::string current_pointer() const {
    std::string pointer = path_;
    if (!frames_.empty()) {
      const Frame& top = frames_.back();
      append_pointer_token(pointer, top.is_object ? top.key : std::to_string(top.index));
    }
    return pointer;
  }

  bool hit(ValueEdge edge, const std::string& pointer, error_code& ec) {
    if (edge != edge_ || pointer != target_) return true;
    if (--remaining_ > 0) return true;
    found_ = true;
    ec = stop_code();
    return false;
  }

  bool scalar(error_code& ec) {
    std::string pointer = current_pointer();
    return hit(ValueEdge::start, pointer, ec) && hit(ValueEdge::end, pointer, ec);
  }
  bool scalar_done(error_code& ec) { return scalar(ec) && advance(); }

  bool advance() {
    if (!frames_.empty() && !frames_.back().is_object) ++frames_.back().index;
    return true;
  }

  bool begin_container(bool is_object, error_code& ec) {
    std::string pointer = current_pointer();
    if (!hit(ValueEdge::start, pointer, ec)) return false;
    std::size_t before = path_.size();
    path_ = std::move(pointer);
    frames_.push_back(Frame{is_object, {}, 0, before});
    return true;
  }

  bool end_container(error_code& ec) {
    std::string pointer = path_;
    path_.resize(frames_.back().path_length);
    frames_.pop_back();
    if (!hit(ValueEdge::end, pointer, ec)) return false;
    return advance();
  }

  std::string target_;
  ValueEdge edge_;
  int remaining_;
  bool found_ = false;
  bool in_string_ = false;
  std::string path_;
  std::string key_;
  std::vector<Frame> frames_;
};

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

TextPosition position_of_offset(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  TextPosition position;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++position.line;
      line_start = i + 1;
    }
  }
  position.column = offset - line_start + 1;
  return position;
}

Result<JsonDocument> parse_json_document(std::string_view text) {
  bj::basic_parser<DocumentBuilder> parser(strict_options());
  error_code ec;
  std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && consumed < text.size()) {
    // The value ended early; whitespace after it is fine, anything else is not.
    std::size_t rest = consumed;
    while (rest < text.size() && is_json_whitespace(text[rest])) ++rest;
    if (rest < text.size()) {
      TextPosition at = position_of_offset(text, rest);
      return Error{fmt::format("trailing characters at line {} column {}", at.line, at.column)};
    }
  }
  if (ec) {
    TextPosition at = position_of_offset(text, consumed);
    return Error{fmt::format("{} at line {} column {}", ec.message(), at.line, at.column)};
  }
  return parser.handler().take();
}

std::optional<TextPosition> locate_in_text(std::string_view text, std::string_view pointer,
                                           ValueEdge edge, int occurrence) {
  bj::basic_parser<ValueFinder> parser(strict_options(), pointer, edge, occurrence);
  error_code ec;
  std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (!parser.handler().found()) return std::nullopt;
  return position_of_offset(text, consumed);
}

void append_pointer_token(std::string& pointer, std::string_view token) {
  pointer.push_back('/');
  for (char c : token) {
    if (c == '~') {
      pointer += "~0";
    } else if (c == '/') {
      pointer += "~1";
    } else {
      pointer.push_back(c);
    }
  }
}

}  // namespace tidewire::json
