/*
 * Sends JSON-RPC calls to a node as HTTP POSTs and returns the result member or an error text.
 * send builds the request and repeats it on status 429; each try goes through post, where a pooled
 * curl handle runs the transfer and the on_header and on_body callbacks fill an Exchange on the
 * stack. read_rpc_answer_body then reads the body of a 2xx answer. Concurrent calls share the
 * handle pool, which a mutex guards, and the request counter, which is stepped atomically.
 */
#include "chain_client/http_sender.hpp"

#include <charconv>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/helpers/redact.hpp"
#include "common/json/json_document.hpp"
#include "common/json/json_writer.hpp"
#include "common/json/record_reader.hpp"
#include "common/log_targets.hpp"
#include "common/logging.hpp"

namespace tidewire::chain {
namespace {

constexpr std::string_view log_target = log_targets::http_sender;
/// Answers larger than this are refused (the largest account, base64 encoded, fits).
constexpr std::size_t max_answer_bytes = 32 * 1024 * 1024;

/// The JSON-RPC error object of an answer.
struct RpcErrorObject {
  std::int64_t code = 0;
  std::string message;
  std::optional<boost::json::value> data;
};

// A local static is set once, even with several threads calling, and a failed setup is remembered
// rather than tried again.
bool init_curl_once() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

std::string format_wait(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return fmt::format("{}s", wait.count() / 1000);
  return fmt::format("{}ms", wait.count());
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // curl hands over header lines with their line ending, so the end also loses "\r\n".
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace tidewire::chain

namespace tidewire::json {
// A specialization belongs in its template's namespace and has to come before the first
// read_json_value call for the type, so chain is closed and reopened around it.
template <>
struct RecordShape<chain::RpcErrorObject> {
  using R = chain::RpcErrorObject;
  static constexpr std::string_view name = "RpcErrorObject";
  static constexpr auto fields = std::tuple{field("code", &R::code), field("message", &R::message),
                                            field("data", &R::data)};
};
}  // namespace tidewire::json

namespace tidewire::chain {

struct HttpSender::Answer {
  long status = 0;
  std::string reason;
  std::optional<std::string> retry_after;
  std::string body;
};

namespace {

struct Exchange {
  std::string body;
  std::string status_line;
  std::optional<std::string> retry_after;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // Tested before appending, so body never passes the limit; the flag lets post tell this stop
  // from other write errors.
  if (exchange->body.size() + n > max_answer_bytes) {
    exchange->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  exchange->body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response starts (after an interim 1xx answer, say): forget the previous one.
    exchange->status_line = std::string(trim(line));
    exchange->retry_after.reset();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    if (iequals(trim(line.substr(0, colon)), "retry-after")) {
      exchange->retry_after = std::string(trim(line.substr(colon + 1)));
    }
  }
  return n;
}

std::string reason_of(const std::string& status_line) {
  // "HTTP/1.1 404 Not Found" -> "Not Found"
  auto first = status_line.find(' ');
  if (first == std::string::npos) return {};
  // HTTP/2 status lines have no reason, as in "HTTP/2 200": no second space is found and the
  // reason stays empty.
  auto second = status_line.find(' ', first + 1);
  if (second == std::string::npos) return {};
  return status_line.substr(second + 1);
}

}  // namespace

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value) {
  value = trim(value);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // The number has to fill the whole value: "5s" and the date form give nothing.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  // 119 is the longest wait accepted; from 120 on send falls back to its configured wait.
  if (seconds >= 120) return std::nullopt;
  return std::chrono::seconds(seconds);
}

// HttpSender does not call this itself. Run it before threads start sending, as curl's implicit
// setup in curl_easy_init may not be thread-safe.
bool http_stack_ready() { return init_curl_once(); }

HttpSender::HttpSender(std::string url, HttpSenderSettings settings)
    : url_(std::move(url)), settings_(std::move(settings)) {
  if (!settings_.wait) {
    settings_.wait = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
  }
}

// Frees just the idle handles; one still in use by post would be returned to a destroyed pool.
HttpSender::~HttpSender() {
  for (void* handle : idle_handles_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

// The caller holds the handle until return_handle. A new one is made outside the lock when none is
// idle, so the pool grows to the largest number of posts running at once.
void* HttpSender::take_handle() {
  {
    std::lock_guard lock(handles_mutex_);
    if (!idle_handles_.empty()) {
      void* handle = idle_handles_.back();
      idle_handles_.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void HttpSender::return_handle(void* handle) {
  std::lock_guard lock(handles_mutex_);
  idle_handles_.push_back(handle);
}

// Makes one attempt. Any HTTP status counts as an Answer; an Error means that no complete response
// arrived or the body was too large.
Result<HttpSender::Answer> HttpSender::post(const std::string& body) {
  CURL* curl = static_cast<CURL*>(take_handle());
  if (curl == nullptr) return Error{"cannot create an HTTP request"};
  // Clears the options of the last use, among them pointers to locals that are gone, but keeps
  // open connections for reuse.
  curl_easy_reset(curl);
  Exchange exchange;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string client_header = fmt::format("solana-client: {}", client_header_value);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "content-type: application/json");
  headers = curl_slist_append(headers, client_header.c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip

  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // curl does not copy the body, which has to stay alive until the transfer is over.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  // Read before return_handle, after which another thread may take and reset the handle. The
  // header list is freed only now because curl uses it without a copy, and the error buffer is
  // unset because the handle outlives it.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  return_handle(curl);

  // The path or query of a node's URL often holds an API key: only the origin is shown.
  const std::string shown_url = url_origin(url_);
  if (exchange.too_large) {
    return Error{fmt::format("error decoding response body: larger than {} bytes", max_answer_bytes)};
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return Error{fmt::format("error sending request for url ({}): operation timed out", shown_url)};
  }
  if (code != CURLE_OK) {
    std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    // Moving past the inserted text matters: if url_ equals its origin, the search would find the
    // same place forever. An empty url_ would match everywhere.
    for (std::size_t at = detail.find(url_); !url_.empty() && at != std::string::npos; at = detail.find(url_, at)) {
      detail.replace(at, url_.size(), shown_url);
      at += shown_url.size();
    }
    return Error{fmt::format("error sending request for url ({}): {}", shown_url,
                             redact_url_credentials(detail))};
  }
  return Answer{status, reason_of(exchange.status_line), std::move(exchange.retry_after),
                std::move(exchange.body)};
}

Result<boost::json::value> read_rpc_answer_body(std::string_view body) {
  Result<json::JsonDocument> document = json::parse_json_document(body);
  if (!document) {
    return Error{fmt::format("error decoding response body: {}", document.error().message)};
  }
  const boost::json::value& value = document->value;
  const boost::json::object* object = value.if_object();
  const boost::json::value* error = object ? object->if_contains("error") : nullptr;
  // A null error counts as none. A body with neither member, or one that is no object, gives JSON
  // null rather than an Error.
  if (error != nullptr && error->is_object()) {
    Result<RpcErrorObject> rpc_error = json::read_json_value<RpcErrorObject>(*error);
    if (!rpc_error) {
      return Error{fmt::format("RPC request error: Failed to deserialize RPC error response: {} [{}]",
                               json::to_json_text(*error), rpc_error.error().message)};
    }
    // The data member is decoded only for transaction methods, which are not used here.
    return Error{fmt::format("RPC response error {}: {}; ", rpc_error->code, rpc_error->message)};
  }
  const boost::json::value* result = object ? object->if_contains("result") : nullptr;
  return result ? *result : boost::json::value(nullptr);
}

// Blocks through all tries: with rate_limit_retries at 2, up to 3 posts go out. Just status 429 is
// repeated; a failed transfer ends the call at once.
Result<boost::json::value> HttpSender::send(std::string_view method,
                                            const boost::json::value& params) {
  // Distinct for each call on this sender; repeats of a call reuse the same body and id.
  const std::uint64_t id = request_counter_.fetch_add(1);
  boost::json::object request;
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = method;
  request["params"] = params;
  const std::string body = json::to_json_text(request);

  int retries_left = settings_.rate_limit_retries;
  while (true) {
    Result<Answer> answer = post(body);
    if (!answer) return std::move(answer).error();
    if (answer->status >= 200 && answer->status <= 299) {
      return read_rpc_answer_body(answer->body);
    }
    if (answer->status == 429 && retries_left > 0) {
      std::chrono::milliseconds wait = settings_.rate_limit_wait;
      // A header of "7" means 7 seconds; "300" or a date leaves rate_limit_wait in place.
      if (answer->retry_after) {
        if (auto seconds = parse_retry_after(*answer->retry_after)) wait = *seconds;
      }
      --retries_left;
      logging::logger_for(log_target)
          ->debug("Too many requests: server responded with Response {{ url: \"{}\", status: {} }}, "
                  "{} retries left, pausing for {}",
                  url_origin(url_), answer->status, retries_left, format_wait(wait));
      settings_.wait(wait);
      continue;
    }
    // post does not make curl follow redirects, so 3xx ends up here, as does 429 once no retries
    // are left.
    const char* kind = answer->status >= 500 ? "server error"
                       : answer->status >= 400 ? "client error"
                       : answer->status >= 300 ? "redirection"
                                               : "informational";
    std::string reason = answer->reason.empty() ? "" : " " + answer->reason;
    return Error{fmt::format("HTTP status {} ({}{}) for url ({})", kind, answer->status, reason,
                             url_origin(url_))};
  }
}

}  // namespace tidewire::chain
