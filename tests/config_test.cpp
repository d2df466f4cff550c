#include "config.hpp"

#include <gtest/gtest.h>

namespace tidewire {
namespace {

TEST(ClaimMarkerAddress, IsOptionalButMustBeAnAddressWhenGiven) {
  EXPECT_EQ(load_claim_marker_address(nullptr).value(), "");
  EXPECT_EQ(load_claim_marker_address("").value(), "");
  EXPECT_EQ(load_claim_marker_address("11111111111111111111111111111112").value(),
            "11111111111111111111111111111112");
  for (const char* bad : {"abc", "0000", "11111111111111111111111111111112 "}) {
    auto marker = load_claim_marker_address(bad);
    ASSERT_FALSE(marker) << bad;
    EXPECT_NE(marker.error().message.find("CLAIM_MARKER_ADDRESS"), std::string::npos);
  }
}

}  // namespace
}  // namespace tidewire
