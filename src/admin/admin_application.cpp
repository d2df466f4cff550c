#include "admin/admin_application.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address.hpp>

#include "admin/metrics_exposition.hpp"
#include "admin/readiness.hpp"
#include "admin/status_page.hpp"

namespace tidewire::admin {

namespace bh = boost::beast::http;

std::optional<std::string> allowed_admin_host(std::string_view host_header, const std::vector<std::string>& names) {
  std::string_view host = host_header;
  std::string_view address = host;
  if (host.starts_with('[')) {
    const std::size_t end = host.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    host = host.substr(0, end + 1);
    address = host.substr(1, host.size() - 2);
  } else {
    host = host.substr(0, host.find(':'));
    address = host;
  }
  if (host.empty()) return std::nullopt;
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  if (lower == "localhost" || std::find(names.begin(), names.end(), lower) != names.end()) return lower;
  boost::system::error_code error;
  const auto ip = boost::asio::ip::make_address(std::string(address), error);
  // An IPv6 literal only in brackets, as a Host header writes it.
  if (!error && ip.is_v6() == (address.size() != host.size())) return lower;
  return std::nullopt;
}

// Not a coroutine: the answers are made at once and written by `respond`.
boost::asio::awaitable<bool> AdminApplication::handle(http::HttpExchange& exchange) const {
  const http::Request& request = exchange.request;
  const std::optional<std::string> host =
      allowed_admin_host(std::string_view(request[bh::field::host].data(), request[bh::field::host].size()),
                         host_names_);
  if (!host) {
    http::Response refused = http::make_response(request, bh::status::misdirected_request, "text/plain",
                                                 "Unknown host: the admin listener answers localhost, IP "
                                                 "addresses and the names in TIDEWIRE_ADMIN_HOSTS\n");
    refused.keep_alive(false);
    return http::respond(exchange, std::move(refused));
  }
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
    http::Response page =
        http::make_response(request, bh::status::ok, "text/html; charset=utf-8", status_page(events_port_));
    page.set("Content-Security-Policy", status_page_policy(*host, events_port_));
    page.set("X-Frame-Options", "DENY");
    return http::respond(exchange, std::move(page));
  }
  if (path == "/status.css") {
    return http::respond(exchange, http::make_response(request, bh::status::ok, "text/css; charset=utf-8",
                                                       std::string(status_page_style())));
  }
  if (path == "/status.js") {
    return http::respond(exchange, http::make_response(request, bh::status::ok, "text/javascript; charset=utf-8",
                                                       std::string(status_page_script())));
  }
  return http::respond(exchange, http::make_response(request, bh::status::not_found));
}

}  // namespace tidewire::admin
