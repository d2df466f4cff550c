#include "handlers/broadcast_handler.hpp"

#include <chrono>
#include <tuple>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/helpers/sha256_hex.hpp"
#include "common/helpers/wall_clock.hpp"
#include "common/json/json_document.hpp"
#include "common/json/json_writer.hpp"
#include "common/json/record_reader.hpp"
#include "common/log_targets.hpp"
#include "common/logging.hpp"
#include "fleet/broadcast_publisher.hpp"
#include "fleet/broadcast_seal.hpp"
#include "metrics/service_metrics.hpp"
#include "models/camel_case_keys.hpp"
#include "store/mongodb_client.hpp"

namespace tidewire::handlers {

struct BroadcastRequest {
  std::string message;
};

}  // namespace tidewire::handlers

namespace tidewire::json {
template <>
struct RecordShape<handlers::BroadcastRequest> {
  static constexpr std::string_view name = "BroadcastRequest";
  static constexpr auto fields = std::tuple{field("message", &handlers::BroadcastRequest::message)};
};
}  // namespace tidewire::json

namespace tidewire::handlers {
namespace {

namespace bh = boost::beast::http;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

boost::asio::awaitable<bool> refuse_broadcast(http::HttpExchange& exchange, bh::status status,
                                    std::string body = {}) {
  // Decided before the body is handed over: the order in which arguments are evaluated is
  // unspecified, and g++ moves the body out before it would look at it.
  const std::string_view content_type = body.empty() ? "" : "text/plain; charset=utf-8";
  http::Response response = http::make_response(exchange.request, status, content_type, std::move(body));
  if (status == bh::status::unauthorized) response.set(bh::field::www_authenticate, "Bearer");
  metrics::ServiceMetrics::instance().broadcast_answered(static_cast<unsigned>(status));
  co_return co_await http::respond(exchange, std::move(response));
}

std::string new_source_message_id() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

/// The 200 of a broadcast: this instance's counts, and the all-events clients it reached.
boost::asio::awaitable<bool> answer_broadcast(http::HttpExchange& exchange, ClientCounts::BroadcastCounts counts,
                                              std::size_t all_events_reached) {
  boost::json::object reply;
  reply["success"] = true;
  reply["clientsCount"] = counts.all_events + counts.request_specific;
  reply["allEventsClients"] = all_events_reached;
  reply["requestClients"] = counts.request_specific;
  http::Response response =
      http::make_response(exchange.request, bh::status::ok, "application/json", json::to_json_text(reply));
  metrics::ServiceMetrics::instance().broadcast_answered(200);
  co_return co_await http::respond(exchange, std::move(response));
}

/// In a fleet: the broadcast is published to the stream, confirmed by the broker, and
/// stored and sent by every instance (this one too) when it reads it back. The reply's
/// counts are this instance's clients.
boost::asio::awaitable<bool> publish_to_fleet(http::HttpExchange& exchange, const AppState& state,
                                              boost::json::value payload) {
  std::string body = json::to_json_text(payload);
  const fleet::SealedBroadcast sealed{new_source_message_id(), current_time_ms()};
  auto headers = fleet::broadcast_headers(*state.broadcast_token, sealed, body);
  auto published =
      state.broadcast_publisher->publish(amqp::Publication{std::move(body), std::move(headers)}, sealed.id);
  const amqp::Confirmation confirmation = co_await std::move(published);
  if (confirmation != amqp::Confirmation::confirmed) {
    const char* why = confirmation == amqp::Confirmation::returned ? "the broker returned it: the event stream is missing"
                      : confirmation == amqp::Confirmation::nacked ? "the broker refused it"
                                                                   : "the broker did not confirm it within 3 s";
    logging::logger_for(log_targets::broadcast_handler)->error("Failed to publish a broadcast to the event stream: {}", why);
    co_return co_await refuse_broadcast(exchange, bh::status::service_unavailable,
                                        fmt::format("Broadcast not confirmed: {}; it may still be delivered", why));
  }
  // Answered once this instance has read it back, stored and sent it, as a lone instance
  // answers; a consumer slower than that does not hold the answer long but under a flood:
  // it is in the stream.
  // Named before awaiting: g++ 12 destroys temporaries of a co_await operand twice.
  auto read_back = state.broadcast_publisher->read_back_within(sealed.id, state.broadcast_publisher->answer_wait());
  co_await std::move(read_back);
  const ClientCounts::BroadcastCounts counts = state.client_counts->for_broadcast();
  auto answered = answer_broadcast(exchange, counts, counts.all_events);
  co_return co_await std::move(answered);
}

}  // namespace

bool bearer_token_matches(std::string_view authorization, const std::string& token) {
  authorization = trim(authorization);
  constexpr std::string_view scheme = "Bearer ";
  if (authorization.size() < scheme.size() ||
      !boost::beast::iequals(authorization.substr(0, scheme.size()), scheme)) {
    return false;
  }
  const std::string_view given = trim(authorization.substr(scheme.size()));
  // Digests of equal length, so the comparison time says nothing about the token.
  const std::string a = sha256_hex(given);
  const std::string b = sha256_hex(token);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_json_content_type(std::string_view content_type) {
  std::string_view media = trim(content_type.substr(0, content_type.find(';')));
  const auto slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = media.substr(0, slash);
  const std::string_view subtype = media.substr(slash + 1);
  if (!boost::beast::iequals(type, "application")) return false;
  return boost::beast::iequals(subtype, "json") ||
         (subtype.size() > 5 && boost::beast::iequals(subtype.substr(subtype.size() - 5), "+json"));
}

boost::asio::awaitable<bool> broadcast_handler(http::HttpExchange& exchange, const AppState& state) {
  static const auto logger = logging::logger_for(log_targets::broadcast_handler);
  const auto received = std::chrono::steady_clock::now();
  const http::Request& request = exchange.request;
  if (!state.broadcast_token) co_return co_await refuse_broadcast(exchange, bh::status::forbidden);
  if (!bearer_token_matches(request[bh::field::authorization], *state.broadcast_token)) {
    co_return co_await refuse_broadcast(exchange, bh::status::unauthorized);
  }
  if (!is_json_content_type(request[bh::field::content_type])) {
    co_return co_await refuse_broadcast(exchange, bh::status::bad_request, "Content type error");
  }
  Result<json::JsonDocument> body = json::parse_json_document(request.body());
  if (body && !body->value.is_object()) {
    body = Error{"invalid type: expected an object with a string \"message\""};
  }
  Result<BroadcastRequest> broadcast =
      body ? json::read_json_document<BroadcastRequest>(request.body(), *body)
           : Result<BroadcastRequest>(std::move(body).error());
  if (!broadcast) {
    co_return co_await refuse_broadcast(exchange, bh::status::bad_request,
                              "Json deserialize error: " + broadcast.error().message);
  }

  // A message that is itself JSON is broadcast as that JSON value.
  Result<json::JsonDocument> parsed = json::parse_json_document(broadcast->message);
  boost::json::value payload = parsed ? std::move(parsed->value) : boost::json::value(broadcast->message);

  if (state.broadcast_publisher) co_return co_await publish_to_fleet(exchange, state, std::move(payload));

  MongodbOsEventPayload document =
      MongodbOsEventPayload::create(std::move(payload), new_source_message_id());
  OsEventPayload item = all_events_item_of(document);
  // Broadcasts are renamed once more: the renaming is not idempotent ("a_bC" gives "aBC",
  // then "aBc"), and the keys broadcast clients receive are the twice-renamed ones (a
  // broadcast's live item and its catch-up replay differ in such keys).
  rename_keys_to_camel_case(item.payload);

  // Named before awaiting: g++ 12 destroys temporaries of a co_await operand twice.
  auto insert = state.mongodb_client->insert_event(document);
  const Result<void> stored = co_await std::move(insert);
  if (!stored) logger->error("Failed to persist event to MongoDB: {}", stored.error().message);
  std::size_t reached = 0;
  if (state.os_event_tx.subscriber_count() > 0) {
    reached = state.os_event_tx.send(OsEventItem::make(std::move(item), received)).value_or(0);
  }
  auto answered = answer_broadcast(exchange, state.client_counts->for_broadcast(), reached);
  co_return co_await std::move(answered);
}

}  // namespace tidewire::handlers
