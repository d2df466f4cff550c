// Request targets: routing with path parameters and the catch-up query.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/query_string.hpp"
#include "http/router.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto method = data[0] % 2 == 0 ? boost::beast::http::verb::get : boost::beast::http::verb::post;
  if (auto match = tidewire::http::match_route(method, target)) {
    (void)tidewire::http::single_query_value(match->query, "catchup-period");
  }
  (void)tidewire::http::single_query_value(target, "catchup-period");
  return 0;
}
