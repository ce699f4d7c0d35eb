/* pg_insert: the write limit for registrations on PostgreSQL. One libpq connection runs the
 * service's INSERT into its repos table (prepared once, autocommit, RETURNING id as the
 * store does) back to back for SECONDS, on the database the conninfo names (the service's
 * own, so the same table on the same server).
 *
 *   pg_insert CONNINFO SECONDS    prints "inserts N rate R"
 */
#include <libpq-fe.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s CONNINFO SECONDS\n", argv[0]);
    return 2;
  }
  PGconn *conn = PQconnectdb(argv[1]);
  if (PQstatus(conn) != CONNECTION_OK) {
    fprintf(stderr, "connect: %s", PQerrorMessage(conn));
    return 1;
  }
  PGresult *res = PQprepare(conn, "ins",
                            "INSERT INTO repos (repo_url, status, user_id, type, image_tag,"
                            " last_error, created_at, updated_at)"
                            " VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING id",
                            8, NULL);
  if (PQresultStatus(res) != PGRES_COMMAND_OK) {
    fprintf(stderr, "prepare: %s", PQerrorMessage(conn));
    return 1;
  }
  PQclear(res);
  const char *ts = "2024-03-05 13:07:09.123456789+00:00";
  const char *values[8] = {"https://example.invalid/bench/app.git",
                           "need_to_deploy",
                           "bench",
                           "nodejs",
                           NULL,
                           NULL,
                           ts,
                           ts};
  double start = now(), end = start + atof(argv[2]), t = start;
  long n = 0;
  while (t < end) {
    res = PQexecPrepared(conn, "ins", 8, values, NULL, NULL, 0);
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
      fprintf(stderr, "insert: %s", PQerrorMessage(conn));
      return 1;
    }
    PQclear(res);
    ++n;
    t = now();
  }
  printf("inserts %ld rate %.1f\n", n, n / (t - start));
  PQfinish(conn);
  return 0;
}
