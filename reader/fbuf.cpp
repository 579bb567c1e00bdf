// The reader record, its fill, the line operations and the hooks.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>

#include "platform/Deadline.h"
#include "platform/SystemLog.h"
#include "reader/fbuf_internal.h"

namespace {

constexpr int kInitialSize = 8191;
constexpr int kGrowStep = 8192;
constexpr int kMinRoom = 1024;
constexpr int kAuxDrainBytes = 1024;
constexpr int kEventPriority = 3;  // error
constexpr const char* kCommand = "fbuf pipe";

int FreeRoom(const fbuf_t* fb) {
  return fb->size - static_cast<int>(fb->ptr - fb->base) - fb->pending;
}

void ReportPollEvent(const char* reason) {
  logging_event(kEventPriority, "LIBCVX_EXEC_POLL", errmsg_calvory_tags[11],
                "LIBCVX_EXEC_POLL: Unable to poll input stream for command '%s' : %s", kCommand,
                reason);
}

void ReportSelectEvent(int error) {
  logging_event(kEventPriority, "LIBCVX_EXEC_SELECT", errmsg_calvory_tags[12],
                "LIBCVX_EXEC_SELECT: Unable to select input stream for command '%s': %s",
                kCommand, strerror(error));
}

// Keeps at least kMinRoom bytes free after the pending bytes: compacts first, then grows.
bool MakeRoom(fbuf_t* fb) {
  while (FreeRoom(fb) < kMinRoom) {
    if (fb->ptr > fb->base) {
      if (fb->pending > 0) memmove(fb->base, fb->ptr, static_cast<size_t>(fb->pending));
      fb->ptr = fb->base;
    } else if (fbuf_grow(fb, kGrowStep) != 0) {
      return false;
    }
  }
  return true;
}

// The time one fill may still wait, for poll (-1 without a limit): `timeout` from its start, and
// never past the reader's deadline.
class FillDeadline {
 public:
  explicit FillDeadline(const fbuf_t* fb)
      : end_(platform::EarlierDeadline(platform::DeadlineAfter(fb->timeout), fb->deadline)) {}
  int RemainingMs() const { return platform::MillisecondsUntil(end_); }

 private:
  timespec end_;
};

bool AuxPolled(const fbuf_t* fb) { return fb->aux_fd > 0 && !(fb->flags & FBUF_AUX_ENDED); }

// The child's standard error: handed to the hook, or drained. Once the pipe has ended it is no
// longer polled, or a hang-up reported at every poll would keep the fill from ever waiting.
void ServeAux(fbuf_t* fb, short revents) {
  if (revents & POLLIN) {
    if (fb->aux_fn) {
      fb->aux_fn(fb->aux_fd);
      return;
    }
    char drain[kAuxDrainBytes];
    ssize_t n = read(fb->aux_fd, drain, sizeof drain);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) return;
  }
  fb->flags |= FBUF_AUX_ENDED;
}

int Delivered(fbuf_t* fb, char** where, char* start, int n) {
  start[n] = '\0';
  if (fb->record_fn) fbuf_record_lines(fb, start, n);
  if (fb->trace_fn) fb->trace_fn(fb, start, n);
  fb->pending += n;
  *where = start;
  return n;
}

int Nothing(fbuf_t* fb, char** where) {
  *where = fbuf_pending_end(fb);
  return 0;
}

// Heap copy of an unfinished line for the record hook, with its length kept in front of the
// text so that bytes holding a zero byte stay whole.
struct PartialLine {
  size_t length;
  char text[1];
};

PartialLine* PartialOf(char* text) {
  return text ? reinterpret_cast<PartialLine*>(text - offsetof(PartialLine, text)) : nullptr;
}

void FreePartial(fbuf_t* fb) {
  free(PartialOf(fb->record_partial));
  fb->record_partial = nullptr;
}

char* MakePartial(const char* a, size_t alen, const char* b, size_t blen) {
  auto* p = static_cast<PartialLine*>(malloc(sizeof(PartialLine) + alen + blen));
  if (!p) return nullptr;
  if (alen) memcpy(p->text, a, alen);
  if (blen) memcpy(p->text + alen, b, blen);
  p->length = alen + blen;
  p->text[p->length] = '\0';
  return p->text;
}

struct TraceTaggedContext {
  FILE* stream;
  char* tag;
};

void FreeTraceContext(fbuf_t* fb) {
  auto* ctx = static_cast<TraceTaggedContext*>(fb->trace_ctx);
  if (ctx) free(ctx->tag);
  free(ctx);
  fb->trace_ctx = nullptr;
}

// 1: an abort tag; 0: not (yet) known, *resume is where to go on once more bytes came; -1:
// another tag comes first.
int ScanAbortTag(const char* start, const char* end, const char** resume) {
  for (const char* p = start; p < end; ++p) {
    if (*p != '<') continue;
    if (end - p - 1 < 6) {
      *resume = p;
      return 0;
    }
    if (memcmp(p + 1, "abort", 5) == 0 &&
        (p[6] == '/' || isspace(static_cast<unsigned char>(p[6]))))
      return 1;
    if (p[1] != '/') return -1;
  }
  *resume = end;
  return 0;
}

}  // namespace

int fbuf_grow(fbuf_t* fb, int n) {
  if (n <= 0 || n > INT_MAX - 1 - fb->size) return 1;
  int capacity = fb->size + n;
  if (fb->max_size != 0 && capacity > fb->max_size) return 1;
  char* block = static_cast<char*>(malloc(static_cast<size_t>(capacity) + 1));
  if (!block) return 1;
  if (fb->pending > 0) memcpy(block, fb->ptr, static_cast<size_t>(fb->pending));
  free(fb->base);
  block[capacity] = '\0';
  fb->base = block;
  fb->ptr = block;
  fb->size = capacity;
  return 0;
}

int fbuf_fill(fbuf_t* fb, char** where, int tries, bool deferEof) {
  if (fb->flags & FBUF_EOF_DEFERRED) {
    if (deferEof) return Nothing(fb, where);
    fb->flags = (fb->flags & ~FBUF_EOF_DEFERRED) | FBUF_EOF;
  }
  if (fb->flags & FBUF_EOF) return Nothing(fb, where);
  if (fb->pending == 0) fb->ptr = fb->base;
  if (platform::DeadlinePassed(fb->deadline)) {
    errno = ETIMEDOUT;
    return Nothing(fb, where);
  }

  FillDeadline deadline(fb);
  for (;;) {
    if (!MakeRoom(fb)) return Nothing(fb, where);
    pollfd fds[2] = {{fb->fd, POLLIN, 0}, {AuxPolled(fb) ? fb->aux_fd : -1, POLLIN, 0}};
    int ready = poll(fds, 2, deadline.RemainingMs());
    if (ready < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ReportSelectEvent(error);
      errno = error;
      return Nothing(fb, where);
    }
    if (ready == 0) return Nothing(fb, where);  // timed out
    if (fds[1].revents) ServeAux(fb, fds[1].revents);

    short ev = fds[0].revents;
    if (ev & POLLNVAL) {
      ReportPollEvent("file descriptor not open");
      return Nothing(fb, where);
    }
    if (ev & POLLERR) {
      ReportPollEvent("exceptional condition occurred on socket or device");
      return Nothing(fb, where);
    }
    // A drained pipe whose writer closed reports a hang-up without POLLIN: it is read too, and
    // the read of 0 bytes marks the end.
    if (!(ev & (POLLIN | POLLHUP))) continue;
    bool hungUp = (ev & POLLHUP) != 0;

    int waiting = 0;
    if (ioctl(fb->fd, FIONREAD, &waiting) == 0 && waiting > FreeRoom(fb) &&
        fbuf_grow(fb, waiting - FreeRoom(fb)) != 0)
      return Nothing(fb, where);

    char* start = fbuf_pending_end(fb);
    ssize_t n = read(fb->fd, start, static_cast<size_t>(FreeRoom(fb)));
    if (n > 0) return Delivered(fb, where, start, static_cast<int>(n));
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      fb->flags |= deferEof ? FBUF_EOF_DEFERRED : FBUF_EOF;
      return Nothing(fb, where);
    }
    if (errno == EAGAIN && tries > 0 && --tries == 0) {
      *where = fbuf_pending_end(fb);
      errno = EAGAIN;
      return -1;
    }
    if (hungUp) return Nothing(fb, where);
  }
}

int fbuf_poll_readable(fbuf_t* fb) {
  if (fb->flags & FBUF_EOF) return 0;
  // poll, not select: a descriptor above FD_SETSIZE must not write past an fd_set.
  pollfd p = {fb->fd, POLLIN | POLLPRI, 0};
  int ready;
  do {
    ready = poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (p.revents & (POLLIN | POLLPRI | POLLHUP | POLLERR)) ? 1 : 0;
}

void fbuf_record_lines(fbuf_t* fb, const char* data, int length) {
  const char* text = data;
  size_t size = length > 0 ? static_cast<size_t>(length) : 0;
  char* joined = nullptr;
  if (fb->record_partial) {
    PartialLine* old = PartialOf(fb->record_partial);
    joined = MakePartial(old->text, old->length, data, size);
    FreePartial(fb);
    if (!joined) return;  // out of memory: the unfinished line is lost, nothing else
    text = joined;
    size = PartialOf(joined)->length;
  }
  const char* end = text + size;
  const char* line = text;
  while (line < end) {
    const char* lf = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
    if (!lf) break;
    fb->record_fn(fb, line, static_cast<int>(lf - line));
    line = lf + 1;
  }
  if (line < end) fb->record_partial = MakePartial(line, static_cast<size_t>(end - line), "", 0);
  free(PartialOf(joined));
}

extern "C" {

fbuf_t* fbuf_fdopen(int fd, unsigned flags) {
  auto* fb = static_cast<fbuf_t*>(calloc(1, sizeof(fbuf_t)));
  if (!fb) return nullptr;
  int status = fcntl(fd, F_GETFL);
  if (status >= 0 && (status & O_NONBLOCK)) flags |= FBUF_NONBLOCK;
  fb->fd = fd;
  fb->flags = static_cast<int>(flags);
  if (fbuf_grow(fb, kInitialSize) != 0) {
    free(fb);
    return nullptr;
  }
  return fb;
}

fbuf_t* fbuf_open(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  fbuf_t* fb = fbuf_fdopen(fd, FBUF_OWN_FD);
  if (!fb) close(fd);
  return fb;
}

void fbuf_pclose(fbuf_t* fb, int* status) {
  if (!fb) return;
  if (fb->trace_fn) fb->trace_fn(fb, nullptr, 0);
  if (fb->flags & FBUF_OWN_FD) close(fb->fd);
  // Before the wait: a child still writing its standard error must see the pipe end, not block
  // on a full pipe while it is waited for.
  if (fb->aux_fd > 0) close(fb->aux_fd);
  if (fb->pid != 0) {
    int last = 0;
    bool received = false;
    for (;;) {
      int st = 0;
      pid_t done = waitpid(fb->pid, &st, 0);
      if (done > 0) {
        last = st;
        received = true;
      } else if (errno != EINTR) {
        break;
      }
    }
    if (status && received) *status = last;
  }
  FreePartial(fb);
  free(fb->base);
  free(fb);
}

void fbuf_close(fbuf_t* fb) { fbuf_pclose(fb, nullptr); }

char* fbuf_gets_ex(fbuf_t* fb, int tries) {
  errno = 0;
  int searched = 0;
  for (;;) {
    char* lf = static_cast<char*>(
        memchr(fb->ptr + searched, '\n', static_cast<size_t>(fb->pending - searched)));
    if (lf) {
      char* line = fb->ptr;
      *lf = '\0';
      if (lf > line && lf[-1] == '\r') lf[-1] = '\0';
      fbuf_consume_through(fb, static_cast<int>(lf - line));
      return line;
    }
    searched = fb->pending;
    char* where;
    int n = fbuf_fill(fb, &where, tries, false);
    if (n < 0) return nullptr;
    if (n > 0) {
      searched = static_cast<int>(where - fb->ptr);
      continue;
    }
    if (!(fb->flags & FBUF_EOF) || fb->pending == 0) return nullptr;
    char* line = fb->ptr;
    line[fb->pending] = '\0';
    fbuf_consume_through(fb, fb->pending);
    return line;
  }
}

char* fbuf_gets(fbuf_t* fb) {
  int status = -1;
  if (fb->flags & FBUF_NONBLOCK) {
    status = fcntl(fb->fd, F_GETFL);
    if (status >= 0) fcntl(fb->fd, F_SETFL, status & ~O_NONBLOCK);
  }
  char* line = fbuf_gets_ex(fb, 0);
  if (status >= 0) {
    int saved = errno;
    fcntl(fb->fd, F_SETFL, status);
    errno = saved;
  }
  return line;
}

int fbuf_ungets(fbuf_t* fb, unsigned n) {
  if (n > static_cast<unsigned>(fb->ptr - fb->base)) return -1;
  fb->ptr -= n;
  fb->pending += static_cast<int>(n);
  fb->flags |= FBUF_UNGOT;
  return static_cast<int>(n);
}

char* fbuf_get_data_line(fbuf_t* fb, int* length) {
  if (!length) return nullptr;
  if (!(fb->flags & FBUF_DATA_LINES)) {
    *length = 0;
    return fb->ptr;
  }
  // Stepped-back bytes are pending bytes like any other: they are handed out first.
  fb->flags &= ~FBUF_UNGOT;
  if (fb->pending == 0) {
    char* where;
    fbuf_fill(fb, &where, 0, false);
  }
  // Nothing came (end, time-out, error): there is nothing to wait for again.
  *length = 0;
  if (fb->pending == 0) return nullptr;
  char* start = fb->ptr;
  char* lt = static_cast<char*>(memchr(start, '<', static_cast<size_t>(fb->pending)));
  int n = lt ? static_cast<int>(lt - start) : fb->pending;
  if (lt) fb->flags &= ~FBUF_DATA_LINES;
  fb->ptr += n;
  fb->pending -= n;
  *length = n;
  return n > 0 ? start : nullptr;
}

int fbuf_has_pending(fbuf_t* fb) { return fb->pending > 0 ? 1 : fbuf_poll_readable(fb); }

int fbuf_is_leading(fbuf_t* fb, const char* text) {
  if (fb->pending == 0) {
    char* where;
    if (fbuf_fill(fb, &where, 0, false) <= 0) return 0;
  }
  size_t length = strlen(text);
  return length <= static_cast<size_t>(fb->pending) && memcmp(fb->ptr, text, length) == 0;
}

int fbuf_is_aborting(fbuf_t* fb) {
  int from = 0;  // offset from ptr at which the scan goes on
  for (bool first = true;; first = false) {
    if (!first) {
      if (!fbuf_poll_readable(fb)) return 0;
      char* where;
      if (fbuf_fill(fb, &where, 0, fb->pending > 0) <= 0) return 0;
    }
    const char* resume;
    int found = ScanAbortTag(fb->ptr + from, fbuf_pending_end(fb), &resume);
    if (found != 0) return found > 0 ? 1 : 0;
    from = static_cast<int>(resume - fb->ptr);
  }
}

int fbuf_trace_tagged(fbuf_t* fb, FILE* stream, const char* tag) {
  auto* ctx = static_cast<TraceTaggedContext*>(malloc(sizeof(TraceTaggedContext)));
  char* copy = strdup(tag ? tag : "");
  if (!ctx || !copy) {
    free(ctx);
    free(copy);
    return 1;
  }
  if (fb->trace_fn == fbuf_trace_tagged_write) FreeTraceContext(fb);
  ctx->stream = stream;
  ctx->tag = copy;
  fb->trace_ctx = ctx;
  fb->trace_fn = fbuf_trace_tagged_write;
  return 0;
}

void fbuf_trace_tagged_write(fbuf_t* fb, const char* data, int length) {
  if (!data) {
    FreeTraceContext(fb);
    return;
  }
  auto* ctx = static_cast<TraceTaggedContext*>(fb->trace_ctx);
  if (!ctx) return;
  const char* end = data + (length > 0 ? length : 0);
  const char* line = data;
  while (line < end) {
    const char* lf = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
    const char* stop = lf ? lf : end;
    fprintf(ctx->stream, "%s: %.*s\n", ctx->tag, static_cast<int>(stop - line), line);
    line = lf ? lf + 1 : end;
  }
  fflush(ctx->stream);
}

void fbuf_record_data(fbuf_t* fb, fbuf_record_fn_t hook) {
  fb->record_fn = hook;
  if (!hook) {
    FreePartial(fb);
    return;
  }
  if (fb->pending > 0) fbuf_record_lines(fb, fb->ptr, fb->pending);
}

}  // extern "C"
