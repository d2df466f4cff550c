#include "support/scripted_rpc_node.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace tidewire::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

template <typename Shared>
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Shared> shared) {
  boost::beast::flat_buffer buffer;
  while (true) {
    http::request<http::string_body> request;
    auto [read_error, read_bytes] = co_await http::async_read(socket, buffer, request, no_throw);
    if (read_error) co_return;
    RecordedRequest recorded{std::string(request.method_string()), std::string(request.target()),
                             {}, request.body()};
    for (const auto& field : request) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      recorded.headers[name] = std::string(field.value());
    }
    ScriptedAnswer answer{500, "no answer scripted", {}, {}};
    {
      std::lock_guard lock(shared->mutex);
      shared->requests.push_back(std::move(recorded));
      if (!shared->answers.empty()) {
        answer = std::move(shared->answers.front());
        shared->answers.pop_front();
      }
    }
    if (answer.delay.count() > 0) {
      asio::steady_timer timer(socket.get_executor(), answer.delay);
      co_await timer.async_wait(no_throw);
    }
    http::response<http::string_body> response{static_cast<http::status>(answer.status),
                                               request.version()};
    for (const auto& [name, value] : answer.headers) response.set(name, value);
    response.set(http::field::content_type, "application/json");
    response.body() = answer.body;
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    auto [write_error, written] = co_await http::async_write(socket, response, no_throw);
    if (write_error || !response.keep_alive()) co_return;
  }
}

}  // namespace

ScriptedRpcNode::ScriptedRpcNode() {
  auto acceptor = std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  port_ = acceptor->local_endpoint().port();
  asio::co_spawn(
      io_,
      [acceptor, shared = shared_]() -> asio::awaitable<void> {
        while (true) {
          auto [error, socket] = co_await acceptor->async_accept(no_throw);
          if (error) co_return;
          asio::co_spawn(acceptor->get_executor(), serve_connection(std::move(socket), shared),
                         asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

ScriptedRpcNode::~ScriptedRpcNode() {
  io_.stop();
  thread_.join();
}

std::string ScriptedRpcNode::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void ScriptedRpcNode::push(ScriptedAnswer answer) {
  std::lock_guard lock(shared_->mutex);
  shared_->answers.push_back(std::move(answer));
}

void ScriptedRpcNode::push_result(const std::string& result_json, int id) {
  push(ScriptedAnswer{200,
                      R"({"jsonrpc":"2.0","result":)" + result_json + R"(,"id":)" + std::to_string(id) + "}",
                      {}, {}});
}

std::vector<RecordedRequest> ScriptedRpcNode::requests() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->requests;
}

}  // namespace tidewire::testing
