/// SSE load client: opens many SSE connections on one epoll loop, optionally publishes
/// numbered, time-stamped messages (HTTP POST or AMQP), and reports deliveries, losses,
/// lag notices, latency percentiles and the CPU time of the server and of itself as one
/// JSON object on standard output.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "amqp_publisher.hpp"
#include "http_publisher.hpp"
#include "latency_histogram.hpp"
#include "process_stats.hpp"
#include "sse_response_reader.hpp"

namespace tidewire::bench {
namespace {

std::int64_t wall_micros() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string path = "/events";
  std::size_t clients = 0;
  std::size_t keys = 0;  // 0: every client follows the same stream
  std::string key_prefix = "bench-request-";
  /// Number of this process's first client among all processes of a run, for its keys.
  std::size_t first_client = 0;
  std::size_t messages = 0;
  double rate = 0;  // messages per second; 0 = as fast as the server accepts
  std::string publish = "none";  // none | http | amqp
  std::string publish_path = "/broadcast";
  std::string publish_format = "tidewire";  // tidewire | raw
  std::string token;
  std::size_t publishers = 4;
  std::size_t pad = 0;  // filler bytes added to each published HTTP message
  std::string amqp_url;
  std::string exchange;
  std::string event_class = "intent";  // intent | deposit | program
  std::string run_id;  // part of each event's identity, so that repeated runs are new events
  std::string seq_key = "seq";
  std::string ts_key = "ts";
  std::vector<pid_t> server_pids;
  double hold = 0;
  double settle = 0.5;
  double drain_timeout = 15;
  std::size_t max_connecting = 256;
  int source_spread = 16;
};

/// Integer following `"key":` in `text`, if present.
std::optional<std::int64_t> integer_after(std::string_view text, std::string_view needle) {
  const std::size_t at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + needle.size();
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && text[i] == '-') negative = true, ++i;
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  std::int64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') value = value * 10 + (text[i++] - '0');
  return negative ? -value : value;
}

struct Totals {
  LatencyHistogram latency;
  std::uint64_t deliveries = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t misrouted = 0;
  std::uint64_t lag_notices = 0;
  std::uint64_t other_data = 0;
  std::size_t complete_clients = 0;
  std::int64_t now_us = 0;
  double last_delivery = 0;
};

class Client final : public SseLineSink {
 public:
  enum class Phase : std::uint8_t { connecting, waiting, streaming, closed };

  Client(std::size_t key, std::size_t expected, std::size_t keys, const Options& options,
         Totals& totals)
      : key_(key), expected_(expected), keys_(keys), options_(options), totals_(totals),
        seen_((expected + 63) / 64, 0) {}

  int fd = -1;
  Phase phase = Phase::connecting;
  SseResponseReader reader;
  std::uint32_t heartbeats = 0;
  std::int64_t last_heartbeat_us = 0;
  std::int64_t max_heartbeat_gap_us = 0;
  std::size_t received = 0;

  bool complete() const { return received >= expected_; }
  std::size_t expected() const { return expected_; }
  /// The key this client subscribes to and counts the messages of.
  std::size_t key() const { return key_; }

  void on_comment() override {
    const std::int64_t now = totals_.now_us;
    if (heartbeats > 0) max_heartbeat_gap_us = std::max(max_heartbeat_gap_us, now - last_heartbeat_us);
    last_heartbeat_us = now;
    ++heartbeats;
  }

  void on_data(std::string_view data) override {
    const std::optional<std::int64_t> seq = integer_after(data, seq_needle());
    if (!seq) {
      if (data.find("lagged") != std::string_view::npos) {
        ++totals_.lag_notices;
      } else {
        ++totals_.other_data;
      }
      return;
    }
    if (*seq < 0) return ++totals_.other_data, void();
    const auto number = static_cast<std::size_t>(*seq);
    if (keys_ > 0 && number % keys_ != key_) return ++totals_.misrouted, void();
    const std::size_t index = keys_ > 0 ? number / keys_ : number;
    if (index >= expected_) return ++totals_.other_data, void();
    std::uint64_t& word = seen_[index / 64];
    const std::uint64_t bit = std::uint64_t{1} << (index % 64);
    if (word & bit) return ++totals_.duplicates, void();
    word |= bit;
    ++received;
    ++totals_.deliveries;
    totals_.last_delivery = monotonic_seconds();
    if (const std::optional<std::int64_t> sent = integer_after(data, ts_needle())) {
      totals_.latency.add(totals_.now_us - *sent);
    }
    if (received == expected_) ++totals_.complete_clients;
  }

 private:
  std::string_view seq_needle() const {
    static const std::string needle = '"' + options_.seq_key + "\":";
    return needle;
  }
  std::string_view ts_needle() const {
    static const std::string needle = '"' + options_.ts_key + "\":";
    return needle;
  }

  std::size_t key_;
  std::size_t expected_;
  std::size_t keys_;
  const Options& options_;
  Totals& totals_;
  std::vector<std::uint64_t> seen_;
};

std::string key_name(const Options& options, std::size_t key) {
  return options.key_prefix + std::to_string(key);
}

std::string client_path(const Options& options, std::size_t key) {
  std::string path = options.path;
  const std::size_t at = path.find("{key}");
  if (at != std::string::npos) path.replace(at, 5, key_name(options, key));
  return path;
}

/// The body of message `seq` for the AMQP publisher, by event class.
std::string checkpoint_event(const Options& options, std::size_t seq, std::int64_t sent_us) {
  const std::string number = std::to_string(seq);
  const std::string times = R"("started_at_ms":)" + number + R"(,"ended_at_ms":)" + std::to_string(sent_us);
  // Deposit and program events reach all-events clients as their attributes: the number and
  // the send time ride along there as extra attribute keys.
  const std::string extra = R"("bench_seq":)" + number + R"(,"bench_sent_us":)" + std::to_string(sent_us) + ",";
  if (options.event_class == "deposit") {
    return R"({"event_payload_publishing_source":"DepositIndexer","span_id":"dep",)" + times +
           R"(,"name":"Deposit sighted","is_trace_terminating":false,"attributes":{)" + extra +
           R"("external_chain_tx_hash":"0xbench)" + options.run_id + number +
           R"(","external_chain_id":1,"done_by":"deposit-tracker-service","employee_id":2,)"
           R"("zephyx_user_pubkey":")" + key_name(options, options.keys ? seq % options.keys : 0) +
           R"(","zephyx_mint":"Mint","external_chain_deposit_address":"0xd","external_mint_address":"0xm","amount":"5"}})";
  }
  if (options.event_class == "program") {
    return R"({"event_payload_publishing_source":"ZephyxProgramIndexer","span_id":"prog",)" + times +
           R"(,"name":"Request swap","is_trace_terminating":false,"attributes":{)" + extra +
           R"("accounts":["Payer",")" + key_name(options, options.keys ? seq % options.keys : 0) +
           R"("],"zephyx_tx_id":"ztx)" + options.run_id + number +
           R"(","instructions":{"Bridge":{"RequestSwap":1}},"program_id":"Bridge","ix_data":[1]}})";
  }
  return R"({"event_payload_publishing_source":"IntentEngine","span_id":"s)" + number + "\"," + times +
         R"(,"name":"Swap Requested","is_trace_terminating":false,"attributes":{"request_account_address":")" +
         key_name(options, options.keys ? seq % options.keys : 0) +
         R"(","intent":"Swap","done_by":"base-planner-service","employee_id":1,"external_chain_id":8453}})";
}

std::string http_publish_request(const Options& options, std::size_t seq, std::int64_t sent_us) {
  const std::string inner =
      "{\"" + options.seq_key + "\":" + std::to_string(seq) + ",\"" + options.ts_key + "\":" +
      std::to_string(sent_us) + (options.pad ? ",\"pad\":\"" + std::string(options.pad, 'x') + "\"" : "") + "}";
  std::string body;
  if (options.publish_format == "raw") {
    body = inner;
  } else {
    std::string escaped;
    for (char c : inner) {
      if (c == '"') escaped += '\\';
      escaped += c;
    }
    body = R"({"message":")" + escaped + "\"}";
  }
  std::string request = "POST " + options.publish_path + " HTTP/1.1\r\nHost: " + options.host +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n";
  if (!options.token.empty()) request += "Authorization: Bearer " + options.token + "\r\n";
  return request + "\r\n" + body;
}

class LoadRun {
 public:
  explicit LoadRun(const Options& options) : options_(options) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    itimerspec tick{{0, 1'000'000}, {0, 1'000'000}};
    timerfd_settime(timer_, 0, &tick, nullptr);
    watch(timer_, EPOLLIN, timer_tag);
    clients_.reserve(options.clients);
    for (std::size_t i = 0; i < options.clients; ++i) {
      const std::size_t key = options.keys > 0 ? (options.first_client + i) % options.keys : 0;
      std::size_t expected = options.messages;
      if (options.keys > 0) {
        expected = options.messages / options.keys + (key < options.messages % options.keys ? 1 : 0);
      }
      clients_.push_back(std::make_unique<Client>(key, expected, options.keys, options, totals_));
    }
    for (const auto& client : clients_) {
      if (client->complete()) ++totals_.complete_clients;
    }
  }

  int run() {
    const double connect_start = monotonic_seconds();
    while (connected_ + failed_ < clients_.size()) {
      while (next_to_connect_ < clients_.size() && connecting_ < options_.max_connecting) {
        start_connect(next_to_connect_++);
      }
      poll(100);
    }
    const double connect_seconds = monotonic_seconds() - connect_start;
    std::fprintf(stderr, "ready %zu connected %zu failed\n", connected_, failed_);
    std::fflush(stderr);
    wait_for(options_.settle);

    if (options_.publish == "http") {
      for (std::size_t i = 0; i < options_.publishers; ++i) open_publisher(i);
    } else if (options_.publish == "amqp") {
      amqp_ = std::make_unique<AmqpPublisher>(options_.amqp_url, options_.exchange);
    }

    const double server_cpu_start = cpu_seconds_of(options_.server_pids);
    const double own_cpu_start = own_cpu_seconds();
    const double start = monotonic_seconds();
    publish_start_ = start;
    double server_cpu_end = server_cpu_start;
    double own_cpu_end = own_cpu_start;
    double end = start;
    bool done = false;
    double drain_deadline = 0;
    while (!done) {
      publish_due();
      poll(1);
      const double now = monotonic_seconds();
      // Without a publisher the expected messages come from the server itself (a replay).
      const bool published_all = (options_.publish == "none" || published_ >= options_.messages) && in_flight() == 0;
      if (published_all && drain_deadline == 0) drain_deadline = now + options_.drain_timeout;
      if (options_.messages == 0) {
        done = now - start >= options_.hold;
      } else if (published_all && totals_.complete_clients == clients_.size()) {
        done = true;
      } else if (drain_deadline > 0 && now >= drain_deadline) {
        done = true;
      } else if (publish_broken()) {
        std::fprintf(stderr, "every publisher connection failed\n");
        done = true;
      }
      if (done) {
        end = options_.messages > 0 && totals_.last_delivery > start ? totals_.last_delivery : now;
        server_cpu_end = cpu_seconds_of(options_.server_pids);
        own_cpu_end = own_cpu_seconds();
      }
    }
    report(connect_seconds, end - start, server_cpu_end - server_cpu_start, own_cpu_end - own_cpu_start);
    close_all();
    return 0;
  }

 private:
  static constexpr std::uint64_t timer_tag = std::uint64_t{1} << 62;
  static constexpr std::uint64_t publisher_tag = std::uint64_t{1} << 61;

  void watch(int fd, std::uint32_t events, std::uint64_t tag) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }

  void start_connect(std::size_t index) {
    Client& client = *clients_[index];
    client.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (client.fd < 0) return fail_client(client, "socket");
    if (options_.source_spread > 1 && options_.host == "127.0.0.1") {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      source.sin_addr.s_addr = htonl(0x7f000001u + static_cast<std::uint32_t>(index % options_.source_spread));
      bind(client.fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(options_.port));
    inet_pton(AF_INET, options_.host.c_str(), &address.sin_addr);
    if (connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 &&
        errno != EINPROGRESS) {
      return fail_client(client, "connect");
    }
    ++connecting_;
    watch(client.fd, EPOLLOUT | EPOLLIN | EPOLLRDHUP, index);
  }

  void fail_client(Client& client, const char* what) {
    if (client.phase == Client::Phase::connecting || client.phase == Client::Phase::waiting) {
      if (connecting_ > 0 && client.fd >= 0) --connecting_;
      ++failed_;
      if (failed_ <= 5) std::fprintf(stderr, "client failed: %s (%s)\n", what, std::strerror(errno));
    } else if (client.phase == Client::Phase::streaming) {
      ++dropped_;
    }
    if (client.fd >= 0) close(client.fd);
    client.fd = -1;
    client.phase = Client::Phase::closed;
  }

  void poll(int timeout_ms) {
    epoll_event events[512];
    const int count = epoll_wait(epoll_, events, 512, timeout_ms);
    totals_.now_us = wall_micros();
    for (int i = 0; i < count; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == timer_tag) {
        std::uint64_t ticks;
        [[maybe_unused]] ssize_t n = read(timer_, &ticks, sizeof ticks);
      } else if (tag & publisher_tag) {
        on_publisher(tag & ~publisher_tag, events[i].events);
      } else {
        on_client(tag, events[i].events);
      }
    }
  }

  void wait_for(double seconds) {
    const double until = monotonic_seconds() + seconds;
    while (monotonic_seconds() < until) poll(10);
  }

  void on_client(std::size_t index, std::uint32_t events) {
    Client& client = *clients_[index];
    if (client.phase == Client::Phase::closed) return;
    if (client.phase == Client::Phase::connecting && (events & (EPOLLOUT | EPOLLERR))) {
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        errno = error;
        return fail_client(client, "connect");
      }
      const std::string request = "GET " + client_path(options_, client.key()) +
                                  " HTTP/1.1\r\nHost: " + options_.host +
                                  "\r\nAccept: text/event-stream\r\n\r\n";
      if (send(client.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return fail_client(client, "send");
      }
      client.phase = Client::Phase::waiting;
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP;
      event.data.u64 = index;
      epoll_ctl(epoll_, EPOLL_CTL_MOD, client.fd, &event);
      return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read_client(client);
  }

  void read_client(Client& client) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
      if (n == 0) return fail_client(client, "closed by server");
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        return fail_client(client, "recv");
      }
      const auto progress = client.reader.feed(buffer, static_cast<std::size_t>(n), client);
      if (progress == SseResponseReader::Progress::failed) {
        errno = 0;
        std::fprintf(stderr, "response refused: %s\n", client.reader.error().c_str());
        return fail_client(client, "response");
      }
      if (client.phase == Client::Phase::waiting && progress != SseResponseReader::Progress::headers) {
        client.phase = Client::Phase::streaming;
        --connecting_;
        ++connected_;
      }
      if (progress == SseResponseReader::Progress::ended) return fail_client(client, "stream ended");
      if (static_cast<std::size_t>(n) < sizeof buffer) return;
    }
  }

  std::size_t in_flight() const {
    std::size_t busy = 0;
    for (const auto& publisher : publishers_) busy += !publisher->idle() && !publisher->broken();
    return busy;
  }

  bool publish_broken() const {
    if (publishers_.empty()) return false;
    return std::all_of(publishers_.begin(), publishers_.end(), [](const auto& p) { return p->broken(); });
  }

  std::size_t due_now() const {
    if (options_.rate <= 0) return options_.messages;
    const double elapsed = monotonic_seconds() - publish_start_;
    return std::min(options_.messages, static_cast<std::size_t>(elapsed * options_.rate) + 1);
  }

  void publish_due() {
    if (options_.publish == "none" || published_ >= options_.messages) return;
    const std::size_t due = due_now();
    if (amqp_) {
      // Blocking sends: at most a batch per turn so that deliveries keep being read.
      for (int batch = 0; published_ < due && batch < 200; ++batch) {
        amqp_->publish(checkpoint_event(options_, published_, wall_micros()));
        ++published_;
      }
      return;
    }
    for (std::size_t i = 0; i < publishers_.size() && published_ < due; ++i) {
      HttpPublisher& publisher = *publishers_[i];
      if (!publisher.idle()) continue;
      publisher.start(http_publish_request(options_, published_, wall_micros()));
      ++published_;
      if (publisher.on_writable() == HttpPublisher::Event::failed) {
        ++publish_errors_;
        if (++reconnects_ <= 1000) open_publisher(i);
      }
    }
  }

  void open_publisher(std::size_t index) {
    auto publisher = std::make_unique<HttpPublisher>(options_.host, options_.port);
    watch(publisher->fd(), EPOLLIN | EPOLLOUT | EPOLLET, publisher_tag | index);
    if (index < publishers_.size()) {
      publishers_[index] = std::move(publisher);
    } else {
      publishers_.push_back(std::move(publisher));
    }
  }

  void on_publisher(std::size_t index, std::uint32_t events) {
    HttpPublisher& publisher = *publishers_[index];
    if (publisher.broken()) return;
    HttpPublisher::Event event = HttpPublisher::Event::none;
    if (events & EPOLLOUT) event = publisher.on_writable();
    if (event != HttpPublisher::Event::failed && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
      event = publisher.on_readable();
    }
    if (event == HttpPublisher::Event::failed) {
      // A connection the server closed (keep-alive limits) is opened again; a request that
      // was under way counts as an error, its message possibly lost.
      if (!publisher.idle_when_broken()) ++publish_errors_;
      if (++reconnects_ > 1000) return;
      open_publisher(index);
    } else if (event == HttpPublisher::Event::replied) {
      if (publisher.last_status() / 100 != 2) ++publish_errors_;
      publish_due();
    }
  }

  void report(double connect_seconds, double elapsed, double server_cpu, double own_cpu) {
    std::uint64_t expected = 0;
    std::uint32_t min_heartbeats = UINT32_MAX;
    std::int64_t max_gap = 0;
    std::size_t without_heartbeat = 0;
    for (const auto& client : clients_) {
      if (client->phase != Client::Phase::streaming) continue;
      expected += client->expected();
      min_heartbeats = std::min(min_heartbeats, client->heartbeats);
      max_gap = std::max(max_gap, client->max_heartbeat_gap_us);
      if (client->heartbeats == 0) ++without_heartbeat;
    }
    if (min_heartbeats == UINT32_MAX) min_heartbeats = 0;
    const LatencyHistogram& latency = totals_.latency;
    std::printf(
        "{\"clients\":%zu,\"connected\":%zu,\"failed\":%zu,\"dropped\":%zu,\"connect_s\":%.3f,"
        "\"published\":%zu,\"publish_errors\":%zu,\"elapsed_s\":%.4f,\"expected\":%llu,"
        "\"deliveries\":%llu,\"missing\":%llu,\"duplicates\":%llu,\"misrouted\":%llu,"
        "\"lag_notices\":%llu,\"other_data\":%llu,\"deliveries_per_s\":%.1f,"
        "\"latency_us\":{\"p50\":%lld,\"p90\":%lld,\"p99\":%lld,\"max\":%lld},"
        "\"server_cpu_s\":%.3f,\"client_cpu_s\":%.3f,"
        "\"heartbeats\":{\"min_per_client\":%u,\"max_gap_ms\":%.1f,\"clients_without\":%zu},"
        "\"histogram\":%s}\n",
        clients_.size(), connected_, failed_, dropped_, connect_seconds, published_, publish_errors_,
        elapsed, static_cast<unsigned long long>(expected),
        static_cast<unsigned long long>(totals_.deliveries),
        static_cast<unsigned long long>(expected > totals_.deliveries ? expected - totals_.deliveries : 0),
        static_cast<unsigned long long>(totals_.duplicates),
        static_cast<unsigned long long>(totals_.misrouted),
        static_cast<unsigned long long>(totals_.lag_notices),
        static_cast<unsigned long long>(totals_.other_data),
        elapsed > 0 ? static_cast<double>(totals_.deliveries) / elapsed : 0.0,
        static_cast<long long>(latency.percentile(0.5)), static_cast<long long>(latency.percentile(0.9)),
        static_cast<long long>(latency.percentile(0.99)), static_cast<long long>(latency.max()),
        server_cpu, own_cpu, min_heartbeats, static_cast<double>(max_gap) / 1000.0, without_heartbeat,
        latency.to_json().c_str());
    std::fflush(stdout);
  }

  void close_all() {
    const linger reset{1, 0};  // no TIME_WAIT left behind on the client side
    for (const auto& client : clients_) {
      if (client->fd < 0) continue;
      setsockopt(client->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(client->fd);
      client->fd = -1;
    }
  }

  const Options& options_;
  int epoll_ = -1;
  int timer_ = -1;
  Totals totals_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::unique_ptr<HttpPublisher>> publishers_;
  std::unique_ptr<AmqpPublisher> amqp_;
  std::size_t next_to_connect_ = 0;
  std::size_t connecting_ = 0;
  std::size_t connected_ = 0;
  std::size_t failed_ = 0;
  std::size_t dropped_ = 0;
  std::size_t published_ = 0;
  std::size_t publish_errors_ = 0;
  std::size_t reconnects_ = 0;
  double publish_start_ = 0;
};

}  // namespace
}  // namespace tidewire::bench

int main(int argc, char** argv) {
  tidewire::bench::Options options;
  CLI::App app{"SSE load client"};
  app.add_option("--host", options.host, "server address (IPv4)");
  app.add_option("--port", options.port, "server port")->required();
  app.add_option("--path", options.path, "SSE path; {key} is replaced by the client's key");
  app.add_option("--clients", options.clients, "SSE connections to open");
  app.add_option("--keys", options.keys, "number of keys the clients and messages are spread over (0: none)");
  app.add_option("--key-prefix", options.key_prefix, "text before the key number");
  app.add_option("--first-client", options.first_client,
                 "number of this process's first client in a run split over processes (for the keys)");
  app.add_option("--messages", options.messages, "messages to publish (0: idle run)");
  app.add_option("--rate", options.rate, "messages per second (0: as fast as accepted)");
  app.add_option("--publish", options.publish, "none, http or amqp")->check(CLI::IsMember({"none", "http", "amqp"}));
  app.add_option("--publish-path", options.publish_path, "HTTP path that accepts messages");
  app.add_option("--publish-format", options.publish_format, "tidewire (broadcast body) or raw")
      ->check(CLI::IsMember({"tidewire", "raw"}));
  app.add_option("--token", options.token, "Bearer token for the publish requests");
  app.add_option("--publishers", options.publishers, "concurrent HTTP publish connections");
  app.add_option("--pad", options.pad, "filler bytes in each HTTP-published message");
  app.add_option("--amqp-url", options.amqp_url, "broker URL for --publish amqp");
  app.add_option("--exchange", options.exchange, "fanout exchange for --publish amqp");
  app.add_option("--event-class", options.event_class, "intent, deposit or program")
      ->check(CLI::IsMember({"intent", "deposit", "program"}));
  app.add_option("--run-id", options.run_id, "text in each AMQP event's identity (tx hash, tx id)");
  app.add_option("--seq-key", options.seq_key, "JSON key holding the message number");
  app.add_option("--ts-key", options.ts_key, "JSON key holding the send time (µs since the epoch)");
  app.add_option("--server-pid", options.server_pids, "process(es) whose CPU time is reported");
  app.add_option("--hold", options.hold, "seconds to hold an idle run");
  app.add_option("--settle", options.settle, "seconds between the last connection and publishing");
  app.add_option("--drain-timeout", options.drain_timeout, "seconds to wait for deliveries after publishing");
  app.add_option("--max-connecting", options.max_connecting, "connections being opened at once");
  app.add_option("--source-spread", options.source_spread, "loopback source addresses to spread over");
  CLI11_PARSE(app, argc, argv);
  try {
    tidewire::bench::LoadRun run(options);
    return run.run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "load client: %s\n", error.what());
    return 1;
  }
}
