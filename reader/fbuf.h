// The buffered input reader: a growable buffer over a file descriptor, filled by poll and read,
// that hands out lines and XML tokens in place (a zero byte is written at their end; the text
// stays valid until the next read from the same reader). Readers are made over a descriptor, a
// file, the standard output of a program run as a child, or the output of a pipeline.
//
// A reader belongs to one thread at a time; nothing here locks or keeps global state. Every
// descriptor the reader opens is close-on-exec, so children forked by other threads of the
// daemon never inherit a pipe end.
#pragma once

#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fbuf_s fbuf_t;

// Sees every chunk read (chunk, length), and (NULL, 0) once when the reader is closed.
typedef void (*fbuf_trace_fn_t)(fbuf_t* reader, const char* chunk, int length);
// Sees every complete line read, without its line feed.
typedef void (*fbuf_record_fn_t)(fbuf_t* reader, const char* line, int length);
// Called with the child's standard-error descriptor when bytes (or its end) are waiting there.
typedef void (*fbuf_aux_fn_t)(int fd);

struct fbuf_s {
  int fd;                      // the descriptor read
  int flags;                   // FBUF_ bits below
  char* base;                  // size + 1 bytes; base[size] is always 0
  char* ptr;                   // first pending byte
  int size;                    // capacity without the terminating zero byte
  int max_size;                // growth limit in bytes; 0: none
  int pending;                 // bytes read and not yet handed out, from ptr
  int token_line;              // line at which the last XML token began
  int cur_line;                // current line (kept only under FBUF_COUNT_LINES)
  int timeout;                 // seconds one fill waits for input; 0: no limit
  fbuf_trace_fn_t trace_fn;
  void* trace_ctx;
  fbuf_record_fn_t record_fn;
  char* record_partial;        // heap copy of the line the record hook has not seen whole yet
  int pid;                     // 0, the child's id, or the negated group id of a pipeline
  int aux_fd;                  // 0, or the read end of the child's standard-error pipe
  fbuf_aux_fn_t aux_fn;
  // CLOCK_MONOTONIC time at which every fill ends, input or not (a fill begun after it reads
  // nothing, errno ETIMEDOUT); zero: none. Set by the caller that owns the record, so that a
  // peer trickling bytes cannot hold the reader past it.
  struct timespec deadline;
};

enum {
  FBUF_EOF = 0x1,
  FBUF_IN_TAG = 0x2,         // the last XML token ended at a '<' that its zero byte overwrote
  FBUF_SKIP_CR = 0x4,        // drop a carriage return at the start of the next data
  FBUF_SKIP_LF = 0x8,        // drop a line feed at the start of the next data
  FBUF_COUNT_LINES = 0x10,
  FBUF_OWN_FD = 0x20,
  FBUF_EOF_DEFERRED = 0x80,
  FBUF_DATA_LINES = 0x100,
  FBUF_UNGOT = 0x200,
  FBUF_NONBLOCK = 0x400,
  FBUF_NOOP_AT_END = 0x800,
  // Internal: the child's standard-error pipe has ended and is no longer polled.
  FBUF_AUX_ENDED = 0x1000,
};

// Opening and closing. Every opener returns NULL on failure.
fbuf_t* fbuf_fdopen(int fd, unsigned flags);
fbuf_t* fbuf_open(const char* path);
// path, then the argument list (argument 0 first), ended by a NULL pointer.
fbuf_t* fbuf_popen(const char* path, ...);
// As fbuf_popen, with the child's standard error on a second pipe handed to `hook` (required).
fbuf_t* fbuf_popen2(fbuf_aux_fn_t hook, const char* path, ...);
// hook (or NULL), then one or more commands (path, arguments, NULL), then a further NULL.
fbuf_t* fbuf_pipe_popen(fbuf_aux_fn_t hook, ...);
// Closes the reader (NULL allowed), reaps its child or pipeline, stores the last wait status.
void fbuf_pclose(fbuf_t* reader, int* status);
void fbuf_close(fbuf_t* reader);

// Reading.
char* fbuf_gets_ex(fbuf_t* reader, int tries);
char* fbuf_gets(fbuf_t* reader);
int fbuf_ungets(fbuf_t* reader, unsigned n);
char* fbuf_get_data_line(fbuf_t* reader, int* length);
int fbuf_has_pending(fbuf_t* reader);
int fbuf_is_leading(fbuf_t* reader, const char* text);
int fbuf_is_aborting(fbuf_t* reader);

// Hooks.
int fbuf_trace_tagged(fbuf_t* reader, FILE* stream, const char* tag);
void fbuf_trace_tagged_write(fbuf_t* reader, const char* data, int length);
void fbuf_record_data(fbuf_t* reader, fbuf_record_fn_t hook);

// XML tokens.
enum {
  FBUF_XML_UNKNOWN = 0,
  FBUF_XML_ERROR = 1,
  FBUF_XML_PROC_INSN = 2,
  FBUF_XML_OPEN = 3,
  FBUF_XML_DATA = 4,
  FBUF_XML_CLOSE = 5,
  FBUF_XML_COMMENT = 6,
  FBUF_XML_EOF = 7,
  FBUF_XML_EMPTY_TAG = 8,
  FBUF_XML_ABORT = 9,
  FBUF_XML_NOOP = 10,
  FBUF_XML_EOM = 11,  // the NETCONF end-of-message marker
};
enum {
  FBUF_XML_DATA_TO_TAG = 0x1,   // data ends only at '<', not at a line feed
  FBUF_XML_KEEP_BLANKS = 0x2,   // blanks before a token are kept; blank data is handed out
  FBUF_XML_NO_NAMESPACE = 0x4,  // tag names are not split at ':'
};

extern const char* const fbuf_xml_type_names[12];

char* fbuf_get_xml_namespace(fbuf_t* reader, int* type, const char** ns, const char** rest,
                             unsigned xflags);
char* fbuf_get_xml(fbuf_t* reader, int* type, const char** rest, unsigned xflags);
const char* fbuf_xml_type(unsigned type);

// Field lists of the system-log events, by row: NULL-terminated lists of field names.
enum { ERRMSG_CALVORY_TAG_ROWS = 41 };
extern const char* const* const errmsg_calvory_tags[ERRMSG_CALVORY_TAG_ROWS];

#ifdef __cplusplus
}
#endif
