/*
 * Decodes a fixed-layout account: decode_deposit_request_account checks and copies the bytes, and
 * the methods read numbers and addresses from that copy when asked.
 */
#include "chain_client/deposit_request_account.hpp"

#include <algorithm>

#include <boost/multiprecision/cpp_int.hpp>

namespace tidewire::chain {

std::string DepositRequestAccount::amount_decimal() const {
  boost::multiprecision::uint256_t amount = 0;
  // Walks from byte 103 down to 72: if bytes 72 and 73 are 1 and 2 and the rest 0, the amount is 2
  // * 256 + 1 = 513.
  for (std::size_t i = 0; i < 32; ++i) {
    amount <<= 8;
    amount |= bytes_[72 + 31 - i];  // little-endian: the last byte is the most significant
  }
  return amount.str();
}

std::uint32_t DepositRequestAccount::external_chain_id() const {
  std::uint32_t id = 0;
  for (std::size_t i = 0; i < 4; ++i) id |= static_cast<std::uint32_t>(bytes_[232 + i]) << (8 * i);
  return id;
}

// There is no range check: offset + 32 has to stay within size.
Address DepositRequestAccount::address_at(std::size_t offset) const {
  Address address{};
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), address.size(), address.begin());
  return address;
}

Result<DepositRequestAccount> decode_deposit_request_account(std::span<const std::uint8_t> bytes) {
  // The size is tested first, so bytes[0] is not read from an empty span.
  if (bytes.size() != DepositRequestAccount::size || bytes[0] != 0) {
    return Error{"InvalidAccountData"};
  }
  std::array<std::uint8_t, DepositRequestAccount::size> copy{};
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  return DepositRequestAccount(copy);
}

}  // namespace tidewire::chain
