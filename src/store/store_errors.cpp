/*
 * Sorts store failures into transient, login or permanent with two stateless switches. A driver
 * error is sorted by its domain first; only server, command, query and collection errors without
 * the retryable label go on to the table of server codes.
 */
#include "store/store_errors.hpp"

#include <mongoc/mongoc.h>

namespace tidewire {

InsertStatus status_of_server_code(std::int64_t code) {
  switch (code) {
    case 6:      // HostUnreachable
    case 7:      // HostNotFound
    case 89:     // NetworkTimeout
    case 91:     // ShutdownInProgress
    case 189:    // PrimarySteppedDown
    case 262:    // ExceededTimeLimit
    case 9001:   // SocketException
    case 10107:  // NotWritablePrimary
    case 11600:  // InterruptedAtShutdown
    case 11602:  // InterruptedDueToReplStateChange
    case 13435:  // NotPrimaryNoSecondaryOk
    case 13436:  // NotPrimaryOrSecondary
      return InsertStatus::transient_failure;
    case 18:  // AuthenticationFailed
      return InsertStatus::login_failure;
    default:
      return InsertStatus::permanent_failure;
  }
}

InsertStatus status_of_driver_error(std::uint32_t domain, std::uint32_t code, bool retryable_label) {
  switch (domain) {
    // For these domains the code is not looked at: any of their errors is transient.
    case MONGOC_ERROR_STREAM:
    case MONGOC_ERROR_SERVER_SELECTION:
    case MONGOC_ERROR_PROTOCOL:
    case MONGOC_ERROR_WRITE_CONCERN:
      return InsertStatus::transient_failure;
    case MONGOC_ERROR_CLIENT:
      if (code == MONGOC_ERROR_CLIENT_AUTHENTICATE) return InsertStatus::login_failure;
      // A message that is too big stays so on another try.
      return code == MONGOC_ERROR_CLIENT_TOO_BIG ? InsertStatus::permanent_failure : InsertStatus::transient_failure;
    case MONGOC_ERROR_SERVER:
    case MONGOC_ERROR_COMMAND:
    case MONGOC_ERROR_QUERY:
    case MONGOC_ERROR_COLLECTION:
      // The label outranks the code: 11000, absent from the table, is transient with it and
      // permanent without.
      if (retryable_label) return InsertStatus::transient_failure;
      return status_of_server_code(code);
    default:
      return InsertStatus::permanent_failure;
  }
}

}  // namespace tidewire
