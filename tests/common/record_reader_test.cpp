#include "common/json/record_reader.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tidewire::json {
namespace {

enum class Colour { Red, Green };

struct Sample {
  std::string text;
  std::optional<std::string> note;
  std::int64_t signed_number = 0;
  std::uint32_t small_number = 0;
  std::vector<std::uint8_t> bytes;
  bool flag = false;
  Colour colour{};
  std::optional<boost::json::value> extra;
};

}  // namespace

template <>
struct EnumShape<Colour> {
  static constexpr std::string_view name = "Colour";
  static constexpr std::array<std::string_view, 2> wire_forms{"Red", "Green"};
};

template <>
struct RecordShape<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::tuple{
      field("text", &Sample::text),          field("note", &Sample::note),
      field("signed", &Sample::signed_number), field("small", &Sample::small_number),
      field("bytes", &Sample::bytes),        field("flag", &Sample::flag),
      field("colour", &Sample::colour),      field("extra", &Sample::extra),
  };
};

namespace {

constexpr std::string_view valid =
    R"({"text":"t","signed":-5,"small":4294967295,"bytes":[0,255],"flag":true,"colour":"Green"})";

TEST(RecordReader, ReadsEveryKindOfField) {
  auto sample = read_json_text<Sample>(
      R"({"unknown":{"deep":[1]},"text":"t","note":"n","signed":-9223372036854775808,
          "small":7,"bytes":[],"flag":false,"colour":{"Red":null},"extra":{"b":1,"a":2}})");
  ASSERT_TRUE(sample) << sample.error().message;
  EXPECT_EQ(sample->text, "t");
  EXPECT_EQ(sample->note, "n");
  EXPECT_EQ(sample->signed_number, INT64_MIN);
  EXPECT_EQ(sample->small_number, 7u);
  EXPECT_TRUE(sample->bytes.empty());
  EXPECT_EQ(sample->colour, Colour::Red);
  ASSERT_TRUE(sample->extra);
  EXPECT_EQ(sample->extra->as_object().begin()->key(), "b");
}

TEST(RecordReader, TreatsNullAndAbsenceOfOptionalValuesAlike) {
  auto absent = read_json_text<Sample>(valid);
  ASSERT_TRUE(absent) << absent.error().message;
  EXPECT_FALSE(absent->note);
  EXPECT_FALSE(absent->extra);
  auto null = read_json_text<Sample>(
      R"({"text":"t","note":null,"signed":1,"small":1,"bytes":[1],"flag":true,"colour":"Red","extra":null})");
  ASSERT_TRUE(null) << null.error().message;
  EXPECT_FALSE(null->note);
  EXPECT_FALSE(null->extra);
}

TEST(RecordReader, ReadsTheArrayFormInDeclarationOrder) {
  auto sample = read_json_text<Sample>(R"(["t", null, 3, 4, [9], true, "Green", [1,2]])");
  ASSERT_TRUE(sample) << sample.error().message;
  EXPECT_EQ(sample->signed_number, 3);
  EXPECT_EQ(sample->bytes, std::vector<std::uint8_t>{9});
  EXPECT_EQ(sample->colour, Colour::Green);
  EXPECT_TRUE(sample->extra->is_array());
}

TEST(RecordReader, RefusesValuesThatBreakTheRules) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Each case replaces one part of an otherwise valid record.
  const auto with = [](std::string_view from, std::string_view to) {
    std::string text(valid);
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const Case cases[] = {
      {with(R"("text":"t",)", ""), "missing field `text` at line 1 column"},
      {with(R"("text":"t")", R"("text":null)"), "invalid type: null, expected a string"},
      {with(R"("text":"t")", R"("text":5)"), "invalid type: integer `5`, expected a string"},
      {with("-5", "1.5"), "invalid type: floating point `1.5`, expected i64"},
      {with("-5", "1e3"), "invalid type: floating point `1000.0`, expected i64"},
      {with("-5", R"("17")"), "invalid type: string \"17\", expected i64"},
      {with("-5", "9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
      {with("4294967295", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {with("4294967295", "-1"), "invalid value: integer `-1`, expected u32"},
      {with("[0,255]", "[256]"), "invalid value: integer `256`, expected u8 at line 1 column"},
      {with("[0,255]", "\"ab\""), "expected a sequence"},
      {with("true", "1"), "invalid type: integer `1`, expected a boolean"},
      {with(R"("Green")", R"("green")"), "unknown variant `green`, expected one of `Red`, `Green`"},
      {with(R"("Green")", R"({"Green":1})"), "invalid type: integer `1`, expected unit variant"},
      {with(R"("Green")", R"({"Green":null,"Red":null})"), "expected map with a single key"},
      {with(R"("Green")", "0"), "invalid type: integer `0`, expected enum Colour"},
      {with(R"("flag":true)", R"("flag":true,"flag":false)"), "duplicate field `flag` at line 1 column"},
      {R"(["t", null, 3, 4, [9], true, "Green"])", "invalid length 7, expected struct Sample with 8 elements"},
      {R"(["t", null, 3, 4, [9], true, "Green", 1, 2])", "invalid length 9"},
      {"\"text\"", "invalid type: string \"text\", expected struct Sample"},
  };
  for (const Case& c : cases) {
    auto sample = read_json_text<Sample>(c.text);
    ASSERT_FALSE(sample) << c.text;
    EXPECT_NE(sample.error().message.find(c.message), std::string::npos)
        << c.text << "\n -> " << sample.error().message;
  }
}

TEST(RecordReader, PlacesErrorsInMultiLineText) {
  auto sample = read_json_text<Sample>(
      "{\n \"text\": \"t\",\n \"signed\": 1,\n \"small\": true\n}");
  ASSERT_FALSE(sample);
  EXPECT_NE(sample.error().message.find("expected u32 at line 4 column"), std::string::npos)
      << sample.error().message;
}

TEST(RecordReader, IgnoresRepeatedUnknownKeys) {
  auto sample = read_json_text<Sample>(
      R"({"x":1,"x":2,"text":"t","signed":-5,"small":1,"bytes":[],"flag":true,"colour":"Red"})");
  EXPECT_TRUE(sample) << sample.error().message;
}

TEST(RecordReader, ReadsFromAValueAndNamesThePointerOnError) {
  auto value = boost::json::value{{"text", "t"}, {"signed", 1}, {"small", 1},
                                  {"bytes", boost::json::array{1, 300}}, {"flag", true},
                                  {"colour", "Red"}};
  auto sample = read_json_value<Sample>(value);
  ASSERT_FALSE(sample);
  EXPECT_EQ(sample.error().message, "invalid value: integer `300`, expected u8 at /bytes/1");
}

}  // namespace
}  // namespace tidewire::json

namespace tidewire::json {
namespace {

TEST(RecordReader, ShortensLongTextsInMessagesAtACharacterBoundary) {
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "é";  // two bytes each
  auto number = read_json_value<std::int64_t>(boost::json::value("x" + long_text));
  ASSERT_FALSE(number);
  const std::string& message = number.error().message;
  EXPECT_NE(message.find("x" + long_text.substr(0, 62) + "\"..."), std::string::npos) << message;
}

}  // namespace
}  // namespace tidewire::json
