/* sqlite_insert: the write limit for registrations. One connection with the service's
 * settings (serialized mode, busy_timeout 5000, locking_mode NORMAL, synchronous NORMAL,
 * default journal) runs the service's INSERT into its repos table in autocommit, back to
 * back, for SECONDS. The file is created fresh (with the service's migration) in the given
 * directory, so it sits on the same disk as the service's database.
 *
 *   sqlite_insert DBFILE MIGRATION.sql SECONDS    prints "inserts N rate R"
 */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static char *slurp(const char *path) {
  FILE *f = fopen(path, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  rewind(f);
  char *s = malloc(n + 1);
  if (s && fread(s, 1, n, f) != (size_t)n) n = 0;
  if (s) s[n] = 0;
  fclose(f);
  return s;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s DBFILE MIGRATION.sql SECONDS\n", argv[0]);
    return 2;
  }
  char journal[4096];
  snprintf(journal, sizeof journal, "%s-journal", argv[1]);
  unlink(argv[1]);
  unlink(journal);
  sqlite3 *db;
  if (sqlite3_open_v2(argv[1], &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      NULL) != SQLITE_OK) {
    fprintf(stderr, "open: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  sqlite3_busy_timeout(db, 5000);
  char *schema = slurp(argv[2]);
  if (!schema ||
      sqlite3_exec(db, "PRAGMA locking_mode=NORMAL; PRAGMA synchronous=NORMAL;", NULL, NULL,
                   NULL) != SQLITE_OK ||
      sqlite3_exec(db, schema, NULL, NULL, NULL) != SQLITE_OK) {
    fprintf(stderr, "set-up: %s\n", schema ? sqlite3_errmsg(db) : "cannot read migration");
    return 1;
  }
  sqlite3_stmt *st;
  if (sqlite3_prepare_v2(
          db,
          "INSERT INTO repos (repo_url, status, user_id, type, image_tag, last_error,"
          " created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          -1, &st, NULL) != SQLITE_OK) {
    fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  const char *ts = "2024-03-05 13:07:09.123456789+00:00";
  double start = now(), end = start + atof(argv[3]), t = start;
  long n = 0;
  while (t < end) {
    sqlite3_bind_text(st, 1, "https://example.invalid/bench/app.git", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, "need_to_deploy", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, "bench", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, "nodejs", -1, SQLITE_STATIC);
    sqlite3_bind_null(st, 5);
    sqlite3_bind_null(st, 6);
    sqlite3_bind_text(st, 7, ts, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 8, ts, -1, SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) {
      fprintf(stderr, "insert: %s\n", sqlite3_errmsg(db));
      return 1;
    }
    sqlite3_reset(st);
    n++;
    t = now();
  }
  printf("inserts %ld rate %.1f\n", n, n / (t - start));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return 0;
}
