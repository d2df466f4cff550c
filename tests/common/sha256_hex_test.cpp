#include "common/helpers/sha256_hex.hpp"

#include <gtest/gtest.h>

namespace tidewire {
namespace {

TEST(Sha256Hex, GivesTheLowercaseHexDigestOfTheBytes) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // No trimming or case folding of the identifier.
  EXPECT_NE(sha256_hex("abc "), sha256_hex("abc"));
  EXPECT_NE(sha256_hex("ABC"), sha256_hex("abc"));
}

}  // namespace
}  // namespace tidewire
