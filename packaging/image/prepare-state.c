/* The init step of the agent's pod: hands the state directory on the node (a host path, made
 * by the kubelet as root with mode 0755) to the agent's user, so the agent can store its
 * credential there without running as root itself. The image has no shell and no chown, so
 * this is a program of its own.
 *
 * Usage: prepare-state DIR
 * DIR must exist and be a directory (a symbolic link is refused: the step runs as root). It
 * becomes mode 0700, owned by the agent's user and group; a credential already in it is given
 * to them too (it may come from an agent that ran as another user). Needs CAP_CHOWN only.
 *
 * Built without a C library (system calls of its own, amd64 and arm64): a few kilobytes where
 * a static C library would add most of a megabyte to an image that is otherwise the agent and
 * its CA bundle. */
#define _GNU_SOURCE /* O_PATH, AT_EMPTY_PATH */
#include <asm/unistd.h>
#include <fcntl.h>

#ifndef AGENT_UID
#error "AGENT_UID and AGENT_GID name the image's agent user"
#endif

#define STATE_MODE 0700
#define ERRNO_ENOENT 2

static long sys(long n, long a, long b, long c, long d, long e) {
#if defined(__x86_64__)
  long ret;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                   : "rcx", "r11", "memory");
  return ret;
#elif defined(__aarch64__)
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
#else
#error "prepare-state is built for amd64 and arm64"
#endif
}

static unsigned long length(const char* s) {
  unsigned long n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

static void say(int fd, const char* s) { sys(__NR_write, fd, (long)s, (long)length(s), 0, 0); }

static const char* reason(long err) {
  switch (err) {
    case 1:
      return "operation not permitted";
    case 2:
      return "no such file or directory";
    case 13:
      return "permission denied";
    case 20:
      return "not a directory";
    case 30:
      return "read-only file system";
    case 40:
      return "too many levels of symbolic links";
    default:
      return "failed";
  }
}

static int fail(const char* what, const char* path, long ret) {
  say(2, "prepare-state: ");
  say(2, what);
  say(2, " ");
  say(2, path);
  say(2, ": ");
  say(2, reason(-ret));
  say(2, "\n");
  return 1;
}

static int prepare(int argc, char** argv) {
  if (argc != 2) {
    say(2, "usage: prepare-state DIR\n");
    return 2;
  }
  const char* dir = argv[1];
  /* Without CAP_DAC_OVERRIDE or CAP_FOWNER root may open and change only what is its own, so
   * the directory is made root's first (also one that is the agent's from an earlier run),
   * through a handle that needs no permission on it. */
  const long path_fd =
      sys(__NR_openat, AT_FDCWD, (long)dir, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, 0);
  if (path_fd < 0) return fail("open", dir, path_fd);
  long ret = sys(__NR_fchownat, path_fd, (long)"", 0, 0, AT_EMPTY_PATH);
  if (ret < 0) return fail("chown", dir, ret);
  const long fd = sys(__NR_openat, path_fd, (long)".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, 0);
  if (fd < 0) return fail("open", dir, fd);
  ret = sys(__NR_fchmod, fd, STATE_MODE, 0, 0, 0);
  if (ret < 0) return fail("chmod", dir, ret);
  ret = sys(__NR_fchownat, fd, (long)"credential", AGENT_UID, AGENT_GID, AT_SYMLINK_NOFOLLOW);
  if (ret < 0 && ret != -ERRNO_ENOENT) return fail("chown the credential in", dir, ret);
  ret = sys(__NR_fchown, fd, AGENT_UID, AGENT_GID, 0, 0);
  if (ret < 0) return fail("chown", dir, ret);
  say(1, "prepare-state: ");
  say(1, dir);
  say(1, " is the agent's, mode 0700\n");
  return 0;
}

/* The kernel starts the program with the argument count at the stack pointer and the argument
 * vector above it. */
__attribute__((used)) static void start(long* stack) {
  const int status = prepare((int)stack[0], (char**)(stack + 1));
  sys(__NR_exit_group, status, 0, 0, 0, 0);
}

#if defined(__x86_64__)
__asm__(
    ".globl _start\n_start:\n  xor %rbp, %rbp\n  mov %rsp, %rdi\n  and $-16, %rsp\n"
    "  call start\n  hlt\n");
#else
__asm__(".globl _start\n_start:\n  mov x0, sp\n  bl start\n");
#endif
