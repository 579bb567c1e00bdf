#include "platform/ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "platform/Deadline.h"

namespace {

constexpr int kExecFailed = 127;

void CloseIfOpen(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Closes every descriptor from 3 on. Async-signal-safe.
void CloseAboveStdio() {
  if (close_range(3, ~0U, 0) == 0) return;
  // A kernel without close_range: each possible descriptor in turn.
  rlimit limit;
  int end = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 1048576
                ? static_cast<int>(limit.rlim_cur)
                : 1048576;
  for (int fd = 3; fd < end; ++fd) close(fd);
}

}  // namespace

struct child_s {
  std::string path;
  std::vector<std::string> args;  // after argument 0
  bool returnPipes = false;
  bool ownGroup = false;
  // 0 before the fork and once reaped. Written by the record's thread under Running().lock;
  // read by it freely and by child_end_all under that lock.
  pid_t pid = 0;
  int writeFd = -1;    // the child's standard input
  int readFd = -1;     // the child's standard output
  timespec deadline = {0, 0};  // of the exchange with the child; zero: none
};

namespace {

// The records whose child was started and not yet reaped.
struct RunningChildren {
  std::mutex lock;            // guards the two below; a fork and a reaping happen under it
  std::set<child_s*> records;
  bool ended = false;         // child_end_all ran: no child is started any more
};

RunningChildren& Running() {
  static RunningChildren* running = new RunningChildren();  // never destroyed: used at exit
  return *running;
}

int Signal(child_s* child, int sig) {
  return kill(child->ownGroup ? -child->pid : child->pid, sig) == 0 ? 0 : -1;
}

}  // namespace

namespace platform {

bool LiftAboveStdio(int* fd) {
  if (*fd > 2) return true;
  int lifted = fcntl(*fd, F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return false;
  close(*fd);
  *fd = lifted;
  return true;
}

bool MarkCloseOnExec(int fd) {
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && ((flags & FD_CLOEXEC) || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0);
}

bool MakeChildPipe(int ends[2]) {
  if (pipe2(ends, O_CLOEXEC) != 0) {
    ends[0] = ends[1] = -1;
    return false;
  }
  if (LiftAboveStdio(&ends[0]) && LiftAboveStdio(&ends[1])) return true;
  int saved = errno;
  CloseIfOpen(&ends[0]);
  CloseIfOpen(&ends[1]);
  errno = saved;
  return false;
}

void ExecInChild(const char* path, char* const* argv, int in, int out, int err) {
  const int sources[3] = {in, out, err};
  for (int target = 0; target < 3; ++target) {
    if (sources[target] >= 0) {
      if (dup2(sources[target], target) < 0) _exit(kExecFailed);
      continue;
    }
    int fdFlags = fcntl(target, F_GETFD);
    if (fdFlags >= 0 && (fdFlags & FD_CLOEXEC)) fcntl(target, F_SETFD, fdFlags & ~FD_CLOEXEC);
  }
  CloseAboveStdio();
  // An ignored SIGPIPE and a blocked mask would survive exec.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execv(path, argv);
  _exit(kExecFailed);
}

}  // namespace platform

extern "C" {

child_s* child_create(const char* path) {
  if (!path) return nullptr;
  try {
    return new child_s{path, {}};
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int child_set_return_pipes(child_s* child, int on) {
  if (!child || child->pid != 0) return -1;
  child->returnPipes = on != 0;
  return 0;
}

int child_arg_add(child_s* child, const char* arg) {
  if (!child || !arg) return -1;
  try {
    child->args.emplace_back(arg);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

int child_fork(child_s* child, int sameGroup, int stderrToOutput, int keepStderr, int reserved) {
  (void)reserved;
  if (!child || child->pid != 0) return -1;
  const bool newGroup = sameGroup == 0;
  std::vector<char*> argv;
  try {
    argv.push_back(const_cast<char*>(child->path.c_str()));
    for (std::string& arg : child->args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int devNull = -1;
  bool ready = true;
  if (child->returnPipes) ready = platform::MakeChildPipe(in) && platform::MakeChildPipe(out);
  if (ready && !stderrToOutput && !keepStderr) {
    devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ready = devNull >= 0 && platform::LiftAboveStdio(&devNull);
  }
  RunningChildren& running = Running();
  pid_t pid = -1;
  {
    // Forked under the lock, so that child_end_all finds every child once it is started.
    std::lock_guard<std::mutex> hold(running.lock);
    if (running.ended) errno = ECANCELED;
    if (ready && !running.ended) pid = fork();
    if (pid == 0) {
      if (newGroup) setpgid(0, 0);
      int err = stderrToOutput ? out[1] : devNull;
      if (stderrToOutput && !child->returnPipes) err = 1;
      platform::ExecInChild(argv[0], argv.data(), in[0], out[1], err);
    }
    if (pid > 0) {
      // Both sides set the group, so that it exists before either goes on.
      if (newGroup) setpgid(pid, pid);
      child->pid = pid;
      child->ownGroup = newGroup;
      running.records.insert(child);
    }
  }
  CloseIfOpen(&in[0]);
  CloseIfOpen(&out[1]);
  CloseIfOpen(&devNull);
  if (pid < 0) {
    CloseIfOpen(&in[1]);
    CloseIfOpen(&out[0]);
    return -1;
  }
  child->writeFd = in[1];
  child->readFd = out[0];
  return pid;
}

int child_set_deadline(child_s* child, const struct timespec* deadline) {
  if (!child) return -1;
  child->deadline = deadline ? *deadline : timespec{0, 0};
  return 0;
}

int child_deadline_ms(child_s* child) {
  return child ? platform::MillisecondsUntil(child->deadline) : -1;
}

int child_get_write_pipe(child_s* child) { return child ? child->writeFd : -1; }
int child_get_read_pipe(child_s* child) { return child ? child->readFd : -1; }

int child_take_read_pipe(child_s* child) {
  if (!child) return -1;
  int fd = child->readFd;
  child->readFd = -1;
  return fd;
}

int child_close_write_pipe(child_s* child) {
  if (!child || child->writeFd < 0) return -1;
  CloseIfOpen(&child->writeFd);
  return 0;
}

pid_t child_pid(child_s* child) { return child ? child->pid : 0; }

int child_kill(child_s* child, int sig) {
  if (!child || child->pid <= 0) return -1;
  return Signal(child, sig);
}

int child_wait(child_s* child, int* status, int nohang) {
  if (!child || child->pid <= 0) return -1;
  RunningChildren& running = Running();
  for (;;) {
    if (!nohang) {
      // Waits without the lock, leaving the child unreaped (its id stays taken); the reaping
      // below then finds it ended.
      siginfo_t info;
      while (waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) < 0 &&
             errno == EINTR) {
      }
    }
    std::lock_guard<std::mutex> hold(running.lock);
    int st = 0;
    pid_t done;
    do {
      done = waitpid(child->pid, &st, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == 0) {
      if (nohang) return 0;
      continue;
    }
    // Reaped, or no child of ours by that id any more: either way the record is done with it.
    running.records.erase(child);
    child->pid = 0;
    if (done < 0) return -1;
    if (status) *status = st;
    return 1;
  }
}

int child_end_all(void) {
  RunningChildren& running = Running();
  std::lock_guard<std::mutex> hold(running.lock);
  running.ended = true;
  int signalled = 0;
  for (child_s* child : running.records) {
    if (Signal(child, SIGKILL) == 0) ++signalled;
  }
  return signalled;
}

int child_running_count(void) {
  RunningChildren& running = Running();
  std::lock_guard<std::mutex> hold(running.lock);
  return static_cast<int>(running.records.size());
}

void child_destroy(child_s* child) {
  if (!child) return;
  CloseIfOpen(&child->writeFd);
  CloseIfOpen(&child->readFd);
  if (child->pid > 0 && child_wait(child, nullptr, 1) == 0) {
    child_kill(child, SIGKILL);
    child_wait(child, nullptr, 0);
  }
  delete child;
}

}  // extern "C"
