/* lines: the command-output workload and its limit.
 *
 *   lines gen LINES LEN       writes LINES lines of LEN bytes (LEN-1 'x' and a line feed) to
 *                             stdout with stdio's default buffering, as a plain program does
 *   lines raw LINES LEN PATH  the limit: starts "PATH gen LINES LEN" on a pipe, reads it with
 *                             read() into 64 KiB and splits at line feeds (a line cut across
 *                             two reads is carried over); checks each line; prints the rate
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static int gen(long lines, int len) {
  char line[4096];
  memset(line, 'x', len - 1);
  line[len - 1] = '\n';
  for (long i = 0; i < lines; i++) fwrite(line, 1, len, stdout);
  return fclose(stdout) != 0;
}

static int raw(long lines, int len, const char *self, const char *lines_arg, const char *len_arg) {
  int fd[2];
  if (pipe(fd)) return perror("pipe"), 1;
  double t0 = now();
  pid_t pid = fork();
  if (pid < 0) return perror("fork"), 1;
  if (pid == 0) {
    dup2(fd[1], 1);
    close(fd[0]);
    close(fd[1]);
    execl(self, self, "gen", lines_arg, len_arg, (char *)NULL);
    _exit(127);
  }
  close(fd[1]);
  static char buf[65536];
  long got = 0, bad = 0, partial = 0;
  ssize_t n;
  while ((n = read(fd[0], buf, sizeof buf)) > 0) {
    char *p = buf, *end = buf + n, *nl;
    while ((nl = memchr(p, '\n', end - p))) {
      long l = (nl - p) + partial;
      partial = 0;
      if (l != len - 1) bad++;
      got++;
      p = nl + 1;
    }
    partial += end - p;
  }
  int status;
  waitpid(pid, &status, 0);
  double el = now() - t0;
  printf("lines %ld bad %ld seconds %.3f rate %.0f\n", got, bad, el, got / el);
  return bad || got != lines || status != 0;
}

int main(int argc, char **argv) {
  if (argc >= 4 && !strcmp(argv[1], "gen")) return gen(atol(argv[2]), atoi(argv[3]));
  if (argc >= 5 && !strcmp(argv[1], "raw"))
    return raw(atol(argv[2]), atoi(argv[3]), argv[4], argv[2], argv[3]);
  fprintf(stderr, "usage: %s gen LINES LEN | raw LINES LEN PATH_OF_LINES\n", argv[0]);
  return 2;
}
