#include "settings/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace tidewire {
namespace {

using Assignments = std::vector<std::pair<std::string, std::string>>;

Assignments assignments_of(std::string_view text, std::map<std::string, std::string> env = {},
                           bool expect_error = false) {
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  auto [parsed, error] = parse_dotenv(text, lookup);
  EXPECT_EQ(error.has_value(), expect_error) << text << (error ? " -> " + error->message : "");
  Assignments out;
  for (auto& a : parsed) out.emplace_back(a.key, a.value);
  return out;
}

TEST(ParseDotenv, ReadsTheUsualForms) {
  struct Case {
    std::string text;
    Assignments expected;
  };
  const Case cases[] = {
      {"PORT=8080\n", {{"PORT", "8080"}}},
      {"\xEF\xBB\xBFPORT=1\r\nB=2", {{"PORT", "1"}, {"B", "2"}}},
      {"# comment\n\n   \nA=1 # trailing comment\n", {{"A", "1"}}},
      {"A = spaced value  \n", {{"A", "spaced value"}}},
      {"A=a#b\n", {{"A", "a#b"}}},
      {"A='lit ${X} $Y \\n # x'\n", {{"A", "lit ${X} $Y \\n # x"}}},
      {"A=\"q \\\"x\\\" \\n\\t ${X} # y\" # c\n", {{"A", "q \"x\" \n\t from-env # y"}}},
      {"export A=1\n", {{"A", "1"}}},
      {"A=\nB=''\nC=\"\"\n", {{"A", ""}, {"B", ""}, {"C", ""}}},
      {"A=x\nB=${A}/y\nC=$A$A\n", {{"A", "x"}, {"B", "x/y"}, {"C", "xx"}}},
      {"X=file\nB=${X}\n", {{"X", "file"}, {"B", "from-env"}}},
      {"B=${MISSING}-${}-$-\\$A\n", {{"B", "-${}-$-$A"}}},
      {"mongodb.url=mongodb://h/?a=b&c=d\n", {{"mongodb.url", "mongodb://h/?a=b&c=d"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(assignments_of(c.text, {{"X", "from-env"}}), c.expected) << c.text;
  }
}

TEST(ParseDotenv, StopsAtTheFirstMalformedLineKeepingWhatCameBefore) {
  for (std::string_view bad : {"NOEQUALS", "=value", "A B=1", "A='open", "A=\"open", "A='x' y",
                               "A=\"\\q\"", "A=it's"}) {
    std::string text = "FIRST=1\n" + std::string(bad) + "\nLAST=2\n";
    EXPECT_EQ(assignments_of(text, {}, true), (Assignments{{"FIRST", "1"}})) << bad;
  }
}

TEST(ParseDotenv, SubstitutionsThatDoubleAValueLineAfterLineStopAtALimit) {
  // Forty lines of "A=$A$A" would make a value of 2^40 bytes.
  std::string text = "A=xxxxxxxxxxxxxxxx\n";
  for (int i = 0; i < 40; ++i) text += "A=$A$A\n";
  auto [assignments, error] = parse_dotenv(text, [](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(error);
  EXPECT_NE(error->message.find("substitutions make the values longer than 65536 bytes"), std::string::npos)
      << error->message;
  // Substituted text counts over the whole file: after 11 doublings 16 * (2^12 - 2) bytes,
  // the 12th (line 13) would pass 64 KiB.
  EXPECT_EQ(error->message.substr(0, 8), "line 13:");
  ASSERT_FALSE(assignments.empty());
  EXPECT_EQ(assignments.back().value.size(), std::size_t{16} << 11);
}

class DotenvMergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("dotenv_" + std::to_string(getpid()));
    std::filesystem::create_directories(root_ / "a" / "b");
    previous_ = std::filesystem::current_path();
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(root_);
    for (const char* name : {"TW_DOTENV_A", "TW_DOTENV_B", "TW_DOTENV_C"}) unsetenv(name);
  }
  std::filesystem::path root_, previous_;
};

TEST_F(DotenvMergeTest, FindsTheFileUpwardsAndLetsTheEnvironmentWin) {
  std::ofstream(root_ / "a" / ".env") << "TW_DOTENV_A=from-file\nTW_DOTENV_B=from-file\n"
                                         "TW_DOTENV_C=${TW_DOTENV_B}\nbroken line\nTW_DOTENV_D=never\n";
  setenv("TW_DOTENV_B", "from-env", 1);
  std::filesystem::current_path(root_ / "a" / "b");
  EXPECT_EQ(find_dotenv_file(std::filesystem::current_path()), root_ / "a" / ".env");
  merge_dotenv_into_environment();
  EXPECT_STREQ(std::getenv("TW_DOTENV_A"), "from-file");
  EXPECT_STREQ(std::getenv("TW_DOTENV_B"), "from-env");
  EXPECT_STREQ(std::getenv("TW_DOTENV_C"), "from-env");
  EXPECT_EQ(std::getenv("TW_DOTENV_D"), nullptr);
}

TEST_F(DotenvMergeTest, ADirectoryNamedDotenvIsNotAFile) {
  std::filesystem::create_directories(root_ / "a" / "b" / ".env");
  std::ofstream(root_ / ".env") << "TW_DOTENV_A=outer\n";
  std::filesystem::current_path(root_ / "a" / "b");
  EXPECT_EQ(find_dotenv_file(std::filesystem::current_path()), root_ / ".env");
}

}  // namespace
}  // namespace tidewire
