#pragma once
/// The chain node's JSON-RPC client: the `getAccountInfo` call and its answer.
/// Blocking; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chain_client/account_data.hpp"
#include "chain_client/address.hpp"
#include "chain_client/http_sender.hpp"
#include "common/result.hpp"

namespace tidewire::chain {

/// A part of the account data: {"offset", "length"}.
struct DataSlice {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

/// Configuration sent with `getAccountInfo`, written in this member order; the
/// commitment is left out when it has no value.
struct RpcAccountInfoConfig {
  std::optional<UiAccountEncoding> encoding;
  std::optional<DataSlice> data_slice;
  std::optional<std::string> commitment;  // "processed", "confirmed" or "finalized"
  std::optional<std::uint64_t> min_context_slot;

  boost::json::value to_json() const;
};

/// The answer of one account read: the slot it was read at and the account, if any.
struct AccountAnswer {
  std::uint64_t slot = 0;
  std::optional<std::string> api_version;
  std::optional<Account> account;
};

/// The answer of `getAccountInfo` for `address_text` from the JSON-RPC result: the
/// errors and the answer `RpcClient::get_account_with_config` describes.
Result<AccountAnswer> read_account_answer(const boost::json::value& result, std::string_view address_text);

class RpcClient {
 public:
  explicit RpcClient(std::string url, HttpSenderSettings settings = {})
      : sender_(std::move(url), std::move(settings)) {}

  /// Reads one account. A `null` result is the error "AccountNotFound: pubkey=<address>";
  /// an account whose data or owner cannot be decoded is an answer without an account.
  Result<AccountAnswer> get_account_with_config(const Address& address,
                                                const RpcAccountInfoConfig& config);

  /// Commitment level of the client; no request of this service uses it.
  const std::string& commitment() const { return commitment_; }
  const std::string& url() const { return sender_.url(); }

 private:
  HttpSender sender_;
  std::string commitment_ = "finalized";
};

}  // namespace tidewire::chain
