#include "server.hpp"

#include <csignal>
#include <cstdlib>
#include <thread>

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "admin/admin_application.hpp"
#include "admin/readiness.hpp"
#include "clients/catchup_queries.hpp"
#include "clients/mongodb_client.hpp"
#include "clients/zephyx_rpc_client.hpp"
#include "common/logging.hpp"
#include "handlers/application.hpp"
#include "http/http_server.hpp"
#include "models/app_state.hpp"
#include "processors/amqp_consumer.hpp"

namespace tidewire {
namespace {

namespace asio = boost::asio;
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
/// Scrapers, probes and status pages are few: the admin listener holds no more connections.
constexpr std::size_t admin_max_connections = 64;
/// How long a stop waits for the consumer to finish the delivery in hand.
constexpr std::chrono::seconds consumer_stop_grace{2};

/// Waits for the termination signals and stops the server the way each one asks.
asio::awaitable<void> watch_signals(asio::signal_set& signals, http::HttpServer& server,
                                    std::shared_ptr<ShutdownChannel> shutdown) {
  auto logger = logging::logger_for("tidewire::server");
  while (true) {
    auto [error, signal] = co_await signals.async_wait(no_throw);
    if (error) co_return;
    if (signal == SIGINT) {
      logger->info("Received shutdown signal, gracefully shutting down...");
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

void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::size_t default_max_connections(std::size_t open_file_limit) {
  if (open_file_limit > 2 * reserved_descriptors) return open_file_limit - reserved_descriptors;
  return std::max<std::size_t>(open_file_limit / 2, 1);
}

std::size_t open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024 * 1024;
  return static_cast<std::size_t>(limit.rlim_cur);
}

asio::awaitable<Result<void>> serve(std::shared_ptr<const AppConfig> config) {
  auto logger = logging::logger_for("tidewire::server");
  auto runtime = co_await asio::this_coro::executor;

  Result<std::shared_ptr<MongoDbClient>> store = co_await MongoDbClient::create(
      config->mongodb_url, config->mongodb_database, config->mongodb_collection);
  if (!store) co_return Error{"Failed to initialize MongoDB client: " + store.error().message};

  ChannelBudgets budgets;
  budgets.all_events = config->all_events_channel_bytes.value_or(budgets.all_events);
  budgets.request = config->request_channel_bytes.value_or(budgets.request);
  budgets.deposit = config->deposit_channel_bytes.value_or(budgets.deposit);
  auto state = std::make_shared<AppState>(budgets);
  state->mongodb_client = *store;
  state->catchup_queries = std::make_shared<CatchupQueries>(*store);
  state->broadcast_token = config->broadcast_token;
  auto shutdown = std::make_shared<ShutdownChannel>();

  // The event pipeline: consuming starts before the server binds; a broker that cannot be
  // reached is retried by the supervisor and does not stop start-up.
  Result<std::shared_ptr<ZephyxRpcClient>> chain = ZephyxRpcClient::create(config->zephyx_rpc_url);
  if (!chain) co_return Error{chain.error().message};
  ConsumerSupervisor supervisor(ConsumerContext::with_clients(config, *state, *chain, *store), shutdown,
                                std::chrono::seconds(5), state->status);

  logger->info("SSE Server running on PORT: {}", config->port);
  logger->info("All events endpoint: /events");
  logger->info("Request-specific endpoint: /request/{stream_id}");
  logger->info("Deposit-specific endpoint: /users/{stream_id}");
  logger->info("Broadcast endpoint: POST /broadcast");
  logger->info("Health check: /health");
  if (!config->broadcast_token) {
    logger->warn("Broadcasting is disabled: {} is not set, POST /broadcast answers 403",
                 broadcast_token_variable);
  }

  http::HttpServerLimits limits;
  limits.max_connections = config->max_connections.value_or(default_max_connections(open_file_limit()));
  logger->debug("Accepting at most {} connections", limits.max_connections);
  auto application = std::make_shared<handlers::Application>(state);
  http::HttpServer server([application](http::HttpExchange& exchange) { return application->handle(exchange); },
                          std::max(1u, std::thread::hardware_concurrency()), limits);
  // Taken over before the port opens: a client may signal as soon as it can connect, and a
  // signal that comes before the watcher waits is kept for it.
  asio::signal_set signals(runtime, SIGINT, SIGTERM, SIGQUIT);
  Result<void> bound = server.bind("0.0.0.0", config->port);
  if (!bound) co_return bound;

  // The admin listener, when asked for: one loop of its own, so that scrapes and probes
  // are answered however busy the service's loops are.
  std::unique_ptr<http::HttpServer> admin_server;
  std::unique_ptr<admin::StorePinger> pinger;
  if (config->admin_listen) {
    auto admin_application = std::make_shared<admin::AdminApplication>(state, server.port());
    http::HttpServerLimits admin_limits;
    admin_limits.max_connections = admin_max_connections;
    admin_server = std::make_unique<http::HttpServer>(
        [admin_application](http::HttpExchange& exchange) { return admin_application->handle(exchange); }, 1,
        admin_limits);
    Result<void> admin_bound = admin_server->bind(config->admin_listen->host, config->admin_listen->port);
    if (!admin_bound) co_return Error{"Failed to open the admin listener: " + admin_bound.error().message};
    pinger = std::make_unique<admin::StorePinger>(*store, state->status);
    const std::string& host = config->admin_listen->host;
    logger->info("Admin listener: http://{}:{}/ (metrics at /metrics, readiness at /ready)",
                 host.find(':') != std::string::npos ? "[" + host + "]" : host, admin_server->port());
    admin_server->start([] {});
  }

  asio::steady_timer stopped(runtime, asio::steady_timer::time_point::max());
  server.start([&stopped, runtime] { asio::post(runtime, [&stopped] { stopped.cancel(); }); });
  asio::co_spawn(runtime, watch_signals(signals, server, shutdown), asio::detached);

  co_await stopped.async_wait(no_throw);
  signals.cancel();
  server.join();
  if (admin_server) {
    admin_server->stop_now();
    admin_server->join();
  }
  if (pinger && !pinger->stop(consumer_stop_grace)) {
    logger->warn("Stopping without waiting for the store to answer a ping");
    std::_Exit(0);
  }
  if (!supervisor.stop(consumer_stop_grace)) {
    // The consumer waits on the store or the chain node, possibly for minutes. Its
    // delivery stays unacknowledged and comes again; the acknowledgements of those handled
    // before went out as they were handled. Nothing else is left to wind down, and the
    // consumer's thread still uses what a normal return would destroy: the process ends here.
    logger->warn("Stopping without waiting for the delivery in hand: it waits on the store or the chain node "
                 "and will be delivered again");
    std::_Exit(0);
  }
  co_return Result<void>{};
}

}  // namespace tidewire
