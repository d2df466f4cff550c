/*
 * Reads one account from the chain node and turns the JSON answer into an AccountAnswer. The
 * request carries the base58 address and the configuration as its two parameters, and the answer
 * is read as a context-and-value record through the shapes declared here. Reading is a separate
 * function over parsed JSON, so it needs no connection. It tells a null result, which is an error,
 * from a null value, which is an answer without an account.
 */
#include "chain_client/rpc_client.hpp"

#include <fmt/format.h>

#include "common/json/json_writer.hpp"
#include "common/json/record_reader.hpp"
#include "common/log_targets.hpp"
#include "common/logging.hpp"

namespace tidewire::chain {
namespace {

struct ResponseContext {
  std::uint64_t slot = 0;
  std::optional<std::string> api_version;
};

struct AccountResponse {
  ResponseContext context;
  std::optional<UiAccount> value;
};

}  // namespace
}  // namespace tidewire::chain

namespace tidewire::json {
template <>
struct RecordShape<chain::ResponseContext> {
  using R = chain::ResponseContext;
  static constexpr std::string_view name = "RpcResponseContext";
  static constexpr auto fields =
      std::tuple{field("slot", &R::slot), field("apiVersion", &R::api_version)};
};
template <>
struct RecordShape<chain::AccountResponse> {
  using R = chain::AccountResponse;
  static constexpr std::string_view name = "Response";
  // The order counts as well as the names: a record may come as an array, and the trace code in
  // get_account_with_config takes its index 1 for the value.
  static constexpr auto fields =
      std::tuple{field("context", &R::context), field("value", &R::value)};
};
}  // namespace tidewire::json

namespace tidewire::chain {

boost::json::value RpcAccountInfoConfig::to_json() const {
  boost::json::object out;
  // The enum's number is the index into wire_forms, so both must keep the same order.
  out["encoding"] = encoding ? boost::json::value(json::EnumShape<UiAccountEncoding>::wire_forms
                                                      [static_cast<std::size_t>(*encoding)])
                             : boost::json::value(nullptr);
  if (data_slice) {
    out["dataSlice"] = boost::json::object{{"offset", data_slice->offset}, {"length", data_slice->length}};
  } else {
    out["dataSlice"] = nullptr;
  }
  if (commitment) out["commitment"] = *commitment;
  out["minContextSlot"] =
      min_context_slot ? boost::json::value(*min_context_slot) : boost::json::value(nullptr);
  return out;
}

Result<AccountAnswer> RpcClient::get_account_with_config(const Address& address,
                                                         const RpcAccountInfoConfig& config) {
  const std::string address_text = encode_base58(address);
  boost::json::array params{boost::json::value(address_text), config.to_json()};
  Result<boost::json::value> result = sender_.send("getAccountInfo", params);
  if (!result) return std::move(result).error();
  Result<AccountAnswer> answer = read_account_answer(*result, address_text);
  if (!answer) return answer;
  auto logger = logging::logger_for(log_targets::rpc_client);
  // Asked first because the arguments are built before the call: to_json_text would write out the
  // whole account even with tracing off.
  if (logger->should_log(spdlog::level::trace)) {
    // The record may come as an object or, as the record reader also accepts, an array.
    const boost::json::value* value = nullptr;
    if (result->is_object()) {
      value = result->as_object().if_contains("value");
    } else if (result->is_array() && result->as_array().size() > 1) {
      value = &result->as_array()[1];
    }
    logger->trace("Response account {} {}", address_text, value ? json::to_json_text(*value) : "null");
  }
  return answer;
}

Result<AccountAnswer> read_account_answer(const boost::json::value& result, std::string_view address_text) {
  if (result.is_null()) return Error{fmt::format("AccountNotFound: pubkey={}", address_text)};
  Result<AccountResponse> response = json::read_json_value<AccountResponse>(result);
  if (!response) return std::move(response).error();
  AccountAnswer answer{response->context.slot, response->context.api_version, std::nullopt};
  // A null value leaves the account empty but keeps the slot: {"context":{"slot":7},"value":null}
  // gives slot 7 and no account.
  if (response->value) answer.account = decode_ui_account(*response->value);
  return answer;
}

}  // namespace tidewire::chain
