#include "chain_client/deposit_request_account.hpp"

#include <gtest/gtest.h>

#include "common/helpers/zephyx_helper.hpp"

namespace tidewire::chain {
namespace {

std::vector<std::uint8_t> account_bytes() {
  std::vector<std::uint8_t> bytes(504, 0);
  for (std::size_t i = 8; i < 40; ++i) bytes[i] = 0x11;
  for (std::size_t i = 40; i < 72; ++i) bytes[i] = 0x22;
  bytes[72] = 0x01;                                  // amount 1
  bytes[232] = 0x05;                                 // chain id 0x00002105 = 8453
  bytes[233] = 0x21;
  bytes[236] = 2;                                    // state code
  const std::string hash = "0xab";
  std::copy(hash.begin(), hash.end(), bytes.begin() + 240);
  return bytes;
}

TEST(DepositRequestAccount, ReadsItsFieldsLittleEndian) {
  auto account = decode_deposit_request_account(account_bytes());
  ASSERT_TRUE(account);
  Address user;
  user.fill(0x11);
  Address mint;
  mint.fill(0x22);
  EXPECT_EQ(account->user_address(), user);
  EXPECT_EQ(account->mint_address(), mint);
  EXPECT_EQ(account->amount_decimal(), "1");
  EXPECT_EQ(account->external_chain_id(), 8453u);
  EXPECT_EQ(account->state_code(), 2);
  EXPECT_EQ(bytes_to_string_without_padding(account->deposit_tx_hash_bytes()).value(), "0xab");
}

TEST(DepositRequestAccount, AmountsCoverTheWhole256BitRange) {
  struct Case {
    std::vector<std::pair<std::size_t, std::uint8_t>> bytes;  // offset in the amount, value
    std::string decimal;
  };
  std::vector<std::pair<std::size_t, std::uint8_t>> all_ff;
  for (std::size_t i = 0; i < 32; ++i) all_ff.emplace_back(i, 0xff);
  const Case cases[] = {
      {{}, "0"},
      {{{0, 1}}, "1"},
      {{{1, 1}}, "256"},
      {{{31, 0x80}}, "57896044618658097711785492504343953926634992332820282019728792003956564819968"},
      {all_ff, "115792089237316195423570985008687907853269984665640564039457584007913129639935"},
  };
  for (const Case& c : cases) {
    auto bytes = account_bytes();
    std::fill(bytes.begin() + 72, bytes.begin() + 104, 0);
    for (auto [offset, value] : c.bytes) bytes[72 + offset] = value;
    auto account = decode_deposit_request_account(bytes);
    ASSERT_TRUE(account);
    EXPECT_EQ(account->amount_decimal(), c.decimal);
  }
  EXPECT_EQ(cases[4].decimal.size(), 78u);
}

TEST(DepositRequestAccount, RefusesOtherLengthsAndKinds) {
  auto shorter = account_bytes();
  shorter.pop_back();
  auto longer = account_bytes();
  longer.push_back(0);
  auto other_kind = account_bytes();
  other_kind[0] = 1;
  for (const auto& bytes : {shorter, longer, other_kind, std::vector<std::uint8_t>{}}) {
    auto account = decode_deposit_request_account(bytes);
    ASSERT_FALSE(account);
    EXPECT_EQ(account.error().message, "InvalidAccountData");
  }
}

TEST(BytesToStringWithoutPadding, DropsEveryNulAndRefusesInvalidUtf8) {
  struct Case {
    std::string bytes;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {std::string("abcd") + std::string(124, '\0'), "abcd"},
      {std::string("a\0b\0c\0\0d", 8), "abcd"},
      {std::string(128, '\0'), ""},
      {"  spaced  ", "  spaced  "},
      {"h\xc3\xa9", "h\xc3\xa9"},
      {"\xff\xfe", std::nullopt},
      {"\xc3", std::nullopt},            // cut in the middle of a character
      {"\xed\xa0\x80", std::nullopt},    // a surrogate
      {"\xc0\xaf", std::nullopt},        // overlong
  };
  for (const Case& c : cases) {
    auto text = bytes_to_string_without_padding(
        std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()));
    if (c.text) {
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, *c.text);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().message, "Invalid String");
    }
  }
}

}  // namespace
}  // namespace tidewire::chain
