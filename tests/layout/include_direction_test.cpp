// Includes run only downwards: a folder of the service uses the folders below it, never
// one above it, and the floors are the ones the README's Layout lists.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tidewire {
namespace {

namespace fs = std::filesystem;

/// The folders from the ground floor up; each may include only those before it.
const std::vector<std::string> floors = {
    "common",     "chain_client", "src/settings", "src/models",   "src/channels", "src/metrics",
    "src/resume", "src/http",     "src/store",    "src/fleet",    "src/sse",      "src/state",
    "src/ingest", "src/handlers", "src/admin",    "src/service",  "src",
};

/// The folder of `floors` that a path inside the checkout (or an include's path) names.
std::string folder_of(const std::string& path) {
  for (auto floor = floors.rbegin(); floor != floors.rend(); ++floor) {
    if (*floor != "src" && path.starts_with(*floor + "/")) return *floor;
  }
  return path.starts_with("src/") ? "src" : "";
}

/// Where an include written as `included` lands: the folder it names at the top of the
/// checkout, or below `src/`.
std::string folder_included(const std::string& included) {
  const std::string top = folder_of(included);
  if (!top.empty() && top != "src") return top;
  return folder_of("src/" + included);
}

std::size_t floor_of(const std::string& folder) {
  return static_cast<std::size_t>(std::find(floors.begin(), floors.end(), folder) - floors.begin());
}

TEST(Layout, EveryIncludeRunsToTheSameFolderOrOneBelow) {
  const fs::path root = TIDEWIRE_SOURCE_DIR;
  std::vector<std::string> upwards;
  std::size_t files = 0;
  for (const char* top : {"common", "chain_client", "src"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const std::string extension = entry.path().extension().string();
      if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp")) continue;
      ++files;
      const std::string path = fs::relative(entry.path(), root).generic_string();
      const std::string from = folder_of(path);
      ASSERT_LT(floor_of(from), floors.size()) << path << " is in a folder the floors do not list";
      std::ifstream source(entry.path());
      for (std::string line; std::getline(source, line);) {
        if (!line.starts_with("#include \"")) continue;
        const std::string included = line.substr(10, line.find('"', 10) - 10);
        const std::string to = folder_included(included);
        if (to.empty()) {
          upwards.push_back(path + " includes \"" + included + "\", which is in no folder the floors list");
        } else if (to != from && floor_of(to) > floor_of(from)) {
          upwards.push_back(path + " (" + from + ") includes \"" + included + "\" (" + to + ", above it)");
        }
      }
    }
  }
  EXPECT_GT(files, 100u);
  EXPECT_TRUE(upwards.empty()) << [&] {
    std::string all;
    for (const std::string& one : upwards) all += one + "\n";
    return all;
  }();
}

TEST(Layout, TheFloorsAreEveryFolderOfTheService) {
  // A new folder is given its floor here (and in the README) before anything includes it.
  const fs::path root = TIDEWIRE_SOURCE_DIR;
  std::vector<std::string> folders{"common", "chain_client", "src"};
  for (const auto& entry : fs::directory_iterator(root / "src")) {
    if (entry.is_directory()) folders.push_back("src/" + entry.path().filename().string());
  }
  std::vector<std::string> listed = floors;
  std::sort(folders.begin(), folders.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(folders, listed);
}

}  // namespace
}  // namespace tidewire
