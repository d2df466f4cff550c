#pragma once
/// What a failed store call means for the event in hand: whether another try may succeed.
/// The same rules serve an error of the whole call and an error the server reports for one
/// document of a bulk write, so that an election or a shutdown loses no event either way.

#include <cstdint>

#include "store/insert_outcome.hpp"

namespace tidewire {

/// The status of a server error code: transient for the codes of an unreachable, stepping
/// down or shutting down server and of time-outs; login_failure for a refused login;
/// permanent for anything else (a document the server refuses stays refused).
InsertStatus status_of_server_code(std::int64_t code);

/// The status of a driver error of `domain` and `code` (libmongoc's `bson_error_t`), when
/// the server's reply carries the RetryableWriteError label or not.
InsertStatus status_of_driver_error(std::uint32_t domain, std::uint32_t code, bool retryable_label);

}  // namespace tidewire
