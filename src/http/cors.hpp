#pragma once
/// The cross-origin policy: any origin (echoed, never "*"), any method, any request
/// header, credentials allowed. Applies to every path, before routing.

#include <optional>

#include <boost/beast/http/fields.hpp>

#include "http/http_exchange.hpp"

namespace tidewire::http {

/// The preflight answer for an OPTIONS request that carries an Origin; nothing for other
/// requests, which go on to routing.
std::optional<Response> answer_preflight(const Request& request);

/// Adds the CORS headers for `request` to a response's header fields: the request's Origin
/// in Access-Control-Allow-Origin (replacing any value), credentials allowed, and Vary.
/// A request without Origin leaves the fields untouched.
void apply_cors(const Request& request, boost::beast::http::fields& response_fields);

}  // namespace tidewire::http
