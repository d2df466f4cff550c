#include "settings/config.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include <CLI/CLI.hpp>
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "chain_client/address.hpp"
#include "common/helpers/quoted_excerpt.hpp"
#include "common/helpers/utf8.hpp"

namespace tidewire {
namespace {

struct Setting {
  const char* variable;
  std::string AppConfig::*field;  // null for the port
  const char* fallback;           // null when required
};

constexpr std::size_t setting_count = 8;

const std::array<Setting, setting_count>& settings() {
  static const std::array<Setting, setting_count> table{{
      {"PORT", nullptr, nullptr},
      {"CHECKPOINT_EVENTS_AMQP_URL", &AppConfig::checkpoint_events_amqp_url, nullptr},
      {"CHECKPOINT_EVENTS_EXCHANGE", &AppConfig::checkpoint_events_exchange, nullptr},
      {"SSE_NOTIFICATIONS_QUEUE", &AppConfig::sse_notifications_queue, nullptr},
      {"ZEPHYX_RPC_URL", &AppConfig::zephyx_rpc_url, nullptr},
      {"MONGODB_URL", &AppConfig::mongodb_url, nullptr},
      {"MONGODB_DATABASE", &AppConfig::mongodb_database, "sse_notifications"},
      {"MONGODB_COLLECTION", &AppConfig::mongodb_collection, "os_events"},
  }};
  return table;
}

/// A decimal from 0 to 65535, with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

/// A DNS host name: letters, digits, '-' and '.', at most 253 bytes, neither starting with
/// '-' or '.' nor ending with '-'.
bool is_host_name(std::string_view name) {
  return !name.empty() && name.size() <= 253 && name.front() != '-' && name.front() != '.' && name.back() != '-' &&
         std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; });
}

bool is_lower_case(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)); });
}

/// A web origin as a browser sends it: "http://" or "https://", a host name or an IP
/// literal (IPv6 in brackets), an optional port from 1 to 65535; lower case, no path.
bool is_origin(std::string_view origin) {
  if (!is_lower_case(origin)) return false;
  std::string_view rest = origin;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return false;
  }
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    const std::size_t end = rest.find(']');
    if (end == std::string_view::npos) return false;
    host = rest.substr(0, end + 1);
    rest.remove_prefix(end + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(std::string(host.substr(1, host.size() - 2)), error);
    if (error || !address.is_v6()) return false;
  } else {
    const std::size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    if (colon != std::string_view::npos && port.empty()) return false;
    if (!is_host_name(host)) return false;
  }
  // A browser writes a port from 1 to 65535 as plain digits: no sign, no leading zero.
  return port.empty() || (port.front() >= '1' && port.front() <= '9' && parse_port(port));
}

/// A comma-separated list setting (spaces around entries ignored): none when unset or
/// empty; each entry as `read` makes it, or an error naming the setting and what it takes
/// when `read` refuses one (an empty entry included).
template <typename Read>
Result<std::vector<std::string>> load_list_setting(const char* variable, const std::optional<std::string>& value,
                                                   std::string_view what, Read read) {
  std::vector<std::string> entries;
  if (!value || value->empty()) return entries;
  std::string_view rest(*value);
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    std::optional<std::string> made = read(entry);
    if (!made) {
      return Error{fmt::format("{} must be {} separated by commas, got {}", variable, what, quoted_excerpt(*value))};
    }
    entries.push_back(std::move(*made));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return entries;
}

ConfigOutcome usage_error(const std::string& message, const std::string& usage) {
  ConfigOutcome outcome;
  outcome.exit_status = 2;
  outcome.standard_error = fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n",
                                       message, usage);
  return outcome;
}

}  // namespace

std::optional<std::string> process_environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

ConfigOutcome parse_app_config(const std::vector<std::string>& args,
                               const EnvironmentLookup& environment) {
  CLI::App app{"", "tidewire"};
  app.allow_extras(false);
  std::array<std::string, setting_count> given;
  std::array<CLI::Option*, setting_count> options{};
  for (std::size_t i = 0; i < setting_count; ++i) {
    const Setting& s = settings()[i];
    std::string description =
        s.fallback ? fmt::format("[env: {}] [default: {}]", s.variable, s.fallback)
                   : fmt::format("[env: {}] (required)", s.variable);
    options[i] = app.add_option(s.variable, given[i], description);
  }
  const std::string usage = CLI::Formatter().make_usage(&app, "tidewire");

  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 reads from the back
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    ConfigOutcome outcome;
    outcome.standard_output = app.help();
    return outcome;
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what(), usage);
  }

  AppConfig config;
  std::vector<std::string> missing;
  std::string port_text;
  for (std::size_t i = 0; i < setting_count; ++i) {
    const Setting& s = settings()[i];
    std::optional<std::string> value;
    if (options[i]->count() > 0) {
      value = given[i];
    } else if (auto from_environment = environment(s.variable)) {
      value = std::move(from_environment);
    } else if (s.fallback) {
      value = s.fallback;
    }
    if (!value) {
      missing.push_back(fmt::format("  <{}>", s.variable));
      continue;
    }
    if (!is_valid_utf8(*value)) return usage_error(fmt::format("invalid UTF-8 in <{}>", s.variable), usage);
    if (s.field) {
      config.*(s.field) = std::move(*value);
    } else {
      port_text = std::move(*value);
    }
  }
  if (!missing.empty()) {
    std::string list;
    for (const auto& m : missing) list += "\n" + m;
    return usage_error("the following required arguments were not provided:" + list, usage);
  }
  std::optional<std::uint16_t> port = parse_port(port_text);
  if (!port) {
    return usage_error(fmt::format("invalid value {} for '<PORT>': not a port number from 0 to 65535",
                                   quoted_excerpt(port_text)),
                       usage);
  }
  config.port = *port;

  std::optional<std::string> marker = environment(claim_marker_address_variable);
  Result<std::string> claim_marker = load_claim_marker_address(marker ? marker->c_str() : nullptr);
  if (!claim_marker) return usage_error(claim_marker.error().message, usage);
  config.claim_marker_address = std::move(*claim_marker);
  if (auto token = environment(broadcast_token_variable); token && !token->empty()) {
    config.broadcast_token = std::move(*token);
  }
  for (auto [variable, field] : {std::pair{max_connections_variable, &AppConfig::max_connections},
                                 std::pair{all_events_channel_bytes_variable, &AppConfig::all_events_channel_bytes},
                                 std::pair{request_channel_bytes_variable, &AppConfig::request_channel_bytes},
                                 std::pair{deposit_channel_bytes_variable, &AppConfig::deposit_channel_bytes},
                                 std::pair{catchup_history_bytes_variable, &AppConfig::catchup_history_bytes},
                                 std::pair{stall_seconds_variable, &AppConfig::stall_seconds}}) {
    Result<std::optional<std::size_t>> count = load_count_setting(variable, environment(variable));
    if (!count) return usage_error(count.error().message, usage);
    config.*field = *count;
  }
  Result<std::optional<ListenAddress>> admin = load_listen_setting(admin_listen_variable,
                                                                   environment(admin_listen_variable));
  if (!admin) return usage_error(admin.error().message, usage);
  config.admin_listen = std::move(*admin);
  Result<std::vector<std::string>> admin_hosts = load_host_names_setting(admin_hosts_variable,
                                                                         environment(admin_hosts_variable));
  if (!admin_hosts) return usage_error(admin_hosts.error().message, usage);
  config.admin_hosts = std::move(*admin_hosts);
  Result<std::vector<std::string>> origins = load_origins_setting(allowed_origins_variable,
                                                                  environment(allowed_origins_variable));
  if (!origins) return usage_error(origins.error().message, usage);
  config.allowed_origins = std::move(*origins);

  Result<std::optional<std::size_t>> retention =
      load_retention_setting(resume_retention_variable, environment(resume_retention_variable));
  if (!retention) return usage_error(retention.error().message, usage);
  config.resume_retention_seconds = *retention;

  Result<std::optional<std::string>> stream = load_stream_name_setting(event_stream_variable,
                                                                       environment(event_stream_variable));
  if (!stream) return usage_error(stream.error().message, usage);
  config.event_stream = std::move(*stream);
  if (config.resume_retention_seconds && !config.event_stream) {
    // What a resuming client missed is read back from the fleet's stream: there is no
    // other place to resume from.
    return usage_error(fmt::format("{} needs {}: resuming clients are replayed from the event stream",
                                   resume_retention_variable, event_stream_variable),
                       usage);
  }
  if (config.event_stream) {
    // Read only in a fleet: an instance without a stream starts whatever the setting says.
    Result<std::optional<std::size_t>> stream_mib =
        load_count_setting(event_stream_max_mib_variable, environment(event_stream_max_mib_variable));
    if (!stream_mib) return usage_error(stream_mib.error().message, usage);
    config.event_stream_max_mib = stream_mib->value_or(default_event_stream_max_mib);
  }
  ConfigOutcome outcome;
  outcome.config = std::move(config);
  return outcome;
}

Result<std::optional<std::string>> load_stream_name_setting(const char* variable,
                                                            const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::optional<std::string>{};
  const bool visible = std::all_of(value->begin(), value->end(), [](char c) { return c > ' ' && c < 0x7f; });
  if (value->size() > 255 || !visible || value->starts_with("amq.")) {
    return Error{fmt::format("{} must be a queue name of 1 to 255 visible ASCII characters, not beginning with "
                             "\"amq.\", got {}",
                             variable, quoted_excerpt(*value))};
  }
  return std::optional<std::string>{*value};
}

Result<std::optional<std::size_t>> load_retention_setting(const char* variable,
                                                          const std::optional<std::string>& value) {
  Result<std::optional<std::size_t>> seconds = load_count_setting(variable, value);
  if (seconds && (!*seconds || **seconds >= min_resume_retention_seconds)) return seconds;
  return Error{fmt::format("{} must be a whole number of seconds from {} to {}, got {}", variable,
                           min_resume_retention_seconds, std::uint64_t{1} << 32, quoted_excerpt(*value))};
}

Result<std::string> load_claim_marker_address(const char* value) {
  if (value == nullptr || *value == '\0') return std::string();
  Result<chain::Address> address = chain::parse_address(value);
  if (!address) {
    return Error{fmt::format("{} must be the base58 text of a 32-byte address, got {}: {}",
                             claim_marker_address_variable, quoted_excerpt(value),
                             address.error().message)};
  }
  return chain::address_text(*address);
}

Result<std::optional<std::size_t>> load_count_setting(const char* variable,
                                                     const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::optional<std::size_t>{};
  constexpr std::uint64_t largest = std::uint64_t{1} << 32;
  std::uint64_t count = 0;
  const char* end = value->data() + value->size();
  auto [stop, error] = std::from_chars(value->data(), end, count);
  if (error != std::errc{} || stop != end || count == 0 || count > largest) {
    return Error{fmt::format("{} must be a whole number from 1 to {}, got {}", variable, largest,
                             quoted_excerpt(*value))};
  }
  return std::optional<std::size_t>{static_cast<std::size_t>(count)};
}

Result<std::vector<std::string>> load_host_names_setting(const char* variable,
                                                        const std::optional<std::string>& value) {
  return load_list_setting(variable, value, "host names", [](std::string_view entry) -> std::optional<std::string> {
    if (!is_host_name(entry)) return std::nullopt;
    std::string name(entry);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return name;
  });
}

Result<std::vector<std::string>> load_origins_setting(const char* variable, const std::optional<std::string>& value) {
  return load_list_setting(variable, value, "origins in lower case, as https://app.example.com or "
                                            "http://127.0.0.1:3000,",
                           [](std::string_view entry) -> std::optional<std::string> {
                             if (!is_origin(entry)) return std::nullopt;
                             return std::string(entry);
                           });
}

Result<std::optional<ListenAddress>> load_listen_setting(const char* variable,
                                                         const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::optional<ListenAddress>{};
  auto refused = [&] {
    return Error{fmt::format("{} must be an IP address and a port, as 127.0.0.1:9464 or [::1]:9464, got {}",
                             variable, quoted_excerpt(*value))};
  };
  const std::size_t colon = value->rfind(':');
  if (colon == std::string::npos) return refused();
  std::string host = value->substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code error;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host, error);
  if (error || (address.is_v6() && value->front() != '[')) return refused();
  std::uint16_t port = 0;
  const char* end = value->data() + value->size();
  auto [stop, parse_error] = std::from_chars(value->data() + colon + 1, end, port);
  if (parse_error != std::errc{} || stop != end || colon + 1 == value->size()) return refused();
  return std::optional<ListenAddress>{ListenAddress{address.to_string(), port}};
}

}  // namespace tidewire
