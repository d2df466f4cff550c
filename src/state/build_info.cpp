#include "state/build_info.hpp"

#ifndef TIDEWIRE_VERSION
#define TIDEWIRE_VERSION "unknown"
#endif

namespace tidewire {

std::string_view build_version() { return TIDEWIRE_VERSION; }

}  // namespace tidewire
