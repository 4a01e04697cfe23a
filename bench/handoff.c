// What a thread hand-off costs on this machine, next to a plain wake-up: one thread sleeps
// 250 ms, then (with argument 1) wakes a second through a mutex and a condition variable, which
// rings an eventfd the first waits for in epoll_wait, as the agent's loop and its source worker
// do each sample; with argument 0 the thread only wakes. Prints the run time of all threads
// (schedstat) per round. Build: cc -O2 -pthread -o handoff bench/handoff.c; run it under
// `taskset -c N` to see the cost with both threads on one CPU.
#define _GNU_SOURCE
#include <dirent.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

enum { kRounds = 40, kSleepUs = 250000 };

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static int pending;
static int bell;

static void* Worker(void* unused) {
  (void)unused;
  for (;;) {
    pthread_mutex_lock(&mu);
    while (!pending) pthread_cond_wait(&cv, &mu);
    pending = 0;
    pthread_mutex_unlock(&mu);
    const unsigned long long one = 1;
    if (write(bell, &one, sizeof one) != sizeof one) abort();
  }
  return NULL;
}

// Nanoseconds on a CPU of all the process's threads.
static unsigned long long RunTime(void) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == NULL) abort();
  unsigned long long sum = 0;
  const struct dirent* e;
  while ((e = readdir(dir)) != NULL) {
    if (e->d_name[0] == '.') continue;
    char path[300];
    snprintf(path, sizeof path, "/proc/self/task/%s/schedstat", e->d_name);
    FILE* f = fopen(path, "r");
    unsigned long long ns = 0;
    if (f == NULL || fscanf(f, "%llu", &ns) != 1) abort();
    fclose(f);
    sum += ns;
  }
  closedir(dir);
  return sum;
}

int main(int argc, char** argv) {
  const int two = argc > 1 && atoi(argv[1]) != 0;
  bell = eventfd(0, EFD_NONBLOCK);
  const int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN | EPOLLET};
  if (bell < 0 || ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, bell, &ev) != 0) abort();
  pthread_t t;
  if (two && pthread_create(&t, NULL, Worker, NULL) != 0) abort();
  usleep(100000);
  const unsigned long long before = RunTime();
  for (int i = 0; i < kRounds; i++) {
    usleep(kSleepUs);
    if (!two) continue;
    pthread_mutex_lock(&mu);
    pending = 1;
    pthread_mutex_unlock(&mu);
    pthread_cond_signal(&cv);
    struct epoll_event out[4];
    unsigned long long count;
    if (epoll_wait(ep, out, 4, -1) != 1 || read(bell, &count, sizeof count) != sizeof count) {
      abort();
    }
  }
  const unsigned long long after = RunTime();
  printf("%s: %.1f us per round\n", two ? "wake-up and two hand-offs" : "wake-up alone",
         (double)(after - before) / 1e3 / kRounds);
  return 0;
}
