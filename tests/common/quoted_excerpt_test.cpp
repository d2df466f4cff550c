#include "common/helpers/quoted_excerpt.hpp"

#include <gtest/gtest.h>

namespace tidewire {
namespace {

TEST(CutForLog, KeepsTextUpTo128BytesAndCutsLongerAtACharacter) {
  const std::string ascii_128(128, 'k');
  struct Case {
    std::string key;
    std::string shown;
  };
  const Case cases[] = {
      {"", ""},
      {"DemoRequestAccount", "DemoRequestAccount"},
      {ascii_128, ascii_128},
      {ascii_128 + "x", ascii_128 + "\u2026"},
      {std::string(10'000, 'k'), ascii_128 + "\u2026"},
      // 127 bytes, then a two-byte character that does not fit whole.
      {std::string(127, 'k') + "\u00e9" + "tail", std::string(127, 'k') + "\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_for_log(c.key), c.shown) << c.key.size();
}

}  // namespace
}  // namespace tidewire
