#include "http/cors.hpp"

#include <algorithm>

namespace tidewire::http {
namespace {

namespace bh = boost::beast::http;
constexpr std::string_view vary_value =
    "Origin, Access-Control-Request-Method, Access-Control-Request-Headers";

void add_vary(bh::fields& fields) {
  auto existing = fields.find(bh::field::vary);
  if (existing == fields.end() || existing->value().empty()) {
    fields.set(bh::field::vary, vary_value);
  } else if (existing->value().find(vary_value) == boost::beast::string_view::npos) {
    fields.set(bh::field::vary, std::string(existing->value()) + ", " + std::string(vary_value));
  }
}

}  // namespace

bool CorsPolicy::allows(const Request& request) const {
  if (allowed_origins_.empty()) return true;
  auto origin = request.find(bh::field::origin);
  if (origin == request.end()) return true;
  const std::string_view given(origin->value().data(), origin->value().size());
  return std::find(allowed_origins_.begin(), allowed_origins_.end(), given) != allowed_origins_.end();
}

std::optional<Response> answer_preflight(const Request& request, const CorsPolicy& policy) {
  if (request.method() != bh::verb::options) return std::nullopt;
  auto origin = request.find(bh::field::origin);
  if (origin == request.end()) return std::nullopt;
  Response response = make_response(request, bh::status::ok);
  if (policy.allows(request)) {
    response.set(bh::field::access_control_allow_origin, origin->value());
    response.set(bh::field::access_control_allow_credentials, "true");
    if (auto method = request.find(bh::field::access_control_request_method); method != request.end()) {
      response.set(bh::field::access_control_allow_methods, method->value());
    }
    if (auto headers = request.find(bh::field::access_control_request_headers); headers != request.end()) {
      response.set(bh::field::access_control_allow_headers, headers->value());
    }
  }
  add_vary(response);
  response.prepare_payload();
  return response;
}

void apply_cors(const Request& request, const CorsPolicy& policy, bh::fields& fields) {
  auto origin = request.find(bh::field::origin);
  if (origin == request.end()) return;
  add_vary(fields);
  if (!policy.allows(request)) {
    fields.erase(bh::field::access_control_allow_origin);
    return;
  }
  fields.set(bh::field::access_control_allow_origin, origin->value());
  fields.set(bh::field::access_control_allow_credentials, "true");
}

}  // namespace tidewire::http
