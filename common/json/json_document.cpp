#include "common/json/json_document.hpp"

#include <algorithm>
#include <unordered_set>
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

  /// `repeated_key_bytes`: what the pointers of repeated keys may take in all.
  explicit DocumentBuilder(std::size_t repeated_key_bytes) : repeated_key_budget_(repeated_key_bytes) {}

  JsonDocument take() { return JsonDocument{std::move(root_), std::move(repeated_keys_)}; }
  /// Why the handler stopped the parse, when it did.
  const std::string& problem() const { return problem_; }

 private:
  struct Frame {
    bj::value container;
    std::string pending_key;    // key of the next member, inside an object
    std::string key_in_parent;  // this container's key or index, for pointers
    std::unordered_set<std::string> repeated;  // keys this object repeats, each noted once
  };

  std::string next_token() const {
    if (frames_.empty()) return {};
    const Frame& top = frames_.back();
    if (top.container.is_object()) return top.pending_key;
    return std::to_string(top.container.get_array().size());
  }

  bool open(bj::value container) {
    std::string token = next_token();
    frames_.push_back(Frame{std::move(container), {}, std::move(token), {}});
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
      // First position, last value; the repetition is remembered for record readers, once
      // per key and object: a key repeated a thousand times costs one pointer, not a
      // thousand copies of its path.
      it->value() = std::move(v);
      if (top.repeated.insert(top.pending_key).second) {
        std::string pointer = pointer_of_pending_key();
        if (pointer.size() > repeated_key_budget_) {
          problem_ = "repeated keys with long paths";
          return false;
        }
        repeated_key_budget_ -= pointer.size();
        repeated_keys_.push_back(std::move(pointer));
      }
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
  std::size_t repeated_key_budget_;
  std::string problem_;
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
    bool on_target_path;      // this container's pointer (`path_`) begins the target
  };

  /// Where the value that starts now lies against the target: on its path, at it, and
  /// its own pointer token. Costs the token, never a copy of the path: a long path with
  /// many values under it stays linear.
  struct Place {
    bool on_path = false;
    bool at_target = false;
    std::string token;
  };

  Place place_of_current() const {
    if (frames_.empty()) return Place{true, target_.empty(), {}};
    const Frame& top = frames_.back();
    if (!top.on_target_path) return Place{};
    Place place;
    append_pointer_token(place.token, top.is_object ? top.key : std::to_string(top.index));
    const std::size_t end = path_.size() + place.token.size();
    place.on_path = end <= target_.size() && target_.compare(path_.size(), place.token.size(), place.token) == 0 &&
                    (end == target_.size() || target_[end] == '/');
    place.at_target = place.on_path && end == target_.size();
    return place;
  }

  bool hit(ValueEdge edge, bool at_target, error_code& ec) {
    if (edge != edge_ || !at_target) return true;
    if (--remaining_ > 0) return true;
    found_ = true;
    ec = stop_code();
    return false;
  }

  bool scalar(error_code& ec) {
    const bool at_target = place_of_current().at_target;
    return hit(ValueEdge::start, at_target, ec) && hit(ValueEdge::end, at_target, ec);
  }
  bool scalar_done(error_code& ec) { return scalar(ec) && advance(); }

  bool advance() {
    if (!frames_.empty() && !frames_.back().is_object) ++frames_.back().index;
    return true;
  }

  bool begin_container(bool is_object, error_code& ec) {
    Place place = place_of_current();
    if (!hit(ValueEdge::start, place.at_target, ec)) return false;
    std::size_t before = path_.size();
    // Only a container on the target's path extends it; nothing under the others can hit.
    if (place.on_path) path_ += place.token;
    frames_.push_back(Frame{is_object, {}, 0, before, place.on_path});
    return true;
  }

  bool end_container(error_code& ec) {
    const bool at_target = frames_.back().on_target_path && path_.size() == target_.size();
    path_.resize(frames_.back().path_length);
    frames_.pop_back();
    if (!hit(ValueEdge::end, at_target, ec)) return false;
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
  // Pointers of repeated keys may take about as much as the text itself: memory stays
  // linear in the input whatever its keys.
  bj::basic_parser<DocumentBuilder> parser(strict_options(), 2 * text.size() + 1024);
  error_code ec;
  std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (!parser.handler().problem().empty()) {
    TextPosition at = position_of_offset(text, consumed);
    return Error{fmt::format("{} at line {} column {}", parser.handler().problem(), at.line, at.column)};
  }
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
