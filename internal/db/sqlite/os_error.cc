/*
 * Passes the number on to base::ErrnoText with the kUnknownError wording.
 */
#include "internal/db/sqlite/os_error.h"

#include "internal/base/errno_text.h"

namespace korvane::db {

std::string OSErrorText(int errnum) {
  return base::ErrnoText(errnum, base::UnknownErrno::kUnknownError);
}

}  // namespace korvane::db
