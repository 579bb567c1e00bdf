/* Preloaded after pam_wrapper, so that its constructor runs before pam_wrapper's: it takes a
 * lock file shared by every process of the test run and makes pam_wrapper set up its
 * directory under it.
 *
 * pam_wrapper picks its directory /tmp/pam.X at start among 62 names shared by every process of
 * the machine, removes one whose pid file names a dead process, and goes on with a name another
 * process took in the meantime (mkdir failing is only logged). Processes starting at once can so
 * share one directory, which the first to end removes, or remove another's fresh directory as
 * the stale one it replaced: the survivor's logins then fail ("error reading PAM configuration
 * file"). Under the lock no set-up overlaps another. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

/* A process that holds the lock longer than this is taken for stuck: set up unlocked. */
#define KWMTEST_LOCK_WAIT_MS 10000

static int take_lock(void) {
  int fd = open(KWMTEST_PAM_WRAPPER_LOCK, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  const struct timespec pause = {0, 1000000};
  int waited_ms;
  if (fd < 0) return -1;
  for (waited_ms = 0; waited_ms < KWMTEST_LOCK_WAIT_MS; ++waited_ms) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    nanosleep(&pause, NULL);
  }
  close(fd);
  return -1;
}

__attribute__((constructor)) static void set_up_pam_wrapper_under_lock(void) {
  /* Looked up, not linked: a dependency on pam_wrapper would run its constructor first. */
  void (*set_up)(void) = (void (*)(void))dlsym(RTLD_DEFAULT, "pwrap_constructor");
  int fd;
  if (set_up == NULL) return;
  fd = take_lock();
  set_up(); /* pam_wrapper's own constructor then finds it done */
  if (fd >= 0) close(fd);
}
