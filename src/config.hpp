#pragma once
/// Settings of the service.

#include <string>

#include "common/result.hpp"

namespace tidewire {

/// Environment variable naming the deployment's claim marker account.
inline constexpr const char* claim_marker_address_variable = "CLAIM_MARKER_ADDRESS";

/// The claim marker address from its setting: the base58 text of a 32-byte address, or
/// the empty text when the setting is absent or empty (the marker rule then never
/// matches). Any other value is an error naming the setting.
Result<std::string> load_claim_marker_address(const char* value);

}  // namespace tidewire
