#include "handlers/health_check_handler.hpp"

#include <chrono>

#include <boost/json/value.hpp>

#include "common/json/json_writer.hpp"

namespace tidewire::handlers {

std::string health_report(const ClientCounts& counts, std::int64_t now_seconds) {
  const ClientCounts::HealthCounts c = counts.health();
  boost::json::object connections;
  connections["all_events"] = c.all_events;
  connections["request_specific"] = c.request_specific;
  connections["deposit_specific"] = c.deposit_specific;
  connections["total"] = c.all_events + c.request_specific + c.deposit_specific;
  boost::json::object report;
  report["status"] = "OK";
  report["timestamp"] = now_seconds;
  report["connections"] = std::move(connections);
  return json::to_json_text(report);
}

boost::asio::awaitable<bool> health_check(http::HttpExchange& exchange, const AppState& state) {
  using namespace std::chrono;
  const std::int64_t now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  http::Response response = http::make_response(exchange.request, boost::beast::http::status::ok,
                                                "application/json", health_report(*state.client_counts, now));
  co_return co_await http::respond(exchange, std::move(response));
}

}  // namespace tidewire::handlers
