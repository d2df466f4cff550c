#pragma once
/// The cross-origin policy: any method, any request header, credentials allowed, for the
/// origins it allows: any origin (echoed, never "*") unless a list of origins was given.
/// Applies to every path, before routing. A request from an origin it does not allow gets
/// no Access-Control-* header at all, so that a browser keeps the answer from the page.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "http/http_exchange.hpp"

namespace tidewire::http {

class CorsPolicy {
 public:
  /// Any origin.
  CorsPolicy() = default;
  /// The origins listed (exact, lower case); an empty list allows any origin.
  explicit CorsPolicy(std::vector<std::string> allowed_origins) : allowed_origins_(std::move(allowed_origins)) {}

  /// Whether a request may be answered with cross-origin headers: it carries no Origin,
  /// or one this policy allows.
  bool allows(const Request& request) const;

 private:
  std::vector<std::string> allowed_origins_;
};

/// The preflight answer for an OPTIONS request that carries an Origin (without any
/// Access-Control-* header when the origin is not allowed); nothing for other requests,
/// which go on to routing.
std::optional<Response> answer_preflight(const Request& request, const CorsPolicy& policy);

/// Adds the CORS headers for `request` to a response's header fields when the policy
/// allows its origin: the Origin in Access-Control-Allow-Origin (replacing any value),
/// credentials allowed; for an origin it does not allow, removes any
/// Access-Control-Allow-Origin the fields had. Vary names Origin whenever the request has
/// one, allowed or not.
/// A request without Origin leaves the fields untouched.
void apply_cors(const Request& request, const CorsPolicy& policy, boost::beast::http::fields& response_fields);

}  // namespace tidewire::http
