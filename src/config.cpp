/*
 * Turns the raw claim marker setting into address text by parsing it and writing it out again, so
 * callers get the form `address_text` gives and not the text as typed.
 */
#include "config.hpp"

#include <fmt/format.h>

#include "chain_client/address.hpp"
#include "common/helpers/quoted_excerpt.hpp"

namespace tidewire {

Result<std::string> load_claim_marker_address(const char* value) {
  if (value == nullptr || *value == '\0') return std::string();
  Result<chain::Address> address = chain::parse_address(value);
  if (!address) {
    return Error{fmt::format("{} must be the base58 text of a 32-byte address, got {}: {}",
                             claim_marker_address_variable, quoted_excerpt(value),
                             address.error().message)};
  }
  return chain::address_text(*address);
}

}  // namespace tidewire
