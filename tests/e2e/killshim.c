/* A preloaded library that ends its process with SIGKILL at the Nth file operation that
 * changes something under the watched directories: the way a power cut or a task manager
 * ends a launcher, at an exact point. Configured through the environment:
 *
 *   KILLSHIM_WATCH  colon-separated absolute directories; only operations on paths inside
 *                   them count (a write counts by the path of its open file)
 *   KILLSHIM_SKIP   colon-separated absolute paths that never count (the log file)
 *   KILLSHIM_AT     kill before performing the Nth counted operation (1-based); unset or 0
 *                   never kills
 *   KILLSHIM_TRACE  file to which every counted operation is appended as "N op path"
 *   KILLSHIM_DENY_MKDIR  a path prefix: creating a directory whose path starts with it fails
 *                   with EROFS (a read-only install directory, for the temp fallback)
 *   KILLSHIM_NO_SLEEP  1: sleeps return at once (the pauses between the attempts of a
 *                   fetch from a server that is down: what they wait for never comes)
 *
 * The operations counted: open/openat/creat that may create or truncate, write/pwrite/
 * writev, rename/renameat/renameat2, unlink/unlinkat/rmdir/remove, mkdir/mkdirat,
 * chmod/fchmod/fchmodat, ftruncate, link/symlink. The library takes itself out of
 * LD_PRELOAD at load time, so programs the process starts run unaffected. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#define MAX_LIST 8

static char g_watch[MAX_LIST][PATH_MAX];
static int g_watch_n;
static char g_skip[MAX_LIST][PATH_MAX];
static int g_skip_n;
static char g_deny_mkdir[PATH_MAX];
static long g_kill_at;
static int g_no_sleep;
static int g_trace_fd = -1;
static long g_count;

static void split_list(const char* value, char out[MAX_LIST][PATH_MAX], int* n) {
  *n = 0;
  if (value == NULL) return;
  const char* p = value;
  while (*p != '\0' && *n < MAX_LIST) {
    const char* end = strchr(p, ':');
    size_t len = end != NULL ? (size_t)(end - p) : strlen(p);
    if (len > 0 && len < PATH_MAX) {
      memcpy(out[*n], p, len);
      out[*n][len] = '\0';
      while (len > 1 && out[*n][len - 1] == '/') out[*n][--len] = '\0';
      ++*n;
    }
    if (end == NULL) break;
    p = end + 1;
  }
}

__attribute__((constructor)) static void killshim_init(void) {
  split_list(getenv("KILLSHIM_WATCH"), g_watch, &g_watch_n);
  split_list(getenv("KILLSHIM_SKIP"), g_skip, &g_skip_n);
  const char* at = getenv("KILLSHIM_AT");
  g_kill_at = at != NULL ? strtol(at, NULL, 10) : 0;
  const char* no_sleep = getenv("KILLSHIM_NO_SLEEP");
  g_no_sleep = no_sleep != NULL && strcmp(no_sleep, "1") == 0;
  const char* deny = getenv("KILLSHIM_DENY_MKDIR");
  if (deny != NULL && strlen(deny) < PATH_MAX) strcpy(g_deny_mkdir, deny);
  const char* trace = getenv("KILLSHIM_TRACE");
  if (trace != NULL && *trace != '\0') {
    g_trace_fd =
        (int)syscall(SYS_openat, AT_FDCWD, trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  unsetenv("LD_PRELOAD");
}

/* The absolute path of `path` relative to `dirfd`, or "" when it cannot be told. */
static void absolute(int dirfd, const char* path, char* out) {
  out[0] = '\0';
  if (path == NULL) return;
  if (path[0] == '/') {
    if (strlen(path) < PATH_MAX) strcpy(out, path);
    return;
  }
  char base[PATH_MAX];
  if (dirfd == AT_FDCWD) {
    if (getcwd(base, sizeof base) == NULL) return;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, base, sizeof base - 1);
    if (n < 0) return;
    base[n] = '\0';
  }
  const int n = snprintf(out, PATH_MAX, "%s/%s", base, path);
  if (n < 0 || n >= PATH_MAX) out[0] = '\0';
}

static void path_of_fd(int fd, char* out) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, PATH_MAX - 1);
  out[n < 0 ? 0 : n] = '\0';
}

static int within(const char* path, const char* dir) {
  size_t len = strlen(dir);
  return strncmp(path, dir, len) == 0 && (path[len] == '\0' || path[len] == '/');
}

static int watched(const char* path) {
  if (path[0] == '\0') return 0;
  for (int i = 0; i < g_skip_n; ++i) {
    if (strcmp(path, g_skip[i]) == 0) return 0;
  }
  for (int i = 0; i < g_watch_n; ++i) {
    if (within(path, g_watch[i])) return 1;
  }
  return 0;
}

/* Counts one operation on `path` (already absolute); kills the process when it is the one. */
static void count(const char* op, const char* path, const char* to) {
  if (!watched(path) && (to == NULL || !watched(to))) return;
  long n = __atomic_add_fetch(&g_count, 1, __ATOMIC_SEQ_CST);
  if (g_trace_fd >= 0) {
    char line[2 * PATH_MAX + 64];
    int len =
        snprintf(line, sizeof line, "%ld %s %s%s%s\n", n, op, path, to ? " -> " : "", to ? to : "");
    if (len > (int)sizeof line - 1) len = (int)sizeof line - 1;
    if (len > 0) (void)syscall(SYS_write, g_trace_fd, line, (size_t)len);
  }
  if (g_kill_at > 0 && n == g_kill_at) {
    if (g_trace_fd >= 0) (void)syscall(SYS_write, g_trace_fd, "killed\n", (size_t)7);
    (void)syscall(SYS_kill, getpid(), SIGKILL);
  }
}

static void count_at(const char* op, int dirfd, const char* path) {
  char abs[PATH_MAX];
  absolute(dirfd, path, abs);
  count(op, abs, NULL);
}

static void count_fd(const char* op, int fd) {
  char abs[PATH_MAX];
  path_of_fd(fd, abs);
  count(op, abs, NULL);
}

static void* next_symbol(const char* name) {
  void* sym = dlsym(RTLD_NEXT, name);
  if (sym == NULL) {
    static const char msg[] = "killshim: missing symbol\n";
    (void)syscall(SYS_write, 2, msg, sizeof msg - 1);
    abort();
  }
  return sym;
}

/* dlsym returns an object pointer; copying its bytes gives the function pointer without
 * a conversion ISO C does not define. */
#define REAL(name)                                  \
  static __typeof__(&name) real_##name;             \
  if (real_##name == NULL) {                        \
    void* sym = next_symbol(#name);                 \
    memcpy(&real_##name, &sym, sizeof real_##name); \
  }

static int creates(int flags) { return (flags & (O_CREAT | O_TRUNC)) != 0; }

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
  REAL(open);
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (creates(flags)) count_at("open", AT_FDCWD, path);
  return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  REAL(open64);
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (creates(flags)) count_at("open", AT_FDCWD, path);
  return real_open64(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  REAL(openat);
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (creates(flags)) count_at("openat", dirfd, path);
  return real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  REAL(openat64);
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (creates(flags)) count_at("openat", dirfd, path);
  return real_openat64(dirfd, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  REAL(creat);
  count_at("creat", AT_FDCWD, path);
  return real_creat(path, mode);
}

ssize_t write(int fd, const void* buf, size_t n) {
  REAL(write);
  if (fd > 2) count_fd("write", fd);
  return real_write(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  REAL(pwrite);
  count_fd("pwrite", fd);
  return real_pwrite(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
  REAL(pwrite64);
  count_fd("pwrite", fd);
  return real_pwrite64(fd, buf, n, off);
}

ssize_t writev(int fd, const struct iovec* iov, int cnt) {
  REAL(writev);
  if (fd > 2) count_fd("writev", fd);
  return real_writev(fd, iov, cnt);
}

int ftruncate(int fd, off_t len) {
  REAL(ftruncate);
  count_fd("ftruncate", fd);
  return real_ftruncate(fd, len);
}

int rename(const char* from, const char* to) {
  REAL(rename);
  char a[PATH_MAX], b[PATH_MAX];
  absolute(AT_FDCWD, from, a);
  absolute(AT_FDCWD, to, b);
  count("rename", a, b);
  return real_rename(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  REAL(renameat);
  char a[PATH_MAX], b[PATH_MAX];
  absolute(fromfd, from, a);
  absolute(tofd, to, b);
  count("renameat", a, b);
  return real_renameat(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  REAL(renameat2);
  char a[PATH_MAX], b[PATH_MAX];
  absolute(fromfd, from, a);
  absolute(tofd, to, b);
  count("renameat2", a, b);
  return real_renameat2(fromfd, from, tofd, to, flags);
}

int unlink(const char* path) {
  REAL(unlink);
  count_at("unlink", AT_FDCWD, path);
  return real_unlink(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  REAL(unlinkat);
  count_at("unlinkat", dirfd, path);
  return real_unlinkat(dirfd, path, flags);
}

int rmdir(const char* path) {
  REAL(rmdir);
  count_at("rmdir", AT_FDCWD, path);
  return real_rmdir(path);
}

int remove(const char* path) {
  REAL(remove);
  count_at("remove", AT_FDCWD, path);
  return real_remove(path);
}

static int denied_mkdir(int dirfd, const char* path) {
  if (g_deny_mkdir[0] == '\0') return 0;
  char abs[PATH_MAX];
  absolute(dirfd, path, abs);
  return strncmp(abs, g_deny_mkdir, strlen(g_deny_mkdir)) == 0;
}

int mkdir(const char* path, mode_t mode) {
  REAL(mkdir);
  if (denied_mkdir(AT_FDCWD, path)) {
    errno = EROFS;
    return -1;
  }
  count_at("mkdir", AT_FDCWD, path);
  return real_mkdir(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  REAL(mkdirat);
  if (denied_mkdir(dirfd, path)) {
    errno = EROFS;
    return -1;
  }
  count_at("mkdirat", dirfd, path);
  return real_mkdirat(dirfd, path, mode);
}

int chmod(const char* path, mode_t mode) {
  REAL(chmod);
  count_at("chmod", AT_FDCWD, path);
  return real_chmod(path, mode);
}

int fchmod(int fd, mode_t mode) {
  REAL(fchmod);
  count_fd("fchmod", fd);
  return real_fchmod(fd, mode);
}

int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  REAL(fchmodat);
  count_at("fchmodat", dirfd, path);
  return real_fchmodat(dirfd, path, mode, flags);
}

int link(const char* from, const char* to) {
  REAL(link);
  count_at("link", AT_FDCWD, to);
  return real_link(from, to);
}

int symlink(const char* target, const char* path) {
  REAL(symlink);
  count_at("symlink", AT_FDCWD, path);
  return real_symlink(target, path);
}

int nanosleep(const struct timespec* req, struct timespec* rem) {
  REAL(nanosleep);
  if (g_no_sleep) return 0;
  return real_nanosleep(req, rem);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* req, struct timespec* rem) {
  REAL(clock_nanosleep);
  if (g_no_sleep) return 0;
  return real_clock_nanosleep(clock, flags, req, rem);
}
