#pragma once
/// CPU time and memory of processes, read from /proc.

#include <sys/types.h>

#include <vector>

namespace tidewire::bench {

/// User plus system CPU seconds used so far by all the given processes (0 for one that is gone).
double cpu_seconds_of(const std::vector<pid_t>& pids);
/// CPU seconds used so far by this process.
double own_cpu_seconds();

}  // namespace tidewire::bench
