#pragma once
// Checkpoint event bodies as the platform's publishers send them, one per publishing
// source, for tests that feed the consumer or the broker.

#include <string>

namespace tidewire::testing {

/// An intent-engine event ("Swap Requested") of `request_account`, with span id `span`.
std::string intent_event(const std::string& request_account, const std::string& span);
/// A deposit-indexer event ("Deposit sighted") of transaction `tx_hash` for `user`.
std::string deposit_event(const std::string& tx_hash, const std::string& user);
/// A program-indexer event whose instructions are the JSON `instruction` and whose
/// second account is `request_account`.
std::string program_event(const std::string& instruction, const std::string& request_account);

}  // namespace tidewire::testing
