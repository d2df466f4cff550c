#include "service/open_files.hpp"

#include <algorithm>

#include <sys/resource.h>

namespace tidewire {

void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::size_t default_max_connections(std::size_t open_file_limit) {
  if (open_file_limit > 2 * reserved_descriptors) return open_file_limit - reserved_descriptors;
  return std::max<std::size_t>(open_file_limit / 2, 1);
}

std::size_t open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024 * 1024;
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace tidewire
