#include "ingest/zephyx_rpc_client.hpp"

#include <fmt/format.h>

#include "common/helpers/quoted_excerpt.hpp"

namespace tidewire {

Result<std::shared_ptr<ZephyxRpcClient>> ZephyxRpcClient::create(
    std::string url, chain::HttpSenderSettings settings) {
  if (!chain::http_stack_ready()) return Error{"build rpc client"};
  return std::shared_ptr<ZephyxRpcClient>(new ZephyxRpcClient(std::move(url), std::move(settings)));
}

Result<std::vector<std::uint8_t>> fetch_account_data(ZephyxRpcClient& client,
                                                     std::string_view address_text) {
  Result<chain::Address> address = chain::parse_address(address_text);
  if (!address) {
    return Error{fmt::format("Failed to get zephyx account data for: {} due to: {}",
                             quoted_excerpt(address_text), address.error().message)};
  }
  const std::string shown = chain::address_text(*address);
  chain::RpcAccountInfoConfig config;
  config.encoding = chain::UiAccountEncoding::Base64;
  config.commitment = "confirmed";
  Result<chain::AccountAnswer> answer = client.rpc().get_account_with_config(*address, config);
  if (!answer) {
    return Error{fmt::format("Failed to get zephyx account data for: {} due to: {}", shown,
                             answer.error().message)};
  }
  if (!answer->account) return Error{fmt::format("RPC responded with null for account: {}", shown)};
  return std::move(answer->account->data);
}

}  // namespace tidewire
