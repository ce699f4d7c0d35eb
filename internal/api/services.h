#pragma once

#include "internal/db/repo_store.h"
#include "internal/db/sqlite.h"
#include "internal/events/bus.h"

namespace korvane::api {

// What the handlers work with: the server's store and bus. The server owns one and lends it
// to every handler call, on any pool thread; both members are thread-safe.
struct Services {
  Services(db::Database& db, events::Bus& bus) : repos(db), bus(&bus) {}

  db::RepoStore repos;
  events::Bus* bus;
};

}  // namespace korvane::api
