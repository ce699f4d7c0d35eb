#include <memory>
#include <utility>

#include "internal/db/store.h"

namespace korvane::db {

std::unique_ptr<Database> NewDatabase(DatabaseSettings settings) {
  if (settings.database_url.empty()) return Open(std::move(settings.db_path));
  return OpenPostgres(std::move(settings.database_url), settings.pool_size);
}

}  // namespace korvane::db
