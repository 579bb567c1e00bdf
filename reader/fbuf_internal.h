// Operations shared by the reader's source files; not exported from the library.
#pragma once

#include "reader/fbuf.h"

#define FBUF_INTERNAL __attribute__((visibility("hidden")))

// One read of new input appended after the pending bytes; *where receives the first new byte
// (the pending bytes may have moved). Returns the bytes read, 0 when nothing was read (end of
// input, time-out, error; the flags tell the end apart), or -1 (errno EAGAIN) once `tries`
// reads in a row found no data on a non-blocking descriptor. `tries` 0 or below: no limit.
FBUF_INTERNAL int fbuf_fill(fbuf_t* reader, char** where, int tries, bool deferEof);
// Grows the capacity by n bytes, moving the pending bytes to the start: 0, or 1 on failure.
FBUF_INTERNAL int fbuf_grow(fbuf_t* reader, int n);
// 1 when the descriptor can be read at once (its end counts), 0 otherwise or at the end.
FBUF_INTERNAL int fbuf_poll_readable(fbuf_t* reader);
// Feeds the record hook: every complete line of the bytes, after what was left unfinished.
FBUF_INTERNAL void fbuf_record_lines(fbuf_t* reader, const char* data, int length);

// The end of the pending bytes.
inline char* fbuf_pending_end(fbuf_t* reader) { return reader->ptr + reader->pending; }

// Hands out `n` pending bytes and the byte after them, which the caller overwrote with the
// token's zero byte: `ptr` moves past it (never past the capacity's own zero byte, where a cut
// at the end of the pending bytes writes), and `pending` drops accordingly, never below 0.
inline void fbuf_consume_through(fbuf_t* reader, int n) {
  if (n < reader->pending) {
    reader->ptr += n + 1;
    reader->pending -= n + 1;
    return;
  }
  char* next = reader->ptr + n + 1;
  char* last = reader->base + reader->size;
  reader->ptr = next > last ? last : next;
  reader->pending = 0;
}
