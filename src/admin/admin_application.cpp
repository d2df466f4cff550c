#include "admin/admin_application.hpp"

#include "admin/metrics_exposition.hpp"
#include "admin/readiness.hpp"
#include "admin/status_page.hpp"

namespace tidewire::admin {

namespace bh = boost::beast::http;

// Not a coroutine: the answers are made at once and written by `respond`.
boost::asio::awaitable<bool> AdminApplication::handle(http::HttpExchange& exchange) const {
  const http::Request& request = exchange.request;
  const bool readable = request.method() == bh::verb::get || request.method() == bh::verb::head;
  const std::string_view target(request.target().data(), request.target().size());
  const std::string_view path = target.substr(0, target.find('?'));
  if (!readable) return http::respond(exchange, http::make_response(request, bh::status::method_not_allowed));
  if (path == "/metrics") {
    return http::respond(exchange, http::make_response(request, bh::status::ok, metrics_content_type,
                                                       render_metrics(*state_)));
  }
  if (path == "/ready") {
    Readiness readiness = readiness_of(*state_->status, ServiceStatus::now_ms());
    return http::respond(exchange, http::make_response(request,
                                                       readiness.ready ? bh::status::ok : bh::status::service_unavailable,
                                                       "application/json", std::move(readiness.json)));
  }
  if (path == "/") {
    return http::respond(exchange, http::make_response(request, bh::status::ok, "text/html; charset=utf-8",
                                                       status_page(events_port_)));
  }
  return http::respond(exchange, http::make_response(request, bh::status::not_found));
}

}  // namespace tidewire::admin
