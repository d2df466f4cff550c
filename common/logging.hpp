#pragma once
/// Logging: one named logger per module (its target, e.g. "tidewire::server"), records
/// written one per line to standard output as
///   2026-12-15T05:12:00.123456Z  INFO tidewire::server: message
/// and a filter of "level" and "target=level" directives. Thread-safe.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace tidewire::logging {

/// Environment variable holding the filter directives.
inline constexpr const char* filter_variable = "TIDEWIRE_LOG";
/// Environment variable choosing the line format: "text" (the default) or "json".
inline constexpr const char* format_variable = "TIDEWIRE_LOG_FORMAT";

/// How records are written: text lines (with or without ANSI colours), or one JSON object
/// per line with the keys "timestamp", "level", "target" and "message", for log shippers.
enum class LineFormat { text, coloured_text, json };

struct Directive {
  std::string target;  // empty: every target
  spdlog::level::level_enum level;
};

/// Which records pass: the directive with the longest target that is a prefix of the
/// record's target decides; a directive without target applies to all others. With no
/// valid directive only ERROR records pass.
class LogFilter {
 public:
  /// Parses comma-separated directives; invalid ones are listed in `invalid`.
  static LogFilter parse(std::string_view text, std::vector<std::string>* invalid = nullptr);

  spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  std::vector<Directive> directives_;
};

/// Installs the line format and the filter for every logger, present and future.
void install_logging(const LogFilter& filter, LineFormat format);
/// The text format, with ANSI colours when `colour`.
void install_logging(const LogFilter& filter, bool colour);

/// Reads the filter from TIDEWIRE_LOG (invalid directives noted on standard error), the
/// format from TIDEWIRE_LOG_FORMAT (an unknown format is noted and text is used) and
/// colours from NO_COLOR, then installs them.
void install_logging_from_environment();

/// The logger of one target, created on first use.
std::shared_ptr<spdlog::logger> logger_for(std::string_view target);

/// `text` with line breaks, other control characters and DEL escaped ("\n", "\u{1b}"),
/// and likewise the characters a terminal or an editor acts on instead of showing (C1
/// controls, U+2028 and U+2029, bidirectional overrides and isolates: "\u{202e}"), so that
/// a record stays one line, reads as written, and outside values cannot forge records.
std::string one_line(std::string_view text);

/// The line for one record, as written (without colours when `colour` is false).
std::string format_record(const spdlog::details::log_msg& record, bool colour);
/// The line for one record in the JSON format: the message as it is (any bytes that are
/// not UTF-8 replaced), escaped as JSON.
std::string format_record_json(const spdlog::details::log_msg& record);

}  // namespace tidewire::logging
