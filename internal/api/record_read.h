#pragma once

// The reply of an id route whose record could not be read.

#include "internal/api/router.h"
#include "internal/api/services.h"
#include "internal/model/error.h"

namespace korvane::api {

// The record's read failed with `error`: 404 with its text when no row has the id. On
// PostgreSQL every other failure (the server unreachable, a failed statement) is 500 with its
// text, so that a client never takes an outage for a deleted record; on SQLite every read
// failure answers 404, as it always has.
[[nodiscard]] inline Reply RecordReadFailed(const Services& services, const model::Error& error) {
  const bool missing = error.NotFound() || services.repos.FailedGetMeansMissing();
  return PlainError(error.message, missing ? 404 : 500);
}

}  // namespace korvane::api
