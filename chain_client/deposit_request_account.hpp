#pragma once
/// The deposit request account: 504 bytes, little-endian, read by fixed offsets.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "chain_client/address.hpp"
#include "common/result.hpp"

namespace tidewire::chain {

class DepositRequestAccount {
 public:
  static constexpr std::size_t size = 504;

  explicit DepositRequestAccount(const std::array<std::uint8_t, size>& bytes) : bytes_(bytes) {}

  Address user_address() const { return address_at(8); }
  Address mint_address() const { return address_at(40); }
  /// The unsigned 256-bit amount in plain decimal ("0" for zero).
  std::string amount_decimal() const;
  std::uint32_t external_chain_id() const;
  std::uint8_t state_code() const { return bytes_[236]; }
  /// The 128 bytes of the deposit transaction hash, NUL-padded text.
  std::span<const std::uint8_t> deposit_tx_hash_bytes() const {
    return std::span<const std::uint8_t>(bytes_).subspan(240, 128);
  }
  const std::array<std::uint8_t, size>& bytes() const { return bytes_; }

 private:
  Address address_at(std::size_t offset) const;

  std::array<std::uint8_t, size> bytes_;
};

/// Exactly 504 bytes whose first byte (the account kind) is 0; otherwise the error
/// "InvalidAccountData".
Result<DepositRequestAccount> decode_deposit_request_account(std::span<const std::uint8_t> bytes);

}  // namespace tidewire::chain
