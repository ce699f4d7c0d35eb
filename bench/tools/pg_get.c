/* pg_get: the read limit for GET /api/repos/{id} on PostgreSQL. THREADS threads, each with its
 * own libpq connection, run the store's point SELECT (prepared once per connection, the id a
 * bound parameter, every column read) for random ids in 1..ROWS, back to back for SECONDS.
 *
 *   pg_get CONNINFO SECONDS [THREADS=4] [ROWS=10000]    prints "selects N rate R"
 *
 * probe: one connection runs the same SELECT for one id at RATE per second for SECONDS and
 * prints the latency percentiles, the database's share of the service's probe latency.
 *
 *   pg_get probe CONNINFO RATE SECONDS ID    prints "requests N p50_ms A p99_ms B max_ms C"
 */
#include <libpq-fe.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char *conninfo;
static double seconds;
static long rows;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

struct worker {
  unsigned seed;
  long count;
  size_t bytes;
  int failed;
};

static void *run(void *arg) {
  struct worker *w = arg;
  PGconn *conn = PQconnectdb(conninfo);
  if (PQstatus(conn) != CONNECTION_OK) {
    fprintf(stderr, "connect: %s", PQerrorMessage(conn));
    w->failed = 1;
    return NULL;
  }
  PGresult *res = PQprepare(conn, "get",
                            "SELECT id, repo_url, status, user_id, type, image_tag, last_error,"
                            " created_at, updated_at FROM repos WHERE id = $1",
                            0, NULL);
  if (PQresultStatus(res) != PGRES_COMMAND_OK) {
    fprintf(stderr, "prepare: %s", PQerrorMessage(conn));
    w->failed = 1;
    return NULL;
  }
  PQclear(res);
  char id[24];
  const char *values[1] = {id};
  double end = now() + seconds;
  while (now() < end) {
    snprintf(id, sizeof id, "%ld", 1 + (long)(rand_r(&w->seed) % (unsigned)rows));
    res = PQexecPrepared(conn, "get", 1, values, NULL, NULL, 0);
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
      fprintf(stderr, "select: %s", PQerrorMessage(conn));
      w->failed = 1;
      break;
    }
    for (int r = 0; r < PQntuples(res); ++r) {
      for (int c = 0; c < PQnfields(res); ++c) w->bytes += (size_t)PQgetlength(res, r, c);
    }
    PQclear(res);
    ++w->count;
  }
  PQfinish(conn);
  return NULL;
}

static int cmp(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

static int probe(const char *info, double rate, double secs, const char *id) {
  PGconn *conn = PQconnectdb(info);
  if (PQstatus(conn) != CONNECTION_OK) {
    fprintf(stderr, "connect: %s", PQerrorMessage(conn));
    return 1;
  }
  PGresult *res = PQprepare(conn, "get",
                            "SELECT id, repo_url, status, user_id, type, image_tag, last_error,"
                            " created_at, updated_at FROM repos WHERE id = $1",
                            0, NULL);
  if (PQresultStatus(res) != PGRES_COMMAND_OK) {
    fprintf(stderr, "prepare: %s", PQerrorMessage(conn));
    return 1;
  }
  PQclear(res);
  long n = (long)(rate * secs);
  if (n < 1) return 2;
  double *lat = calloc((size_t)n, sizeof *lat);
  const char *values[1] = {id};
  double start = now();
  for (long i = 0; i < n; ++i) {
    double due = start + i / rate;
    while (now() < due) {
      struct timespec d = {0, 100000};
      nanosleep(&d, NULL);
    }
    double t0 = now();
    res = PQexecPrepared(conn, "get", 1, values, NULL, NULL, 0);
    if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) != 1) {
      fprintf(stderr, "select: %s", PQerrorMessage(conn));
      return 1;
    }
    PQclear(res);
    lat[i] = (now() - t0) * 1e3;
  }
  qsort(lat, (size_t)n, sizeof *lat, cmp);
  printf("requests %ld p50_ms %.3f p99_ms %.3f max_ms %.3f\n", n, lat[n / 2],
         lat[(long)(n * 0.99) < n ? (long)(n * 0.99) : n - 1], lat[n - 1]);
  free(lat);
  PQfinish(conn);
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 6 && strcmp(argv[1], "probe") == 0) {
    return probe(argv[2], atof(argv[3]), atof(argv[4]), argv[5]);
  }
  if (argc < 3 || argc > 5) {
    fprintf(stderr, "usage: %s CONNINFO SECONDS [THREADS] [ROWS]\n", argv[0]);
    return 2;
  }
  conninfo = argv[1];
  seconds = atof(argv[2]);
  int threads = argc > 3 ? atoi(argv[3]) : 4;
  rows = argc > 4 ? atol(argv[4]) : 10000;
  if (threads < 1 || threads > 256 || rows < 1) return 2;
  pthread_t tid[256];
  struct worker w[256];
  memset(w, 0, sizeof w);
  double start = now();
  for (int i = 0; i < threads; ++i) {
    w[i].seed = (unsigned)(i * 7919 + 17);
    pthread_create(&tid[i], NULL, run, &w[i]);
  }
  long total = 0;
  int failed = 0;
  for (int i = 0; i < threads; ++i) {
    pthread_join(tid[i], NULL);
    total += w[i].count;
    failed |= w[i].failed;
  }
  double took = now() - start;
  printf("selects %ld rate %.1f\n", total, total / took);
  return failed;
}
