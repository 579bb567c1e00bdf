// Readers over the output of a child or of a pipeline of children.
//
// The daemon forks from many threads: everything a child needs (its argument vector above all)
// is gathered before the fork, and between fork and exec a child only calls async-signal-safe
// functions, since a lock held by another thread of the parent (malloc's) stays held forever in
// the child. Every pipe end is close-on-exec and lifted above the standard descriptors, so a
// child's dup2 onto 0, 1 or 2 never overwrites another end, and no other child inherits one.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "platform/ChildProcess.h"
#include "reader/fbuf_internal.h"

namespace {

// Keeps errno across clean-up calls.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }

 private:
  int saved_;
};

void CloseIfOpen(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

struct Command {
  const char* path;
  std::vector<char*> argv;  // NULL-terminated
};

// Reads one argument list up to its NULL pointer.
void GatherArguments(va_list* args, Command* command) {
  while (char* arg = va_arg(*args, char*)) command->argv.push_back(arg);
  command->argv.push_back(nullptr);
}

[[noreturn]] void ExecChild(const Command& command, int in, int out, int err) {
  platform::ExecInChild(command.path, command.argv.data(), in, out, err);
}

void KillAndReap(pid_t pid) {
  ErrnoKeeper keep;
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void KillAndReapGroup(pid_t group) {
  if (group <= 0) return;
  ErrnoKeeper keep;
  kill(-group, SIGKILL);
  while (waitpid(-group, nullptr, 0) > 0 || errno == EINTR) {
  }
}

bool MakeNonBlocking(int fd) {
  int status = fcntl(fd, F_GETFL);
  return status >= 0 && fcntl(fd, F_SETFL, status | O_NONBLOCK) == 0;
}

fbuf_t* OpenChild(fbuf_aux_fn_t hook, bool errorPipe, const char* path, va_list* args) {
  Command command{path, {}};
  try {
    GatherArguments(args, &command);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return nullptr;
  }
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (!platform::MakeChildPipe(out)) return nullptr;
  if (errorPipe && !platform::MakeChildPipe(err)) {
    ErrnoKeeper keep;
    CloseIfOpen(&out[0]);
    CloseIfOpen(&out[1]);
    return nullptr;
  }
  pid_t pid = fork();
  if (pid == 0) ExecChild(command, -1, out[1], err[1]);
  CloseIfOpen(&out[1]);
  CloseIfOpen(&err[1]);
  fbuf_t* fb = pid > 0 ? fbuf_fdopen(out[0], 0) : nullptr;
  if (!fb || (errorPipe && !MakeNonBlocking(err[0]))) {
    ErrnoKeeper keep;
    if (fb) {
      fb->flags |= FBUF_OWN_FD;
      fbuf_close(fb);
    } else {
      CloseIfOpen(&out[0]);
    }
    CloseIfOpen(&err[0]);
    if (pid > 0) KillAndReap(pid);
    return nullptr;
  }
  fb->flags |= FBUF_OWN_FD;
  fb->pid = pid;
  if (errorPipe) {
    fb->aux_fd = err[0];
    fb->aux_fn = hook;
  }
  return fb;
}

}  // namespace

extern "C" {

fbuf_t* fbuf_popen(const char* path, ...) {
  va_list args;
  va_start(args, path);
  fbuf_t* fb = OpenChild(nullptr, false, path, &args);
  va_end(args);
  return fb;
}

fbuf_t* fbuf_popen2(fbuf_aux_fn_t hook, const char* path, ...) {
  if (!hook) {
    errno = EINVAL;
    return nullptr;
  }
  va_list args;
  va_start(args, path);
  fbuf_t* fb = OpenChild(hook, true, path, &args);
  va_end(args);
  return fb;
}

fbuf_t* fbuf_pipe_popen(fbuf_aux_fn_t hook, ...) {
  std::vector<Command> commands;
  try {
    va_list args;
    va_start(args, hook);
    while (const char* path = va_arg(args, const char*)) {
      commands.push_back(Command{path, {}});
      GatherArguments(&args, &commands.back());
    }
    va_end(args);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return nullptr;
  }
  if (commands.empty()) {
    errno = EINVAL;
    return nullptr;
  }

  int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (input < 0) return nullptr;
  int err[2] = {-1, -1};
  if (!platform::LiftAboveStdio(&input) || (hook && !platform::MakeChildPipe(err))) {
    ErrnoKeeper keep;
    CloseIfOpen(&input);
    return nullptr;
  }

  pid_t group = 0;
  for (const Command& command : commands) {
    int out[2];
    pid_t pid = platform::MakeChildPipe(out) ? fork() : -1;
    if (pid == 0) {
      // Every member joins the first child's group; the first makes it.
      setpgid(0, group);
      ExecChild(command, input, out[1], err[1]);
    }
    if (pid < 0) {
      ErrnoKeeper keep;
      KillAndReapGroup(group);
      CloseIfOpen(&input);
      CloseIfOpen(&out[0]);
      CloseIfOpen(&out[1]);
      CloseIfOpen(&err[0]);
      CloseIfOpen(&err[1]);
      return nullptr;
    }
    if (group == 0) group = pid;
    // The parent joins the child too, so the group exists before the next child forks. It
    // fails harmlessly when the child has exec'd already, having joined by itself.
    setpgid(pid, group);
    CloseIfOpen(&input);
    CloseIfOpen(&out[1]);
    input = out[0];
  }
  CloseIfOpen(&err[1]);

  fbuf_t* fb = fbuf_fdopen(input, FBUF_OWN_FD);
  if (!fb || (hook && !MakeNonBlocking(err[0]))) {
    ErrnoKeeper keep;
    if (fb)
      fbuf_close(fb);
    else
      CloseIfOpen(&input);
    CloseIfOpen(&err[0]);
    KillAndReapGroup(group);
    return nullptr;
  }
  fb->pid = -group;
  if (hook) {
    fb->aux_fd = err[0];
    fb->aux_fn = hook;
  }
  return fb;
}

}  // extern "C"
