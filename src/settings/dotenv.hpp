#pragma once
/// Reading `.env` files: KEY=VALUE assignments merged into the process environment, the
/// real environment winning over the file.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace tidewire {

struct DotenvAssignment {
  std::string key;
  std::string value;
};

/// Looks a variable up in the environment (nothing when it is not set).
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string&)>;

/// Parses dotenv text. Per line: blank lines and lines starting with "#" are skipped; an
/// optional "export " prefix; KEY (letters, digits, "_" and ".") "=" VALUE, where VALUE is
/// unquoted (ends at " #", trailing spaces dropped), 'single-quoted' (taken literally) or
/// "double-quoted" (escapes \\ \" \n \r \t \$). Outside single quotes, ${NAME} and $NAME
/// are replaced by the environment's value, else by the value given earlier in the file,
/// else by nothing; substituted text may add at most 64 KiB to the file's values in all (an
/// error past that). A UTF-8 byte-order mark at the start is skipped.
/// On a malformed line the result holds the assignments before it and the error.
std::pair<std::vector<DotenvAssignment>, std::optional<Error>> parse_dotenv(
    std::string_view text, const EnvironmentLookup& environment);

/// The first regular file named ".env" in `start` or one of its parents.
std::optional<std::filesystem::path> find_dotenv_file(const std::filesystem::path& start);

/// Merges the nearest `.env` (searched from the working directory upwards) into the
/// process environment without replacing variables that are already set. Problems end the
/// merge silently; assignments made before them stay.
void merge_dotenv_into_environment();

}  // namespace tidewire
