#include "common/shared_structs/data_envelope.hpp"

namespace tidewire {

bool carries_account_index(DataBridgeInstruction member) {
  switch (member) {
    case DataBridgeInstruction::RequestSwap:
    case DataBridgeInstruction::CompleteSwap:
    case DataBridgeInstruction::Deposit:
    case DataBridgeInstruction::UpdateDepositRequest:
    case DataBridgeInstruction::RequestWithdrawal:
    case DataBridgeInstruction::CompleteWithdrawal:
      return true;
    default:
      return false;
  }
}

std::optional<std::uint64_t> DataBridgeInstructions::resolve_pda_index(
    const std::vector<std::string>& accounts, std::string_view claim_marker_address) const {
  if (carries_account_index(member)) return index;
  if (member == DataBridgeInstruction::ClaimFailedRequest) {
    const bool marked = accounts.size() >= 2 && !claim_marker_address.empty() &&
                        accounts[1] == claim_marker_address;
    return marked ? 2 : 1;
  }
  return std::nullopt;
}

std::optional<std::string> DataBridgeInstructions::get_request_pda_str(
    const std::vector<std::string>& accounts, std::string_view claim_marker_address) const {
  std::optional<std::uint64_t> position = resolve_pda_index(accounts, claim_marker_address);
  if (!position || *position >= accounts.size()) return std::nullopt;
  return accounts[static_cast<std::size_t>(*position)];
}

}  // namespace tidewire

namespace tidewire::json {

bool ValueReader<DataBridgeInstructions>::read(const boost::json::value& v,
                                               DataBridgeInstructions& out, ReadContext& ctx) {
  constexpr auto& forms = EnumShape<DataBridgeInstruction>::wire_forms;
  std::size_t position = 0;
  const boost::json::value* content = nullptr;
  if (!read_variant(v, EnumShape<DataBridgeInstruction>::name, forms.data(), forms.size(),
                    position, content, ctx)) {
    return false;
  }
  out.member = static_cast<DataBridgeInstruction>(position);
  out.index = 0;
  if (!carries_account_index(out.member)) {
    if (content != nullptr && !content->is_null()) {
      ctx.enter(forms[position]);
      return fail_invalid_type(*content, "unit variant", ctx);
    }
    return true;
  }
  if (content == nullptr) return ctx.fail("invalid type: unit variant, expected newtype variant");
  ctx.enter(forms[position]);
  if (!ValueReader<std::uint64_t>::read(*content, out.index, ctx)) return false;
  ctx.leave();
  return true;
}

bool ValueReader<DataInstructions>::read(const boost::json::value& v, DataInstructions& out,
                                         ReadContext& ctx) {
  static constexpr std::array<std::string_view, 2> programs{"Bridge", "Minter"};
  std::size_t position = 0;
  const boost::json::value* content = nullptr;
  if (!read_variant(v, "DataInstructions", programs.data(), programs.size(), position, content,
                    ctx)) {
    return false;
  }
  if (content == nullptr) return ctx.fail("invalid type: unit variant, expected newtype variant");
  ctx.enter(programs[position]);
  bool ok;
  if (position == 0) {
    DataBridgeInstructions bridge;
    ok = ValueReader<DataBridgeInstructions>::read(*content, bridge, ctx);
    if (ok) out = bridge;
  } else {
    DataMinterInstructions minter{};
    ok = ValueReader<DataMinterInstructions>::read(*content, minter, ctx);
    if (ok) out = minter;
  }
  if (ok) ctx.leave();
  return ok;
}

}  // namespace tidewire::json
