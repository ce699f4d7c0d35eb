/* sqlite_select: the read limit for GET /api/repos/{id}. THREADS threads, each with its own
 * connection set up as the service sets up its connections (serialized mode, busy_timeout
 * 5000, locking_mode NORMAL, synchronous NORMAL, default journal), run the service's point
 * SELECT of a random id in 1..ROWS in autocommit, back to back, for SECONDS, and read every
 * column of the row by its storage class (integer, text, NULL), as a store would. MEMSTATUS
 * "on" keeps SQLite's memory statistics (its default), "off" turns them off before SQLite
 * starts, as the service does. With PER_TXN above 1 each thread runs that many selects
 * inside one BEGIN/COMMIT read transaction (what the service's shared read transactions do).
 *
 *   sqlite_select DBFILE ROWS THREADS SECONDS on|off [PER_TXN]
 *     prints "selects N rate R cpu_us C" (C: the process's user + system CPU per select)
 */
#include <pthread.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

static const char *db_path;
static long rows;
static double seconds;
static int per_txn = 1;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static double cpu_seconds(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

struct worker {
  pthread_t thread;
  unsigned seed;
  long selects;
  int failed;
};

static int run_sql(sqlite3 *db, sqlite3_stmt *st) {
  int rc = sqlite3_step(st);
  sqlite3_reset(st);
  (void)db;
  return rc == SQLITE_DONE ? 0 : -1;
}

static void *run(void *arg) {
  struct worker *w = arg;
  sqlite3 *db;
  if (sqlite3_open_v2(db_path, &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      NULL) != SQLITE_OK ||
      sqlite3_busy_timeout(db, 5000) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA locking_mode=NORMAL; PRAGMA synchronous=NORMAL;", NULL, NULL,
                   NULL) != SQLITE_OK) {
    fprintf(stderr, "open: %s\n", sqlite3_errmsg(db));
    w->failed = 1;
    return NULL;
  }
  sqlite3_stmt *st, *begin, *commit;
  if (sqlite3_prepare_v2(db,
                         "\n\tSELECT id, repo_url, status, user_id, type, image_tag, last_error,"
                         " created_at, updated_at\n\tFROM repos WHERE id = ?\n",
                         -1, &st, NULL) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "BEGIN", -1, &begin, NULL) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "COMMIT", -1, &commit, NULL) != SQLITE_OK) {
    fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
    w->failed = 1;
    return NULL;
  }
  const int ncol = sqlite3_column_count(st);
  double end = now() + seconds;
  long sum = 0;
  while (now() < end) {
    if (per_txn > 1 && run_sql(db, begin) != 0) {
      w->failed = 1;
      break;
    }
    for (int k = 0; k < per_txn; ++k) {
      sqlite3_bind_int64(st, 1, 1 + rand_r(&w->seed) % rows);
      if (sqlite3_step(st) != SQLITE_ROW) {
        w->failed = 1;
        break;
      }
      for (int c = 0; c < ncol; ++c) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_INTEGER:
            sum += sqlite3_column_int64(st, c);
            break;
          case SQLITE_TEXT:
            sum += sqlite3_column_bytes(st, c) + sqlite3_column_text(st, c)[0];
            break;
          default:
            break;
        }
      }
      sqlite3_reset(st);
      ++w->selects;
    }
    if (w->failed || (per_txn > 1 && run_sql(db, commit) != 0)) {
      w->failed = 1;
      break;
    }
  }
  if (sum == 42) fputc(' ', stderr); /* keeps the reads */
  sqlite3_finalize(st);
  sqlite3_finalize(begin);
  sqlite3_finalize(commit);
  sqlite3_close(db);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 6 && argc != 7) {
    fprintf(stderr, "usage: %s DBFILE ROWS THREADS SECONDS on|off [PER_TXN]\n", argv[0]);
    return 2;
  }
  db_path = argv[1];
  rows = atol(argv[2]);
  int threads = atoi(argv[3]);
  seconds = atof(argv[4]);
  if (argc == 7) per_txn = atoi(argv[6]);
  if (rows < 1 || threads < 1 || threads > 256 || per_txn < 1) return 2;
  if (strcmp(argv[5], "off") == 0 && sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK) {
    fprintf(stderr, "cannot turn the memory statistics off\n");
    return 1;
  }
  sqlite3_initialize();
  struct worker w[256];
  memset(w, 0, sizeof w);
  double cpu0 = cpu_seconds(), t0 = now();
  for (int i = 0; i < threads; ++i) {
    w[i].seed = 12345u + (unsigned)i;
    pthread_create(&w[i].thread, NULL, run, &w[i]);
  }
  long total = 0;
  int failed = 0;
  for (int i = 0; i < threads; ++i) {
    pthread_join(w[i].thread, NULL);
    total += w[i].selects;
    failed |= w[i].failed;
  }
  double elapsed = now() - t0, cpu = cpu_seconds() - cpu0;
  if (failed) return 1;
  printf("selects %ld rate %.1f cpu_us %.3f\n", total, total / elapsed,
         total ? cpu * 1e6 / total : 0.0);
  return 0;
}
