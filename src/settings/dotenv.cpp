#include "settings/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

namespace tidewire {
namespace {

bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

/// Text that substitutions may add to the file's values in all: a few lines can otherwise
/// double a value line after line into gigabytes.
constexpr std::size_t substitution_limit = 64 * 1024;

class LineParser {
 public:
  LineParser(std::string_view line, const EnvironmentLookup& environment,
             const std::map<std::string, std::string>& earlier, std::size_t& substituted)
      : line_(line), environment_(environment), earlier_(earlier), substituted_(substituted) {}

  /// The assignment on the line, nothing for a blank or comment line, or an error text.
  Result<std::optional<DotenvAssignment>> parse() {
    skip_spaces();
    if (at_end() || peek() == '#') return std::optional<DotenvAssignment>{};
    if (line_.substr(pos_).starts_with("export") && pos_ + 6 < line_.size() &&
        is_space(line_[pos_ + 6])) {
      pos_ += 6;
      skip_spaces();
    }
    std::size_t key_start = pos_;
    while (!at_end() && is_key_char(peek())) ++pos_;
    if (pos_ == key_start) return Error{"expected a variable name"};
    std::string key(line_.substr(key_start, pos_ - key_start));
    skip_spaces();
    if (at_end() || peek() != '=') return Error{fmt::format("expected '=' after {}", key)};
    ++pos_;
    skip_spaces();
    Result<std::string> value = parse_value();
    if (!value) return std::move(value).error();
    return std::optional<DotenvAssignment>{DotenvAssignment{std::move(key), std::move(*value)}};
  }

 private:
  bool at_end() const { return pos_ >= line_.size(); }
  char peek() const { return line_[pos_]; }
  void skip_spaces() {
    while (!at_end() && is_space(peek())) ++pos_;
  }

  /// After a closing quote only spaces and a comment may follow.
  Result<void> expect_line_end() {
    skip_spaces();
    if (!at_end() && peek() != '#') return Error{"unexpected text after a quoted value"};
    return {};
  }

  Result<void> substitute(std::string& out) {
    // At "$": ${NAME} or $NAME; a lone "$" stays as it is.
    const bool braced = pos_ + 1 < line_.size() && line_[pos_ + 1] == '{';
    std::size_t name_start = pos_ + (braced ? 2 : 1);
    std::size_t name_end = name_start;
    while (name_end < line_.size() && is_name_char(line_[name_end])) ++name_end;
    if (name_end == name_start || (braced && (name_end >= line_.size() || line_[name_end] != '}'))) {
      out.push_back('$');
      ++pos_;
      return {};
    }
    std::string name(line_.substr(name_start, name_end - name_start));
    std::optional<std::string> value = environment_(name);
    if (!value) {
      if (auto it = earlier_.find(name); it != earlier_.end()) value = it->second;
    }
    if (value) {
      if (value->size() > substitution_limit - substituted_) {
        return Error{fmt::format("substitutions make the values longer than {} bytes", substitution_limit)};
      }
      substituted_ += value->size();
      out += *value;
    }
    pos_ = name_end + (braced ? 1 : 0);
    return {};
  }

  Result<std::string> parse_value() {
    std::string out;
    if (!at_end() && peek() == '\'') {
      std::size_t close = line_.find('\'', pos_ + 1);
      if (close == std::string_view::npos) return Error{"unterminated single-quoted value"};
      out = std::string(line_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
      Result<void> end = expect_line_end();
      if (!end) return std::move(end).error();
      return out;
    }
    if (!at_end() && peek() == '"') {
      ++pos_;
      while (true) {
        if (at_end()) return Error{"unterminated double-quoted value"};
        char c = peek();
        if (c == '"') {
          ++pos_;
          break;
        }
        if (c == '\\' && pos_ + 1 < line_.size()) {
          char escaped = line_[pos_ + 1];
          switch (escaped) {
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case '\\': case '"': case '$': case '\'': out.push_back(escaped); break;
            default: return Error{fmt::format("unknown escape \\{}", escaped)};
          }
          pos_ += 2;
        } else if (c == '$') {
          if (Result<void> done = substitute(out); !done) return std::move(done).error();
        } else {
          out.push_back(c);
          ++pos_;
        }
      }
      Result<void> end = expect_line_end();
      if (!end) return std::move(end).error();
      return out;
    }
    while (!at_end()) {
      char c = peek();
      if (c == '#' && !out.empty() && is_space(out.back())) break;
      if (c == '\\' && pos_ + 1 < line_.size() && line_[pos_ + 1] == '$') {
        out.push_back('$');
        pos_ += 2;
      } else if (c == '$') {
        if (Result<void> done = substitute(out); !done) return std::move(done).error();
      } else if (c == '"' || c == '\'') {
        return Error{"quotes inside an unquoted value"};
      } else {
        out.push_back(c);
        ++pos_;
      }
    }
    while (!out.empty() && is_space(out.back())) out.pop_back();
    return out;
  }

  std::string_view line_;
  std::size_t pos_ = 0;
  const EnvironmentLookup& environment_;
  const std::map<std::string, std::string>& earlier_;
  std::size_t& substituted_;
};

}  // namespace

std::pair<std::vector<DotenvAssignment>, std::optional<Error>> parse_dotenv(
    std::string_view text, const EnvironmentLookup& environment) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<DotenvAssignment> assignments;
  std::map<std::string, std::string> earlier;
  std::size_t substituted = 0;
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    Result<std::optional<DotenvAssignment>> parsed = LineParser(line, environment, earlier, substituted).parse();
    if (!parsed) {
      return {std::move(assignments),
              Error{fmt::format("line {}: {}", line_number, parsed.error().message)}};
    }
    if (*parsed) {
      earlier[(*parsed)->key] = (*parsed)->value;
      assignments.push_back(std::move(**parsed));
    }
  }
  return {std::move(assignments), std::nullopt};
}

std::optional<std::filesystem::path> find_dotenv_file(const std::filesystem::path& start) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(start, ec);
  if (ec) return std::nullopt;
  while (true) {
    std::filesystem::path candidate = dir / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

void merge_dotenv_into_environment() {
  std::error_code ec;
  auto file = find_dotenv_file(std::filesystem::current_path(ec));
  if (ec || !file) return;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return;
  std::ostringstream content;
  content << in.rdbuf();
  if (!in && !in.eof()) return;
  auto lookup = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  auto [assignments, error] = parse_dotenv(content.str(), lookup);
  for (const auto& assignment : assignments) {
    if (assignment.value.find('\0') != std::string::npos) break;
    setenv(assignment.key.c_str(), assignment.value.c_str(), /*overwrite=*/0);
  }
}

}  // namespace tidewire
