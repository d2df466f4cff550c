// What a chain node may answer, from its bytes on: the JSON-RPC envelope, the
// {context, value} answer, the account object with its data in every encoding, and the
// bytes of a deposit request account with their text renderings.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "chain_client/account_data.hpp"
#include "chain_client/deposit_request_account.hpp"
#include "chain_client/http_sender.hpp"
#include "chain_client/rpc_client.hpp"
#include "common/helpers/zephyx_helper.hpp"
#include "common/json/record_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The whole read, as the service does it with a node's answer body.
  if (auto result = tidewire::chain::read_rpc_answer_body(text)) {
    if (auto answer = tidewire::chain::read_account_answer(*result, "fuzz"); answer && answer->account) {
      if (auto decoded = tidewire::chain::decode_deposit_request_account(answer->account->data)) {
        (void)decoded->amount_decimal();
      }
    }
  }
  auto account = tidewire::json::read_json_text<tidewire::chain::UiAccount>(text);
  if (account) (void)tidewire::chain::decode_ui_account(*account);

  std::span<const std::uint8_t> bytes(data, size);
  (void)tidewire::bytes_to_string_without_padding(bytes);
  (void)tidewire::chain::decode_base58(text.substr(0, 128));
  (void)tidewire::chain::parse_address(text);
  if (auto decoded = tidewire::chain::decode_deposit_request_account(bytes)) {
    (void)decoded->amount_decimal();
    (void)tidewire::chain::address_text(decoded->user_address());
    (void)tidewire::bytes_to_string_without_padding(decoded->deposit_tx_hash_bytes());
  }
  return 0;
}
