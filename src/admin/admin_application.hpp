#pragma once
/// What the admin listener answers: `GET /metrics`, `GET /ready` and the status page at
/// `GET /`; anything else is 404. It is a separate listener, off the service's port, so
/// that none of this reaches the public routes.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/http_exchange.hpp"
#include "service/app_state.hpp"

namespace tidewire::admin {

class AdminApplication {
 public:
  AdminApplication(std::shared_ptr<const AppState> state, std::uint16_t events_port)
      : state_(std::move(state)), events_port_(events_port) {}

  /// Answers one request; returns whether the connection may carry another.
  boost::asio::awaitable<bool> handle(http::HttpExchange& exchange) const;

 private:
  std::shared_ptr<const AppState> state_;
  std::uint16_t events_port_;
};

}  // namespace tidewire::admin
