#pragma once
/// The service's handle on the chain node: created once at start-up, shared by reference
/// counting, used by the consumer for deposit request account lookups. Blocking calls;
/// thread-safe.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chain_client/rpc_client.hpp"
#include "common/result.hpp"

namespace tidewire {

class ZephyxRpcClient {
 public:
  /// The URL is kept unchanged; a malformed one shows up as a request error. Fails with
  /// "build rpc client" only when the HTTP or TLS stack cannot be initialised.
  static Result<std::shared_ptr<ZephyxRpcClient>> create(std::string url,
                                                         chain::HttpSenderSettings settings = {});

  chain::RpcClient& rpc() { return rpc_; }

 private:
  ZephyxRpcClient(std::string url, chain::HttpSenderSettings settings)
      : rpc_(std::move(url), std::move(settings)) {}

  chain::RpcClient rpc_;
};

/// The data bytes of the account at `address_text`, read at "confirmed" commitment in
/// base64. Every failure is an error value:
///   "Failed to get zephyx account data for: <address> due to: <client error>"
///   "RPC responded with null for account: <address>"
Result<std::vector<std::uint8_t>> fetch_account_data(ZephyxRpcClient& client,
                                                     std::string_view address_text);

}  // namespace tidewire
