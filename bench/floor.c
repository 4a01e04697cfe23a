/* The floor for one sample: the kernel reads the agent needs, done as bare system calls with
 * no parsing, no encoding and no sending.
 *
 *   floor INTERVAL      one sample every INTERVAL seconds until killed. It prints the
 *                       CLOCK_MONOTONIC time of its first sample ("start NS") and then takes
 *                       sample k at start + k * INTERVAL, so a watcher knows when it is idle.
 *   floor -n COUNT      COUNT samples back to back; prints the thread's processor time per
 *                       sample from /proc/thread-self/schedstat ("ns_per_sample X").
 *
 * The reads: /proc/stat (processor), /proc/meminfo (memory), sysinfo (swap totals and uptime),
 * /proc/vmstat (swap activity), statfs("/") (root file system), /proc/net/dev (interfaces),
 * /proc/loadavg (load). Each file is opened, read to the end into a fixed buffer and closed.
 * Build: cc -O2 -o floor floor.c
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

static char buf[64 * 1024];

static _Noreturn void fail(const char *what) {
  fprintf(stderr, "floor: %s: %s\n", what, strerror(errno));
  exit(1);
}

static void read_file(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path);
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
  }
  if (n < 0) fail(path);
  close(fd);
}

static void sample(void) {
  struct sysinfo si;
  struct statfs fs;
  read_file("/proc/stat");
  read_file("/proc/meminfo");
  if (sysinfo(&si) != 0) fail("sysinfo");
  read_file("/proc/vmstat");
  if (statfs("/", &fs) != 0) fail("statfs /");
  read_file("/proc/net/dev");
  read_file("/proc/loadavg");
}

/* Nanoseconds this thread has run, the first field of its schedstat. */
static unsigned long long run_ns(void) {
  char text[128];
  int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("/proc/thread-self/schedstat");
  ssize_t n = read(fd, text, sizeof text - 1);
  if (n <= 0) fail("/proc/thread-self/schedstat");
  close(fd);
  text[n] = '\0';
  return strtoull(text, NULL, 10);
}

static int back_to_back(long count) {
  sample(); /* the page cache and the kernel's paths warm */
  unsigned long long before = run_ns();
  for (long i = 0; i < count; i++) sample();
  unsigned long long after = run_ns();
  printf("ns_per_sample %.1f\n", (double)(after - before) / (double)count);
  return 0;
}

static _Noreturn void paced(long interval) {
  struct timespec next;
  if (clock_gettime(CLOCK_MONOTONIC, &next) != 0) fail("clock_gettime");
  printf("start %lld\n", (long long)next.tv_sec * 1000000000LL + next.tv_nsec);
  fflush(stdout);
  for (;;) {
    sample();
    next.tv_sec += interval;
    int rc;
    while ((rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL)) == EINTR) {
    }
    if (rc != 0) {
      errno = rc;
      fail("clock_nanosleep");
    }
  }
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "-n") == 0) {
    long count = strtol(argv[2], NULL, 10);
    if (count > 0) return back_to_back(count);
  } else if (argc == 2) {
    long interval = strtol(argv[1], NULL, 10);
    if (interval > 0) paced(interval);
  }
  fprintf(stderr, "usage: floor INTERVAL | floor -n COUNT\n");
  return 2;
}
