#include "resume/resume_id.hpp"

#include <gtest/gtest.h>

namespace tidewire::resume {
namespace {


const ResumeIds ids("abc123", "the instance's secret");

TEST(ResumeIds, AnIdNamesItsPlaceInItsOwnStreamOnly) {
  const StreamPlace place{41, 1'765'000'000'123};
  const std::string id = ids.id_of(StreamKind::deposit, "UserAddress1", place);
  ASSERT_TRUE(ids.place_of(id, StreamKind::deposit, "UserAddress1"));
  EXPECT_EQ(ids.place_of(id, StreamKind::deposit, "UserAddress1")->seq, 41u);
  EXPECT_EQ(ids.place_of(id, StreamKind::deposit, "UserAddress1")->at_ms, place.at_ms);
  // Another key, another kind, another instance: not theirs.
  EXPECT_FALSE(ids.place_of(id, StreamKind::deposit, "UserAddress2"));
  EXPECT_FALSE(ids.place_of(id, StreamKind::request, "UserAddress1"));
  EXPECT_FALSE(ResumeIds("abc123", "another secret").place_of(id, StreamKind::deposit, "UserAddress1"));
  EXPECT_FALSE(ResumeIds("xyz789", "the instance's secret").place_of(id, StreamKind::deposit, "UserAddress1"));
}

TEST(ResumeIds, TheMacIsHmacSha256OfTheHeadAndKeyUnderTheSecret) {
  // Made by another HMAC implementation (Python's hmac), for a secret shorter and one
  // longer than the hash's block: ids made by earlier versions stay valid.
  const StreamPlace place{5, 1'700'000'000'000};
  EXPECT_EQ(ResumeIds("abc123", std::string(32, 's')).id_of(StreamKind::deposit, "User1", place),
            "abc123-d5-loyw3v28-df64adce5dea");
  EXPECT_EQ(ResumeIds("abc123", std::string(100, 'k')).id_of(StreamKind::deposit, "User1", place),
            "abc123-d5-loyw3v28-2de140d1947c");
}

TEST(ResumeIds, IdsAreShortAndSafeInAQueryAndNeverEmpty) {
  for (const StreamPlace place : {StreamPlace{0, 0}, StreamPlace{1, 1'765'000'000'000},
                                  StreamPlace{UINT64_MAX, INT64_MAX}}) {
    for (StreamKind kind : {StreamKind::all_events, StreamKind::request, StreamKind::deposit}) {
      const std::string id = ids.id_of(kind, "k", place);
      EXPECT_FALSE(id.empty());
      EXPECT_LE(id.size(), max_id_bytes) << id;
      for (char c : id) {
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~')
            << id;
      }
      EXPECT_EQ(ids.place_of(id, kind, "k")->seq, place.seq) << id;
    }
  }
}

TEST(ResumeIds, AnythingButAnIdOfOursIsRefused) {
  const std::string id = ids.id_of(StreamKind::all_events, "", StreamPlace{1295, 1'765'000'000'000});
  std::string last_digit_changed = id;
  last_digit_changed.back() = last_digit_changed.back() == '0' ? '1' : '0';
  std::string seq_changed = id;
  seq_changed[8] = seq_changed[8] == 'z' ? 'y' : 'z';
  for (const std::string& forged :
       {std::string(), std::string("?"), std::string("0"), id + "0", id.substr(1), last_digit_changed, seq_changed,
        std::string("abc123-e0-0-000000000000"), std::string(70, 'a'), std::string("abc123-e00-1-") + id.substr(id.size() - 12),
        std::string("ABC123") + id.substr(6), id + "\n", std::string("abc123-e-1-") + id.substr(id.size() - 12)}) {
    EXPECT_FALSE(ids.place_of(forged, StreamKind::all_events, "")) << forged;
  }
}

TEST(ResumeIds, NewInstancesGetTagsAndSecretsOfTheirOwn) {
  const std::string tag = new_instance_tag();
  EXPECT_EQ(tag.size(), 6u);
  EXPECT_NE(tag, new_instance_tag());
  EXPECT_NE(new_instance_secret(), new_instance_secret());
  for (char c : tag) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) && !std::isupper(c)) << tag;
}

}  // namespace
}  // namespace tidewire::resume
