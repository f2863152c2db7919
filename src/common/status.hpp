// The record in which a failure travels back to the front end: only main prints it and exits.
// It is the public Status itself, so no layer converts it.
#pragma once

#include <string>

#include "tilepress/tilepress.h"

namespace tilepress::detail {

using ::tilepress::ErrorCode;
using ::tilepress::Status;

inline Status status_ok() { return Status{}; }

// A failure of `code` whose message is the code's format with its %s (if any) replaced by `path`.
Status status_error(ErrorCode code, const std::string& path = std::string());

// A failure with the system's report for `path`: "<path>: <error text>\n".
Status status_system_error(const std::string& path, int error);

inline Status allocation_failure() { return status_error(ErrorCode::out_of_memory); }

}  // namespace tilepress::detail
