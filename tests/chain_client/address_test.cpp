#include "chain_client/address.hpp"

#include <gtest/gtest.h>

#include "chain_client/base64.hpp"

namespace tidewire::chain {
namespace {

TEST(Base58, EncodesAndParsesAddresses) {
  Address zeros{};
  EXPECT_EQ(address_text(zeros), std::string(32, '1'));
  Address ones;
  ones.fill(0xff);
  EXPECT_EQ(address_text(ones), "JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG");
  Address system_program{};
  system_program[31] = 1;
  EXPECT_EQ(address_text(system_program), "11111111111111111111111111111112");
  for (const Address& a : {zeros, ones, system_program}) {
    auto parsed = parse_address(address_text(a));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, a);
  }
}

TEST(Base58, RefusesWhatIsNotAnAddress) {
  const std::string too_long(45, '2');
  for (const std::string& text : {too_long, std::string("0OIl"), std::string("abc"),
                                  std::string(""), std::string(33, '1'),
                                  std::string("JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG ")}) {
    EXPECT_FALSE(parse_address(text)) << text;
  }
}

TEST(Base58, KeepsLeadingZeroBytesOfAnyData) {
  const std::vector<std::uint8_t> bytes{0, 0, 1, 2, 255};
  const std::string text = encode_base58(bytes);
  EXPECT_TRUE(text.starts_with("11"));
  EXPECT_EQ(decode_base58(text), bytes);
  EXPECT_EQ(encode_base58(std::vector<std::uint8_t>{}), "");
}

TEST(Base64, DecodesStrictly) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  using V = std::vector<std::uint8_t>;
  const Case cases[] = {
      {"", V{}},
      {"AA==", V{0}},
      {"AAE=", V{0, 1}},
      {"/+8A", V{0xff, 0xef, 0}},
      {"AA=", std::nullopt},
      {"AA", std::nullopt},
      {"AB==", std::nullopt},  // non-zero bits after the last byte
      {"A===", std::nullopt},
      {"AA==AA==", std::nullopt},
      {"-_8A", std::nullopt},  // URL-safe alphabet
  };
  for (const Case& c : cases) EXPECT_EQ(decode_base64(c.text), c.bytes) << c.text;
  EXPECT_EQ(decode_base64(encode_base64(V{1, 2, 3, 4})), (V{1, 2, 3, 4}));
}

}  // namespace
}  // namespace tidewire::chain
