/*
 * Gives each log target its own spdlog logger and turns the records that pass its level into lines
 * on standard output. The loggers share one sink, so replacing that sink's formatter changes the
 * output of them all, while filtering is done by the level set on each logger. The current filter
 * is kept in a mutex-guarded registry: installing a new one updates the loggers that exist, and
 * loggers created later take their level from it. Until something is installed, plain text and an
 * empty filter apply, so only errors get through.
 */
#include "common/logging.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "common/helpers/utf8.hpp"

namespace tidewire::logging {
namespace {

// Matches without regard to case, so "Warn" and "WARN" both work, but aliases such as "warning"
// give no value, which makes `LogFilter::parse` reject the directive.
std::optional<spdlog::level::level_enum> level_named(std::string_view name) {
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// An empty name is refused, so "=debug" is an invalid directive; a directive for every target is
// written as the bare level.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.')) {
      return false;
    }
  }
  return true;
}

class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(LineFormat format) : format_(format) {}
  void format(const spdlog::details::log_msg& record, spdlog::memory_buf_t& dest) override {
    const std::string line = format_ == LineFormat::json ? format_record_json(record)
                                                         : format_record(record, format_ == LineFormat::coloured_text);
    dest.append(line.data(), line.data() + line.size());
  }
  // spdlog copies formatters through `clone`, so the copy has to carry the chosen format along.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(format_); }

 private:
  LineFormat format_;
};

// `mutex` guards `filter` and keeps creating a logger and installing a filter from overlapping.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::stdout_sink_mt> sink = [] {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    sink->set_formatter(std::make_unique<LineFormatter>(LineFormat::text));
    return sink;
  }();
  LogFilter filter = LogFilter::parse("");
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

// A bare item such as "info" becomes a directive with an empty target. With
// "info,tidewire::server=debug" the result is two directives, in the order given. Empty items, as
// in "info,,", are skipped without being reported.
LogFilter LogFilter::parse(std::string_view text, std::vector<std::string>* invalid) {
  LogFilter filter;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    // The last item needs its own case: `npos + 1` wraps to 0, which would leave `text` unchanged
    // and the loop endless.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;
    std::size_t equals = item.find('=');
    std::optional<spdlog::level::level_enum> level;
    std::string target;
    if (equals == std::string_view::npos) {
      level = level_named(item);
    } else {
      target = std::string(trim(item.substr(0, equals)));
      level = level_named(trim(item.substr(equals + 1)));
      // Dropping the level sends a bad target down the same path as an unknown level.
      if (!valid_target(target)) level.reset();
    }
    if (!level) {
      if (invalid) invalid->emplace_back(item);
      continue;
    }
    filter.directives_.push_back(Directive{std::move(target), *level});
  }
  return filter;
}

// The prefix test is purely textual and ignores "::" boundaries. With
// "tidewire=warn,tidewire::http=debug", the target "tidewire::http::http_server" gets debug,
// "tidewire::server" gets warn, and "mongoc::x" gets off, because once any directive exists an
// unmatched target is silenced instead of falling back to errors.
spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  if (directives_.empty()) return spdlog::level::err;
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    // Later directives win over earlier ones of the same length.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best ? best->level : spdlog::level::off;
}

namespace {

/// The code point of the UTF-8 sequence at `text[at]` when it is one that a terminal or an
/// editor would act on rather than show: a C1 control (U+0080 to U+009F), a line or
/// paragraph separator (U+2028, U+2029), or a bidirectional embedding, override or isolate
/// (U+202A to U+202E, U+2066 to U+2069); its length in `length`.
std::optional<unsigned> hidden_code_point(std::string_view text, std::size_t at, std::size_t& length) {
  // Reads past the end yield 0, which fails the range checks below, so a sequence cut off at the
  // end of the text is not matched.
  const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  if (byte(at) == 0xC2 && byte(at + 1) >= 0x80 && byte(at + 1) <= 0x9F) {
    length = 2;
    // After the lead byte 0xC2 the second byte equals the code point: C2 85 is U+0085.
    return byte(at + 1);
  }
  if (byte(at) == 0xE2 && (byte(at + 1) == 0x80 || byte(at + 1) == 0x81)) {
    // Joins the low six bits of both continuation bytes: E2 80 AE gives 0x2000 + 0 + 0x2E =
    // 0x202E, and E2 81 A6 gives 0x2000 + 0x40 + 0x26 = 0x2066.
    const unsigned code = 0x2000 + ((byte(at + 1) & 0x3F) << 6) + (byte(at + 2) & 0x3F);
    if ((byte(at + 2) & 0xC0) == 0x80 &&
        (code == 0x2028 || code == 0x2029 || (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069))) {
      length = 3;
      return code;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char ch = text[at];
    const auto c = static_cast<unsigned char>(ch);
    std::size_t length = 0;
    if (c >= 0x80) {
      if (const std::optional<unsigned> hidden = hidden_code_point(text, at, length)) {
        out += fmt::format("\\u{{{:x}}}", *hidden);
        // The loop's own increment steps over the last byte of the sequence.
        at += length - 1;
        continue;
      }
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      // Other bytes from 0x80 up are copied one at a time, so ordinary multi-byte characters come
      // through intact.
      out.push_back(ch);
    }
  }
  return out;
}

namespace {

std::string utc_timestamp(const spdlog::details::log_msg& record) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<microseconds>(record.time.time_since_epoch());
  // `floor` rounds down even before the epoch, which keeps the microseconds between 0 and 999999:
  // -0.25 s splits into -1 s and 750000.
  const auto seconds_part = floor<seconds>(since_epoch);
  const std::time_t t = static_cast<std::time_t>(seconds_part.count());
  std::tm utc{};
  gmtime_r(&t, &utc);
  const auto micros = (since_epoch - seconds_part).count();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
}

}  // namespace

std::string format_record_json(const spdlog::details::log_msg& record) {
  std::string_view level;
  switch (record.level) {
    case spdlog::level::trace: level = "TRACE"; break;
    case spdlog::level::debug: level = "DEBUG"; break;
    case spdlog::level::info: level = "INFO"; break;
    case spdlog::level::warn: level = "WARN"; break;
    // Critical records also end up here and are written as ERROR.
    default: level = "ERROR"; break;
  }
  boost::json::object line;
  line["timestamp"] = utc_timestamp(record);
  line["level"] = level;
  line["target"] = to_valid_utf8(std::string_view(record.logger_name.data(), record.logger_name.size()));
  line["message"] = to_valid_utf8(std::string_view(record.payload.data(), record.payload.size()));
  // Serialising escapes line breaks inside the message, so the added newline is the only one in
  // the record.
  return boost::json::serialize(line) + "\n";
}

std::string format_record(const spdlog::details::log_msg& record, bool colour) {
  const std::string timestamp = utc_timestamp(record);
  std::string_view level;
  std::string_view level_colour;
  switch (record.level) {
    case spdlog::level::trace: level = "TRACE"; level_colour = "\x1b[35m"; break;
    case spdlog::level::debug: level = "DEBUG"; level_colour = "\x1b[34m"; break;
    // Padded to five characters so that the targets line up.
    case spdlog::level::info: level = " INFO"; level_colour = "\x1b[32m"; break;
    case spdlog::level::warn: level = " WARN"; level_colour = "\x1b[33m"; break;
    default: level = "ERROR"; level_colour = "\x1b[31m"; break;
  }
  const std::string_view target(record.logger_name.data(), record.logger_name.size());
  const std::string message = one_line(std::string_view(record.payload.data(), record.payload.size()));
  if (!colour) return fmt::format("{} {} {}: {}\n", timestamp, level, target, message);
  return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", timestamp, level_colour,
                     level, target, message);
}

void install_logging(const LogFilter& filter, bool colour) {
  install_logging(filter, colour ? LineFormat::coloured_text : LineFormat::text);
}

// The lock is held across both steps, so a logger being created meanwhile either is already
// registered and updated here, or reads the new filter afterwards. `apply_all` reaches every
// logger registered with spdlog, including those not made by `logger_for`.
void install_logging(const LogFilter& filter, LineFormat format) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.filter = filter;
  r.sink->set_formatter(std::make_unique<LineFormatter>(format));
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
    logger->set_level(filter.level_for(logger->name()));
  });
}

void install_logging_from_environment() {
  const char* directives = std::getenv(filter_variable);
  std::vector<std::string> invalid;
  LogFilter filter = LogFilter::parse(directives ? directives : "", &invalid);
  for (const std::string& directive : invalid) {
    // Written straight to standard error because the filter is not installed yet; the value is
    // escaped since it may contain control characters.
    std::fprintf(stderr, "ignoring invalid %s directive: %s\n", filter_variable,
                 one_line(directive).c_str());
  }
  const char* no_colour = std::getenv("NO_COLOR");
  // A NO_COLOR that is set but empty counts as unset.
  const bool colour = no_colour == nullptr || *no_colour == '\0';
  LineFormat format = colour ? LineFormat::coloured_text : LineFormat::text;
  const char* format_name = std::getenv(format_variable);
  const std::string_view chosen = format_name != nullptr ? format_name : "";
  // The comparison is case-sensitive, and JSON takes precedence over the colour choice.
  if (chosen == "json") {
    format = LineFormat::json;
  } else if (!chosen.empty() && chosen != "text") {
    std::fprintf(stderr, "ignoring unknown %s: %s (use text or json)\n", format_variable,
                 one_line(chosen).c_str());
  }
  install_logging(filter, format);
}

// The first lookup avoids this module's mutex for loggers that already exist. The second, under
// the lock, catches a logger that another thread registered in between; without it
// `register_logger` would throw on the duplicate name.
std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, r.sink);
  logger->set_level(r.filter.level_for(name));
  // Trace is the lowest level, so each record written is flushed at once.
  logger->flush_on(spdlog::level::trace);
  // Registered last, so other threads can only find the logger with its level already set.
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace tidewire::logging
