#include "service/service.hpp"

#include <csignal>
#include <cstdlib>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/ranges.h>

#include "admin/admin_application.hpp"
#include "admin/readiness.hpp"
#include "channels/shutdown_channel.hpp"
#include "common/log_targets.hpp"
#include "common/logging.hpp"
#include "fleet/broadcast_publisher.hpp"
#include "fleet/event_stream.hpp"
#include "handlers/application.hpp"
#include "http/http_server.hpp"
#include "ingest/consumer_supervisor.hpp"
#include "ingest/stream_consumer.hpp"
#include "ingest/zephyx_rpc_client.hpp"
#include "service/lifecycle.hpp"
#include "service/open_files.hpp"
#include "sse/catchup_queries.hpp"
#include "sse/resume_drain.hpp"
#include "state/app_state.hpp"
#include "store/fleet_records.hpp"
#include "store/mongodb_client.hpp"
#include "fleet/stream_replays.hpp"
#include "ingest/replayed_items.hpp"
#include "resume/fleet_resume.hpp"

namespace tidewire {
namespace {

namespace asio = boost::asio;
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
/// Scrapers, probes and status pages are few: the admin listener holds no more connections.
constexpr std::size_t admin_max_connections = 64;

auto logger() {
  static const auto instance = logging::logger_for(log_targets::server);
  return instance;
}

void log_start_up(const AppConfig& config) {
  logger()->info("SSE Server running on PORT: {}", config.port);
  logger()->info("All events endpoint: /events");
  logger()->info("Request-specific endpoint: /request/{stream_id}");
  logger()->info("Deposit-specific endpoint: /users/{stream_id}");
  logger()->info("Broadcast endpoint: POST /broadcast");
  logger()->info("Health check: /health");
  if (!config.broadcast_token) {
    logger()->warn("Broadcasting is disabled: {} is not set, POST /broadcast answers 403",
                   broadcast_token_variable);
  }
  if (!config.allowed_origins.empty()) {
    logger()->info("Cross-origin answers only for the origins in {}: {}", allowed_origins_variable,
                   fmt::join(config.allowed_origins, ", "));
  }
}

/// Waits for the termination signals and stops the server the way each one asks, until
/// the server has stopped: then `server_stopped` is set and the wait cancelled.
asio::awaitable<void> watch_signals(asio::signal_set& signals, const bool& server_stopped, http::HttpServer& server,
                                    std::shared_ptr<ShutdownChannel> shutdown, ServiceStatus& status) {
  while (!server_stopped) {
    auto [error, signal] = co_await signals.async_wait(no_throw);
    if (error) co_return;
    // Readiness says so at once: a load balancer sends no new clients during the grace.
    status.stopping.store(true);
    if (signal == SIGINT) {
      logger()->info("Received shutdown signal, gracefully shutting down...");
      shutdown->send();
      server.stop_now();
    } else if (signal == SIGQUIT) {
      server.stop_now();
    } else if (signal == SIGTERM) {
      server.stop_gracefully();
    }
  }
}

}  // namespace

asio::awaitable<Result<void>> serve(std::shared_ptr<const AppConfig> config) {
  auto runtime = co_await asio::this_coro::executor;
  // The parts, in the order they start. Each is recorded in `lifecycle` once it runs;
  // `lifecycle` is declared after them, so that on every way out it stops them (the
  // last started first) before any is destroyed.
  std::shared_ptr<MongoDbClient> store;
  std::shared_ptr<AppState> state;
  std::shared_ptr<ZephyxRpcClient> chain;
  auto shutdown = std::make_shared<ShutdownChannel>();
  std::unique_ptr<ConsumerSupervisor> consumer;
  std::unique_ptr<http::HttpServer> server;
  std::unique_ptr<http::HttpServer> admin_server;
  std::unique_ptr<admin::StorePinger> pinger;
  Lifecycle lifecycle;

  // 1. The store, connected and its indexes made.
  Result<std::shared_ptr<MongoDbClient>> connected = co_await MongoDbClient::create(
      config->mongodb_url, config->mongodb_database, config->mongodb_collection);
  if (!connected) co_return Error{"Failed to initialize MongoDB client: " + connected.error().message};
  store = *connected;
  lifecycle.started("the store's calls under way", {[&store] { store->request_stop(); },
                                                    [&store](auto deadline) { return store->wait_stopped(deadline); }});

  // 2. The channels, client counts and store handles shared by producers and streams,
  // with the catch-up queries.
  state = make_app_state(*config, store);
  lifecycle.started("the catch-up queries under way",
                    {[&state] { state->catchup_queries->request_stop(); },
                     [&state](auto deadline) { return state->catchup_queries->wait_stopped(deadline); }});
  // In a fleet: joined in the store, the stream checked, and broadcasts published to it.
  if (config->event_stream) {
    FleetRecords records(store);
    if (Result<void> joined = fleet::join_fleet_blocking(*config, records); !joined) co_return joined;
    if (config->resume_retention_seconds) {
      // With resume on, the items' ids are made from their places in the stream, sealed
      // with the fleet's key, and what the channels no longer hold is replayed from the stream.
      Result<FleetRecords::ResumeKey> key = records.resume_key_blocking();
      if (!key) co_return Error{"Failed to read the fleet's resume key: " + key.error().message};
      if (Result<void> indexed = records.index_stored_places_blocking(); !indexed) {
        co_return Error{"Failed to index the events by their places in the event stream: " + indexed.error().message};
      }
      auto book = std::make_shared<resume::FleetResume>(key->tag, key->secret);
      auto shared_records = std::make_shared<FleetRecords>(store);
      auto replays = std::make_shared<fleet::StreamReplays>(
          config->checkpoint_events_amqp_url, *config->event_stream,
          [config, shared_records](const std::string& epoch, const std::vector<amqp::Delivery>& page,
                                   const fleet::StreamReplays::WantedKinds& wanted) {
            return replayed_items_blocking(*config, *shared_records, epoch, page, wanted);
          },
          // The book owns the replays: they know it by address.
          [labels = book.get()](StreamKind kind, const std::string& key, const std::string& epoch,
                                std::int64_t offset) {
            const std::uint64_t seq = labels->seq_of(epoch, offset);
            return std::pair{seq, labels->id_of(kind, key, seq)};
          });
      book->read_missed_with([replays](StreamKind kind, std::string key, std::string epoch, std::int64_t after,
                                       std::int64_t through, std::size_t limit) {
        return replays->read(kind, std::move(key), std::move(epoch), after, through, limit);
      });
      // The keyed streams' items sent lately are replayed from memory, under the replays'
      // budget.
      book->keep_recent_in(std::make_shared<resume::RecentItems>(
          resume::RecentItems::default_budget_bytes,
          resume::RecentItems::SharedBudget{replays->held_counter(), replays->budget_bytes()},
          [labels = book.get()](StreamKind kind, std::string_view key, std::uint64_t seq) {
            return labels->id_of(kind, key, seq);
          }));
      lifecycle.started("the replays of the event stream under way",
                        {[replays] { replays->request_stop(); },
                         [replays](auto deadline) { return replays->wait_stopped(deadline); }});
      enable_fleet_resume(*state, std::move(book));
    }
    if (config->broadcast_token) {
      state->broadcast_publisher =
          std::make_shared<fleet::BroadcastPublisher>(config->checkpoint_events_amqp_url, *config->event_stream);
      lifecycle.started("the broadcasts being published",
                        {[&state] { state->broadcast_publisher->request_stop(); },
                         [&state](auto deadline) { return state->broadcast_publisher->wait_stopped(deadline); }});
    }
    logger()->info("Reading the event stream {} with the fleet in {}_fleet", *config->event_stream,
                   config->mongodb_collection);
  }

  // 3. The chain client, then 4. the consumer. Consuming starts before the server binds;
  // a broker that cannot be reached is retried by the supervisor and does not stop start-up.
  Result<std::shared_ptr<ZephyxRpcClient>> chain_client = ZephyxRpcClient::create(config->zephyx_rpc_url);
  if (!chain_client) co_return Error{chain_client.error().message};
  chain = *chain_client;
  ConsumerContext context = ConsumerContext::with_clients(config, *state, chain, store);
  if (context.fleet) {
    if (Result<void> begun = begin_reading_blocking(context); !begun) {
      co_return Error{"Failed to find where to read the event stream: " + begun.error().message};
    }
  }
  consumer = std::make_unique<ConsumerSupervisor>(std::move(context), shutdown, std::chrono::seconds(5), state->status);
  lifecycle.started("the delivery in hand: it waits on the store or the chain node and will be delivered again",
                    {[&consumer] { consumer->request_stop(); },
                     [&consumer](auto deadline) { return consumer->wait_stopped(deadline); }});

  // 5. The HTTP front, bound. The signals are taken over before the port opens: a client
  // may signal as soon as it can connect, and a signal that comes before the watcher waits
  // is kept for it.
  log_start_up(*config);
  http::HttpServerLimits limits;
  limits.max_connections = config->max_connections.value_or(default_max_connections(open_file_limit()));
  logger()->debug("Accepting at most {} connections", limits.max_connections);
  limits.cors = std::make_shared<const http::CorsPolicy>(config->allowed_origins);
  // Resume-mode streams end spread over the grace, each telling its client when to return.
  limits.on_drain = &sse::drain_resume_streams;
  auto application = std::make_shared<handlers::Application>(state);
  server = std::make_unique<http::HttpServer>(
      [application](http::HttpExchange& exchange) { return application->handle(exchange); },
      std::max(1u, std::thread::hardware_concurrency()), limits);
  asio::signal_set signals(runtime, SIGINT, SIGTERM, SIGQUIT);
  if (Result<void> bound = server->bind("0.0.0.0", config->port); !bound) co_return bound;

  // 6. The admin listener, when asked for, with the pinger that feeds its readiness: one
  // loop of its own, so that scrapes and probes are answered however busy the service's
  // loops are. It stops after the HTTP front, so that it answers while the front drains.
  if (config->admin_listen) {
    auto admin_application = std::make_shared<admin::AdminApplication>(state, server->port(), config->admin_hosts);
    http::HttpServerLimits admin_limits;
    admin_limits.max_connections = admin_max_connections;
    admin_limits.cors = nullptr;
    admin_server = std::make_unique<http::HttpServer>(
        [admin_application](http::HttpExchange& exchange) { return admin_application->handle(exchange); }, 1,
        admin_limits);
    Result<void> admin_bound = admin_server->bind(config->admin_listen->host, config->admin_listen->port);
    if (!admin_bound) co_return Error{"Failed to open the admin listener: " + admin_bound.error().message};
    pinger = std::make_unique<admin::StorePinger>(store, state->status);
    lifecycle.started("the store to answer a ping", {[&pinger] { pinger->request_stop(); },
                                                     [&pinger](auto deadline) { return pinger->wait_stopped(deadline); }});
    const std::string& host = config->admin_listen->host;
    const std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    logger()->info("Admin listener: http://{}:{}/ (metrics at /metrics, readiness at /ready)", shown_host,
                   admin_server->port());
    if (!boost::asio::ip::make_address(host).is_loopback()) {
      logger()->warn("The admin listener is bound to {}, not a loopback address: its metrics and status page can "
                     "be reached from the network; keep it behind a firewall",
                     shown_host);
    }
    admin_server->start([] {});
    lifecycle.started("the admin listener", {[&admin_server] { admin_server->stop_now(); },
                                             [&admin_server](auto) {
                                               admin_server->join();
                                               return true;
                                             }});
  }

  // 7. The HTTP front, accepting until a signal stops it; its own grace bounds the wait.
  bool server_stopped = false;
  server->start([&server_stopped, &signals, runtime] {
    asio::post(runtime, [&server_stopped, &signals] {
      server_stopped = true;
      signals.cancel();
    });
  });
  // Stopped by a signal before the lifecycle stops the rest; its loops end at once.
  lifecycle.started("the HTTP server", {[&server] { server->stop_now(); },
                                        [&server](auto) {
                                          server->join();
                                          return true;
                                        }});
  co_await watch_signals(signals, server_stopped, *server, shutdown, *state->status);

  const std::vector<std::string> unfinished = lifecycle.stop_all(part_stop_grace);
  if (!unfinished.empty()) {
    // A thread still waits on the store or the chain node, possibly for minutes, and uses
    // what a normal return would destroy. Everything else has stopped: acknowledgements of
    // the deliveries handled went out, the delivery in hand comes again. The process ends here.
    for (const std::string& what : unfinished) logger()->warn("Stopping without waiting for {}", what);
    std::_Exit(0);
  }
  co_return Result<void>{};
}

}  // namespace tidewire
