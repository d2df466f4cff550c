// Packed blocks of the resume log: items come back as packed, and a block that is cut
// short or claims more bytes than it holds is refused whole.
#include "store/resume_block.hpp"

#include <gtest/gtest.h>

namespace tidewire::resume_block {
namespace {

std::vector<ItemView> read_all(std::string_view packed, Result<std::size_t>* outcome = nullptr) {
  std::vector<ItemView> items;
  Result<std::size_t> read = for_each_item(packed, [&](const ItemView& item) { items.push_back(item); });
  if (outcome) *outcome = read;
  return items;
}

TEST(ResumeBlock, ItemsComeBackAsPacked) {
  std::string packed;
  const std::string big(100000, 'x');
  append_item(packed, {1, 1700000000000, "Req0", "event-1", "{\"a\":1}"});
  append_item(packed, {(std::uint64_t{1} << 63) + 5, -1, "", "", ""});
  append_item(packed, {7, 0, std::string_view("k\0ey", 4), "", big});
  Result<std::size_t> read = Error{"not read"};
  std::vector<ItemView> items = read_all(packed, &read);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, 3u);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].seq, 1u);
  EXPECT_EQ(items[0].at_ms, 1700000000000);
  EXPECT_EQ(items[0].key, "Req0");
  EXPECT_EQ(items[0].source, "event-1");
  EXPECT_EQ(items[0].json, "{\"a\":1}");
  EXPECT_EQ(items[1].seq, (std::uint64_t{1} << 63) + 5);
  EXPECT_EQ(items[1].at_ms, -1);
  EXPECT_EQ(items[2].key, std::string_view("k\0ey", 4));
  EXPECT_EQ(items[2].json, big);
  EXPECT_TRUE(read_all("").empty());
}

TEST(ResumeBlock, AFaultyBlockIsRefusedWhole) {
  std::string good;
  append_item(good, {1, 2, "key", "source", "{}"});
  std::string long_length = good;
  long_length[16] = '\x7f';  // the key's length, now far past the end
  struct Case {
    const char* what;
    std::string packed;
  };
  const std::vector<Case> cases{
      {"numbers only", good.substr(0, 16)},
      {"cut inside a length", good.substr(0, 18)},
      {"cut inside the json", good.substr(0, good.size() - 1)},
      {"a whole item then a cut one", good + good.substr(0, 20)},
      {"a length past the end", long_length},
      {"one stray byte", good + "x"},
  };
  for (const Case& c : cases) {
    Result<std::size_t> read = std::size_t{0};
    EXPECT_TRUE(read_all(c.packed, &read).empty()) << c.what;
    EXPECT_FALSE(read) << c.what;
  }
}

TEST(ResumeBlock, StoredBlocksAreCompressedAndABadFrameIsRefused) {
  std::string packed;
  for (std::uint64_t seq = 1; seq <= 100; ++seq) append_item(packed, {seq, 1, "User1", "", R"({"amount":"5"})"});
  const std::string stored = compress(packed);
  EXPECT_LT(stored.size(), packed.size() / 4);
  ASSERT_TRUE(decompress(stored));
  EXPECT_EQ(*decompress(stored), packed);
  EXPECT_EQ(*decompress(compress("")), "");
  const std::string huge = compress(std::string(max_packed_bytes + 1, '\0'));
  struct Case {
    const char* what;
    std::string stored;
  };
  const std::vector<Case> cases{{"not a frame", packed},
                                {"cut short", stored.substr(0, stored.size() - 4)},
                                {"a byte changed", stored.substr(0, 20) + "\x01" + stored.substr(21)},
                                {"more than the bound once decompressed", huge},
                                {"nothing", ""}};
  for (const Case& c : cases) EXPECT_FALSE(decompress(c.stored)) << c.what;
}

}  // namespace
}  // namespace tidewire::resume_block
