#pragma once
/// The process's open-file limit and the connection cap it allows.

#include <cstddef>

namespace tidewire {

/// Raises the limit of open files to its hard maximum, so that many clients fit.
void raise_open_file_limit();

/// Descriptors kept for the service's own work (store, broker, chain lookups, logs).
inline constexpr std::size_t reserved_descriptors = 256;

/// The connection cap when none is set: the open-file limit less the reserve (half the
/// limit when the limit is too small for the reserve).
std::size_t default_max_connections(std::size_t open_file_limit);

/// The process's current open-file limit.
std::size_t open_file_limit();

}  // namespace tidewire
