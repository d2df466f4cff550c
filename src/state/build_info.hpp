#pragma once
/// What this binary is: its version (from the project's CMakeLists.txt) and the commit it
/// was built from (12 hex digits, "-dirty" with uncommitted changes, "unknown" outside a
/// git checkout). Shown by `tidewire_build_info`, `/ready` and the status page.

#include <string_view>

namespace tidewire {

std::string_view build_version();
std::string_view build_commit();

}  // namespace tidewire
