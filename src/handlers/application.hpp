#pragma once
/// The application every HTTP loop runs: the CORS preflight, then the route table, then the
/// handlers, all sharing one `AppState`.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/http_exchange.hpp"
#include "state/app_state.hpp"

namespace tidewire::handlers {

class Application {
 public:
  explicit Application(std::shared_ptr<const AppState> state) : state_(std::move(state)) {}

  /// Answers one request; returns whether the connection may carry another.
  boost::asio::awaitable<bool> handle(http::HttpExchange& exchange) const;

 private:
  std::shared_ptr<const AppState> state_;
};

}  // namespace tidewire::handlers
