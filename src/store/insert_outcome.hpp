#pragma once
/// How an insert into the event store ended.

#include <string>

namespace tidewire {

enum class InsertStatus {
  stored,
  duplicate,          // a document with the same message id is stored already
  transient_failure,  // the store could not be reached or did not answer in time; retrying may work
  permanent_failure,  // the document itself was refused (or cannot become BSON)
  login_failure,      // the store refused the credentials; retrying works once they are right again
};

struct InsertOutcome {
  InsertStatus status = InsertStatus::stored;
  std::string message;  // the error text, empty when stored
};

}  // namespace tidewire
