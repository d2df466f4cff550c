/*
 * Pins what the JSON reader accepts and reports: exactly one strict value per text, errors with
 * line and column, a limit on nesting, and repeated keys that are merged in the value but listed
 * by pointer. The very large texts check that work and memory stay in proportion to the input.
 * locate_in_text goes the other way, from a pointer to the line where that value stands.
 */
#include "common/json/json_document.hpp"

#include <string>

#include <gtest/gtest.h>

#include "common/json/json_writer.hpp"

namespace tidewire::json {
namespace {

TEST(ParseJsonDocument, AcceptsOneValueWithSurroundingWhitespace) {
  auto document = parse_json_document(" \t\r\n{\"b\":1,\"a\":[true,null,\"x\"]} \n");
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_EQ(to_json_text(document->value), R"({"b":1,"a":[true,null,"x"]})");
  EXPECT_TRUE(document->repeated_keys.empty());
}

// Lines and columns count from 1. In the first case the object fills columns 1 to 7 and a space
// column 8, so the second object starts at 9. A text that ends too early is reported one past its
// last character: three spaces give column 4.
TEST(ParseJsonDocument, RejectsWhatIsNotExactlyOneValue) {
  struct Case {
    std::string text;
    std::string expected_message;
  };
  const Case cases[] = {
      {"{\"a\":1} {\"a\":2}", "trailing characters at line 1 column 9"},
      {"{\"a\":1}\n  x", "trailing characters at line 2 column 3"},
      {"", "at line 1 column 1"},
      {"   ", "at line 1 column 4"},
      {"{\"a\":1", "at line 1 column 7"},
      {"{\"a\":\"\xff\"}", "at line 1 column"},   // invalid UTF-8
      {"{\"a\":1,}", "at line 1 column"},         // trailing comma
      {"// note\n{}", "at line 1 column"},        // comments are not JSON
      {"{\"a\":\"\x01\"}", "at line 1 column"},   // raw control character
  };
  for (const Case& c : cases) {
    auto document = parse_json_document(c.text);
    ASSERT_FALSE(document) << c.text;
    EXPECT_NE(document.error().message.find(c.expected_message), std::string::npos)
        << c.text << " -> " << document.error().message;
  }
}

TEST(ParseJsonDocument, LimitsNestingDepthWithoutExhaustingTheStack) {
  auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(parse_json_document(nested(max_nesting_depth)));
  EXPECT_FALSE(parse_json_document(nested(max_nesting_depth + 1)));
  // Unclosed brackets are invalid anyway; the point is that the parser returns an error instead of
  // recursing a million levels deep.
  EXPECT_FALSE(parse_json_document(std::string(1'000'000, '[')));
  EXPECT_FALSE(parse_json_document(std::string(500'000, '{') ));
}

TEST(ParseJsonDocument, KeepsFirstPositionAndLastValueOfARepeatedKey) {
  auto document = parse_json_document(R"({"a":1,"b":2,"a":3,"n":{"x/y":[{"k":1,"k":2}],"x/y":0}})");
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_EQ(to_json_text(document->value), R"({"a":3,"b":2,"n":{"x/y":0}})");
  // Pointers are listed as the repeats are met, so the inner k comes before the second x/y. It
  // stays listed although the array that held it was replaced by 0. A slash inside a key is
  // written ~1.
  EXPECT_EQ(document->repeated_keys,
            (std::vector<std::string>{"/a", "/n/x~1y/0/k", "/n/x~1y"}));
}

TEST(ParseJsonDocument, RepeatedKeysUnderLongPathsCostNoMoreThanTheText) {
  const std::string parent(30'000, 'p');
  // A key repeated thousands of times under a long path is noted once.
  std::string repeats = "{\"" + parent + "\":{";
  // Building the 30,000-character path anew for each of the 20,000 repeats would copy about 600
  // million characters.
  for (int i = 0; i < 20'000; ++i) repeats += "\"k\":1,";
  repeats += "\"k\":2}}";
  auto document = parse_json_document(repeats);
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_EQ(document->repeated_keys, std::vector<std::string>{"/" + parent + "/k"});
  EXPECT_EQ(document->value.at(parent).at("k"), 2);
  // Thousands of objects that each repeat a key under that path: their pointers would
  // outweigh the text a thousandfold, so the text is refused.
  std::string spread = "{\"" + parent + "\":[";
  for (int i = 0; i < 5'000; ++i) spread += std::string(i ? "," : "") + "{\"k\":1,\"k\":2}";
  spread += "]}";
  auto refused = parse_json_document(spread);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("repeated keys with long paths at line 1 column "))
      << refused.error().message;
}

TEST(ParseJsonDocument, KeepsLargeTextsAndNulCharacters) {
  std::string big(10'000'000, 'z');
  auto document = parse_json_document("[\"" + big + "\",\"a\\u0000b\"]");
  ASSERT_TRUE(document);
  EXPECT_EQ(document->value.at(0).as_string().size(), big.size());
  // The length is passed because a string built from the literal alone would stop at the NUL and
  // hold just the a.
  EXPECT_EQ(std::string(document->value.at(1).as_string()), std::string("a\0b", 3));
}

TEST(LocateInText, FindsTheStartOrEndOfTheValueAtAPointer) {
  const std::string text = "{\n  \"a\": [1, {\"b\": true}],\n  \"a\": \"again\"\n}";
  struct Case {
    std::string pointer;
    ValueEdge edge;
    int occurrence;
    std::size_t line;
  };
  const Case cases[] = {
      {"/a/1/b", ValueEdge::start, 1, 2},
      {"/a", ValueEdge::start, 2, 3},
      {"", ValueEdge::end, 1, 4},
  };
  for (const Case& c : cases) {
    auto at = locate_in_text(text, c.pointer, c.edge, c.occurrence);
    ASSERT_TRUE(at) << c.pointer;
    EXPECT_EQ(at->line, c.line) << c.pointer;
  }
  EXPECT_FALSE(locate_in_text(text, "/missing", ValueEdge::start));

  // Many values under a long path: each is placed by its own token, the path is not copied.
  const std::string parent(30'000, 'p');
  std::string long_path = "{\"" + parent + "\":[";
  for (int i = 0; i < 20'000; ++i) long_path += std::string(i ? ",\n" : "") + std::to_string(i);
  long_path += "]}";
  auto last = locate_in_text(long_path, "/" + parent + "/19999", ValueEdge::start);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->line, 20'000u);
}

}  // namespace
}  // namespace tidewire::json
