#pragma once
/// Every log target the service writes under, in one place. A target is part of the
/// service's interface, not a mirror of where the logging code lives: operators select
/// lines by target prefix (`TIDEWIRE_LOG=tidewire::handlers=debug`), log pipelines and
/// alerts match on it, and a renamed target silently hides lines from all of them. So the
/// strings below stay byte-identical when code moves; each says why it reads as it does.

#include <string_view>

namespace tidewire::log_targets {

/// Start-up, the endpoint lines, signals and the stop: the service's own life.
inline constexpr std::string_view server = "tidewire::server";

// Ingestion.
/// Every line of the consumer (parse failures, duplicates, store retries, the stream's
/// end), whether the supervision or the handling of one delivery writes it.
inline constexpr std::string_view amqp_consumer = "tidewire::processors::amqp_consumer";
/// Chain node calls: the answers at trace level.
inline constexpr std::string_view rpc_client = "tidewire::chain_client::rpc_client";
/// Chain node transport: rate-limit waits and retries.
inline constexpr std::string_view http_sender = "tidewire::chain_client::http_sender";

// The store.
/// Connecting, index creation and the store's failures.
inline constexpr std::string_view mongodb_client = "tidewire::clients::mongodb_client";
/// The `/events` catch-up queries shared between clients, and their refusals.
inline constexpr std::string_view catchup_queries = "tidewire::clients::catchup_queries";
/// Prefix of the MongoDB driver's own records, followed by the driver's log domain.
inline constexpr std::string_view mongo_driver_prefix = "mongoc::";

// Delivery.
/// Connect and disconnect lines of `/events` clients, written by the catch-up stream and
/// by the client counts when a stream closes.
inline constexpr std::string_view catchup_events_stream = "tidewire::models::catchup_events_stream";
/// Disconnect lines of `/request/{addr}` clients.
inline constexpr std::string_view request_subscription_stream = "tidewire::models::request_subscription_stream";
/// Disconnect lines of `/users/{addr}` clients.
inline constexpr std::string_view deposit_subscription_stream = "tidewire::models::deposit_subscription_stream";

// HTTP.
/// Connections refused at the cap, accept failures, request errors.
inline constexpr std::string_view http_server = "tidewire::http::http_server";
/// The one record of `POST /broadcast`.
inline constexpr std::string_view broadcast_handler = "tidewire::handlers::broadcast_handler";
/// Connect lines of `/events` clients and their catch-up failures.
inline constexpr std::string_view events_catchup_handler = "tidewire::handlers::events_catchup_handler";
/// Connect lines of `/request/{addr}` clients. Plural "requests" is the name operators
/// filter on, kept although the handler is `request_handler`.
inline constexpr std::string_view request_handler = "tidewire::handlers::requests_handler";
/// Connect lines of `/users/{addr}` clients.
inline constexpr std::string_view deposit_events_handler = "tidewire::handlers::deposit_events_handler";

// Operations.
/// The readiness pinger's store pings.
inline constexpr std::string_view readiness = "tidewire::admin::readiness";

}  // namespace tidewire::log_targets
