// Stand-in for the system's child-process helpers: a record for one program run as a child,
// optionally with its standard input and output on pipes to the caller.
//
//   child_s* c = child_create(path);       // the program and argument 0
//   child_set_return_pipes(c, 1);          // stdin and stdout on pipes
//   child_arg_add(c, "-s");
//   if (child_fork(c, 0, 0, 1, 0) < 0) ...
//   write(child_get_write_pipe(c), ...); read(child_get_read_pipe(c), ...);
//   child_kill(c, SIGKILL); child_wait(c, &status); child_destroy(c);
//
// The argument vector is built before the fork and the child calls only async-signal-safe
// functions before exec (the caller may have many threads); a program that cannot be executed
// ends its child with status 127. The child inherits no descriptor but its standard ones. Pipe
// ends are close-on-exec in the parent. A record is used by one thread at a time; only
// child_end_all reaches the records of other threads.
#pragma once

#include <stddef.h>
#include <sys/types.h>
#include <time.h>


extern "C" {

typedef struct child_s child_s;

// A record for the program at `path` (copied), or NULL when memory runs out.
child_s* child_create(const char* path);
// Non-zero: the child's standard input and output become pipes to the caller. 0 on success.
int child_set_return_pipes(child_s* child, int on);
// Appends one argument (copied). 0, or -1 when memory runs out.
int child_arg_add(child_s* child, const char* arg);
// Starts the child. The four options: `sameGroup` keeps it in the caller's process group;
// without it the child leads a group of its own, and child_kill signals that whole group (what
// the child leaves behind in it included). `stderrToOutput` sends its standard error to the
// output pipe; `keepStderr` lets it inherit the caller's standard error (otherwise, and
// without `stderrToOutput`, it goes to /dev/null); `reserved` is accepted and ignored.
// The child's id, or a negative value on failure (nothing is left running then); after
// child_end_all every start fails (errno ECANCELED).
int child_fork(child_s* child, int sameGroup, int stderrToOutput, int keepStderr, int reserved);
// The end of the exchange with the child: a CLOCK_MONOTONIC time after which the caller's waits
// on its pipes give up (NULL or a zero time: none, the default). 0, or -1 without a record.
int child_set_deadline(child_s* child, const struct timespec* deadline);
// The milliseconds left until that deadline, as poll takes them: -1 without one, 0 once it
// has passed.
int child_deadline_ms(child_s* child);
// The write end of the child's standard input, the read end of its output; -1 when none.
int child_get_write_pipe(child_s* child);
int child_get_read_pipe(child_s* child);
// Hands the read end over to the caller, who closes it from then on; -1 when none.
int child_take_read_pipe(child_s* child);
// Closes the write end (the child sees the end of its input). 0, or -1 when there is none.
int child_close_write_pipe(child_s* child);
// The running child's id, 0 before the fork or once it was reaped.
pid_t child_pid(child_s* child);
// Sends `sig`. 0, or -1 when no child runs (or kill failed).
int child_kill(child_s* child, int sig);
// Waits for the child to end (`nohang`: only when it has ended already) and reaps it.
// 1 with the wait status in *status (when given), 0 when it still runs (nohang), -1 when there
// is no child to wait for. The reaping is done under the lock child_end_all takes, so that
// no signal of its goes to a reused id.
int child_wait(child_s* child, int* status, int nohang);
// At the caller's stop: sends SIGKILL to every child started and not yet reaped (to its group
// when it leads one), and makes every later child_fork fail. The children stay to be reaped
// by their records' threads. The number of children signalled.
int child_end_all(void);
// The children started and not yet reaped, of all records.
int child_running_count(void);
// Closes the pipes still held and frees the record; a child never reaped is killed (SIGKILL)
// and reaped first, so no record leaves a zombie behind.
void child_destroy(child_s* child);

}  // extern "C"

namespace platform {

// A close-on-exec pipe whose both ends are above descriptor 2, so that a child's dup2 onto its
// standard descriptors never overwrites another end. false (errno kept) on failure.
bool MakeChildPipe(int ends[2]);

// Moves a descriptor above 2 (close-on-exec). false (errno kept) on failure.
bool LiftAboveStdio(int* fd);

// Marks a descriptor that a library made close-on-exec, so that no program started by any
// thread inherits it. false (errno kept) on failure, or for a negative descriptor.
bool MarkCloseOnExec(int fd);

// In a child after fork: descriptor `in`, `out` and `err` onto 0, 1 and 2 (-1 keeps the one
// inherited, with its close-on-exec flag cleared by hand), every descriptor above 2 closed (the
// program and what it leaves behind hold nothing of the caller's, whatever flags they had),
// signal disposition of SIGPIPE and the signal mask back to the defaults, then execv; status
// 127 when anything fails. Async-signal-safe only.
[[noreturn]] void ExecInChild(const char* path, char* const* argv, int in, int out, int err);

}  // namespace platform
