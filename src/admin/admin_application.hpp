#pragma once
/// What the admin listener answers: `GET /metrics`, `GET /ready` and the status page at
/// `GET /` (with its `/status.css` and `/status.js`); anything else is 404. It is a
/// separate listener, off the service's port, so that none of this reaches the public
/// routes. It answers no web origin (no CORS headers) and only requests whose Host is
/// localhost, an IP literal or a name it was given, so that a page in an operator's browser
/// can neither read it nor reach it by DNS rebinding.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/http_exchange.hpp"
#include "state/app_state.hpp"

namespace tidewire::admin {

/// The host part of a Host header value ("localhost:9464" gives "localhost", "[::1]:9464"
/// gives "[::1]") when it is localhost, an IP literal or one of `names` (in lower case),
/// compared without regard to case; nothing otherwise, an empty or missing Host included.
std::optional<std::string> allowed_admin_host(std::string_view host_header, const std::vector<std::string>& names);

class AdminApplication {
 public:
  AdminApplication(std::shared_ptr<const AppState> state, std::uint16_t events_port,
                   std::vector<std::string> host_names = {})
      : state_(std::move(state)), events_port_(events_port), host_names_(std::move(host_names)) {}

  /// Answers one request; returns whether the connection may carry another.
  boost::asio::awaitable<bool> handle(http::HttpExchange& exchange) const;

 private:
  std::shared_ptr<const AppState> state_;
  std::uint16_t events_port_;
  std::vector<std::string> host_names_;
};

}  // namespace tidewire::admin
