#pragma once
/// The service's settings: eight positional command-line values with environment
/// fallbacks (read once at start, never changed), plus environment-only settings.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "settings/dotenv.hpp"

namespace tidewire {

/// Environment variable naming the deployment's claim marker account.
inline constexpr const char* claim_marker_address_variable = "CLAIM_MARKER_ADDRESS";
/// Environment variable holding the bearer token that `POST /broadcast` requires.
inline constexpr const char* broadcast_token_variable = "BROADCAST_TOKEN";
/// Environment variable capping the open HTTP connections.
inline constexpr const char* max_connections_variable = "TIDEWIRE_MAX_CONNECTIONS";
/// Environment variables of the channels' byte budgets.
inline constexpr const char* all_events_channel_bytes_variable = "TIDEWIRE_ALL_EVENTS_CHANNEL_BYTES";
inline constexpr const char* request_channel_bytes_variable = "TIDEWIRE_REQUEST_CHANNEL_BYTES";
inline constexpr const char* deposit_channel_bytes_variable = "TIDEWIRE_DEPOSIT_CHANNEL_BYTES";

/// Environment variable of the bytes all catch-up histories together may hold.
inline constexpr const char* catchup_history_bytes_variable = "TIDEWIRE_CATCHUP_HISTORY_BYTES";
/// Environment variable of the seconds an SSE client may take nothing before it is closed.
inline constexpr const char* stall_seconds_variable = "TIDEWIRE_STALL_SECONDS";

/// Environment variable of the admin listener's address ("127.0.0.1:9464", "[::1]:9464").
inline constexpr const char* admin_listen_variable = "TIDEWIRE_ADMIN_LISTEN";

/// Environment variable of the host names, besides localhost and IP literals, that the
/// admin listener answers ("prometheus.internal,tidewire-1").
inline constexpr const char* admin_hosts_variable = "TIDEWIRE_ADMIN_HOSTS";

/// Environment variable of the web origins whose pages may read the service's answers
/// ("https://app.example.com,http://127.0.0.1:3000"); unset: any origin.
inline constexpr const char* allowed_origins_variable = "TIDEWIRE_ALLOWED_ORIGINS";

/// Environment variable of the seconds the items sent on the streams are kept for clients
/// that resume by event id; unset: streams carry no ids and nothing is kept.
inline constexpr const char* resume_retention_variable = "TIDEWIRE_RESUME_RETENTION_SECONDS";
/// The shortest retention: a reconnect after a short cut must find its items.
inline constexpr std::size_t min_resume_retention_seconds = 60;

/// Environment variable naming the stream queue of a fleet: instances that name the same
/// stream, database and collection share one ordered log of the events, store each once
/// and send every broadcast to all their clients. Unset: each instance consumes its own
/// queue (`SSE_NOTIFICATIONS_QUEUE`).
inline constexpr const char* event_stream_variable = "TIDEWIRE_EVENT_STREAM";
/// Environment variable of the mebibytes the stream keeps on disk at most (its
/// `x-max-length-bytes`); the oldest segments go first.
inline constexpr const char* event_stream_max_mib_variable = "TIDEWIRE_EVENT_STREAM_MAX_MIB";
inline constexpr std::size_t default_event_stream_max_mib = 20 * 1024;

/// An address to listen on: an IP address and a port (0: any free port).
struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;
};

struct AppConfig {
  std::uint16_t port = 0;
  std::string checkpoint_events_amqp_url;
  std::string checkpoint_events_exchange;
  std::string sse_notifications_queue;
  std::string zephyx_rpc_url;
  std::string mongodb_url;
  std::string mongodb_database = "sse_notifications";
  std::string mongodb_collection = "os_events";

  /// Base58 text of the claim marker address; empty when the deployment has none.
  std::string claim_marker_address;
  /// Token for `POST /broadcast`; broadcasting is refused when there is none.
  std::optional<std::string> broadcast_token;
  /// Open HTTP connections at most; when not set, the open-file limit less a reserve.
  std::optional<std::size_t> max_connections;
  /// Bytes the items of each channel may hold; when not set, the defaults.
  std::optional<std::size_t> all_events_channel_bytes;
  std::optional<std::size_t> request_channel_bytes;
  std::optional<std::size_t> deposit_channel_bytes;
  /// Bytes all catch-up histories together may hold; when not set, 512 MiB.
  std::optional<std::size_t> catchup_history_bytes;
  /// Seconds an SSE client may take nothing of what is written to it; when not set, 60.
  std::optional<std::size_t> stall_seconds;
  /// Where the admin listener (metrics, readiness, status page) listens; none: it is off.
  std::optional<ListenAddress> admin_listen;
  /// Host names the admin listener answers besides localhost and IP literals, in lower case.
  std::vector<std::string> admin_hosts;
  /// The origins that get the cross-origin headers; empty: any origin (echoed).
  std::vector<std::string> allowed_origins;
  /// Seconds the sent items are kept for resuming clients; none: resume is off.
  std::optional<std::size_t> resume_retention_seconds;
  /// The fleet's stream; none: this instance consumes its own queue.
  std::optional<std::string> event_stream;
  std::size_t event_stream_max_mib = default_event_stream_max_mib;
};

/// What parsing the command line decided: a configuration, or an exit status with the
/// text to print (help on standard output, usage errors on standard error).
struct ConfigOutcome {
  std::optional<AppConfig> config;
  int exit_status = 0;
  std::string standard_output;
  std::string standard_error;
};

/// Resolves each setting from its position on the command line (`args` without the
/// program name), else its environment variable, else its default; a missing required
/// value, a port that is not a decimal from 0 to 65535, text that is not UTF-8 or more than
/// eight values are usage errors (status 2); -h/--help prints the usage (status 0).
ConfigOutcome parse_app_config(const std::vector<std::string>& args,
                               const EnvironmentLookup& environment);

/// The process environment.
std::optional<std::string> process_environment(const std::string& name);

/// The claim marker address from its setting: the base58 text of a 32-byte address, or
/// the empty text when the setting is absent or empty (the marker rule then never
/// matches). Any other value is an error naming the setting.
Result<std::string> load_claim_marker_address(const char* value);

/// A stream queue's name: 1 to 255 bytes of visible ASCII, not beginning with "amq."
/// (the broker's own); none when unset or empty. Anything else is an error naming the
/// setting.
Result<std::optional<std::string>> load_stream_name_setting(const char* variable,
                                                            const std::optional<std::string>& value);

/// A count setting: absent or empty gives nothing; otherwise a decimal integer from 1 to
/// 2^32, or an error naming the setting.
Result<std::optional<std::size_t>> load_count_setting(const char* variable, const std::optional<std::string>& value);

/// A comma-separated list of DNS host names (letters, digits, '-' and '.'), in lower case;
/// none when unset or empty. An empty entry or any other character is an error naming
/// the setting.
Result<std::vector<std::string>> load_host_names_setting(const char* variable, const std::optional<std::string>& value);

/// A comma-separated list of web origins, each "http://" or "https://", a host name or an
/// IP literal and an optional port, in lower case and without a path (exactly as a browser
/// sends its Origin header); none when unset or empty. Anything else is an error naming
/// the setting.
Result<std::vector<std::string>> load_origins_setting(const char* variable, const std::optional<std::string>& value);

/// The resume retention: absent or empty gives nothing; otherwise whole seconds from 60 to
/// 2^32, or an error naming the setting.
Result<std::optional<std::size_t>> load_retention_setting(const char* variable,
                                                          const std::optional<std::string>& value);

/// A listen address setting: absent or empty gives nothing; otherwise "IPv4:port" or
/// "[IPv6]:port" with a port from 0 to 65535, or an error naming the setting.

Result<std::optional<ListenAddress>> load_listen_setting(const char* variable,
                                                         const std::optional<std::string>& value);

}  // namespace tidewire
