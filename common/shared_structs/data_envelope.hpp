#pragma once
/// The attributes of program-tracker events: an executed on-chain instruction with its
/// account list, and the rule that finds the request account among those accounts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json/record_reader.hpp"

namespace tidewire {

/// The bridge program's instructions; six of them carry the position of the request
/// account in the instruction's account list.
enum class DataBridgeInstruction {
  RequestSwap,
  CompleteSwap,
  ClaimFailedRequest,
  Deposit,
  UpdateDepositRequest,
  RequestWithdrawal,
  CompleteWithdrawal,
  UpdateChainConfig,
  UpdateChainStatus,
  ResetChainConfig,
};

/// Whether the member carries an account position ({"Deposit": 2}).
bool carries_account_index(DataBridgeInstruction member);

struct DataBridgeInstructions {
  DataBridgeInstruction member{};
  /// The carried position, for members that carry one.
  std::uint64_t index = 0;

  /// Position of the request account in `accounts`: the carried index unchanged; for
  /// ClaimFailedRequest 2 when the second account is `claim_marker_address` (base58 text,
  /// byte for byte; empty when the deployment has none), 1 otherwise; none for the
  /// members without a request account.
  std::optional<std::uint64_t> resolve_pda_index(const std::vector<std::string>& accounts,
                                                 std::string_view claim_marker_address) const;

  /// The request account's address, when its position lies inside `accounts`.
  std::optional<std::string> get_request_pda_str(const std::vector<std::string>& accounts,
                                                 std::string_view claim_marker_address) const;
};

enum class DataMinterInstructions {
  AddChainMetadata,
  InitMint,
  Mint,
  UpdateWhitelistedDepositMint,
  WhitelistDepositMint,
  CreateUnifiedMintMap,
  AccountBurnedAmount,
};

/// {"Bridge": ...} or {"Minter": ...}
using DataInstructions = std::variant<DataBridgeInstructions, DataMinterInstructions>;

struct DataEnvelope {
  std::vector<std::string> accounts;
  std::string zephyx_tx_id;
  DataInstructions instructions;
  std::string program_id;
  std::vector<std::uint8_t> ix_data;
};

}  // namespace tidewire

namespace tidewire::json {

template <>
struct EnumShape<DataBridgeInstruction> {
  static constexpr std::string_view name = "DataBridgeInstructions";
  static constexpr std::array<std::string_view, 10> wire_forms{
      "RequestSwap",       "CompleteSwap",       "ClaimFailedRequest", "Deposit",
      "UpdateDepositRequest", "RequestWithdrawal", "CompleteWithdrawal", "UpdateChainConfig",
      "UpdateChainStatus", "ResetChainConfig"};
};

template <>
struct EnumShape<DataMinterInstructions> {
  static constexpr std::string_view name = "DataMinterInstructions";
  static constexpr std::array<std::string_view, 7> wire_forms{
      "AddChainMetadata",     "InitMint",             "Mint",
      "UpdateWhitelistedDepositMint", "WhitelistDepositMint", "CreateUnifiedMintMap",
      "AccountBurnedAmount"};
};

template <>
struct ValueReader<DataBridgeInstructions> {
  static bool read(const boost::json::value& v, DataBridgeInstructions& out, ReadContext& ctx);
};

template <>
struct ValueReader<DataInstructions> {
  static bool read(const boost::json::value& v, DataInstructions& out, ReadContext& ctx);
};

template <>
struct RecordShape<DataEnvelope> {
  using R = DataEnvelope;
  static constexpr std::string_view name = "DataEnvelope";
  static constexpr auto fields = std::tuple{
      field("accounts", &R::accounts),       field("zephyx_tx_id", &R::zephyx_tx_id),
      field("instructions", &R::instructions), field("program_id", &R::program_id),
      field("ix_data", &R::ix_data)};
};

}  // namespace tidewire::json
