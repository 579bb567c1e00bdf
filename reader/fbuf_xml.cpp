// The XML token reader: one tag, text, comment, processing instruction or end-of-message marker
// at a time, cut in place in the reader's buffer. A tokenizer for the management protocol's
// streams, not a validating parser.
//
// Every search after a read looks at the new bytes only, together with the few bytes before
// them that a marker of several bytes may have begun in, so a token comes out the same however
// the input was split into reads, and the work stays linear in the input.
#include <string.h>

#include "platform/SystemLog.h"
#include "reader/fbuf_internal.h"

extern "C" const char* const fbuf_xml_type_names[12] = {
    "unknown", "error",   "proc-insn", "open",  "data",  "close",
    "comment", "eof",     "empty-tag", "abort", "no-op", "]]>]]>",
};

namespace {

constexpr int kXmlTries = 10;
constexpr int kEventPriority = 3;
constexpr char kMarker[] = "]]>]]>";
constexpr int kMarkerLength = 6;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Whether the `avail` bytes at p could still grow into `word` (shorter than it, same so far).
bool CouldBecome(const char* p, int avail, const char* word) {
  int length = static_cast<int>(strlen(word));
  return avail < length && memcmp(p, word, static_cast<size_t>(avail)) == 0;
}
bool BeginsWith(const char* p, int avail, const char* word) {
  size_t length = strlen(word);
  return static_cast<size_t>(avail) >= length && memcmp(p, word, length) == 0;
}

void DropFirstByte(fbuf_t* fb) {
  ++fb->ptr;
  --fb->pending;
}

void CountLine(fbuf_t* fb) {
  if (fb->flags & FBUF_COUNT_LINES) ++fb->cur_line;
}

enum class ReadResult { kBytes, kNoop, kEnd, kLastToken };

// One read for the tokenizer, with the checks that apply to the start of new data.
ReadResult ReadMore(fbuf_t* fb) {
  for (;;) {
    bool endSeenBefore = (fb->flags & FBUF_EOF) != 0;
    int before = fb->pending;
    char* where;
    int n = fbuf_fill(fb, &where, kXmlTries, false);
    if (n < 0) return ReadResult::kNoop;
    if (n == 0) {
      if (!endSeenBefore) {
        fb->flags |= FBUF_EOF;
        return ReadResult::kEnd;
      }
      return fb->pending > 0 ? ReadResult::kLastToken : ReadResult::kEnd;
    }
    if (before > 0) return ReadResult::kBytes;
    if (fb->flags & FBUF_SKIP_CR) {
      fb->flags &= ~FBUF_SKIP_CR;
      if (*fb->ptr == '\r') DropFirstByte(fb);
      if (fb->pending == 0) continue;
    }
    if (fb->flags & FBUF_SKIP_LF) {
      fb->flags &= ~FBUF_SKIP_LF;
      if (*fb->ptr == '\n') {
        DropFirstByte(fb);
        CountLine(fb);
      }
      if (fb->pending == 0) {
        if (!(fb->flags & FBUF_NOOP_AT_END)) continue;
        fb->flags &= ~FBUF_NOOP_AT_END;
        return ReadResult::kNoop;
      }
    }
    unsigned char first = static_cast<unsigned char>(*fb->ptr);
    if (IsControl(first) && !IsBlank(static_cast<char>(first))) {
      if (first != 0x04)
        logging_event(kEventPriority, "LIBCVX_INVALID_XML_DATA", errmsg_calvory_tags[22],
                      "LIBCVX_INVALID_XML_DATA: Invalid XML data '\\%#o'", first);
      // The input ends here: nothing read after the byte is handed out.
      fb->ptr += fb->pending;
      fb->pending = 0;
      fb->flags |= FBUF_EOF;
      return ReadResult::kEnd;
    }
    return ReadResult::kBytes;
  }
}

// Where one token ends, found over as many reads as it takes. Offsets count from fb->ptr, which
// a read may move.
class TokenSearch {
 public:
  enum class Step { kMore, kEnd, kMarker };

  TokenSearch(fbuf_t* fb, unsigned xflags, bool inTag) : fb_(fb), xflags_(xflags), inTag_(inTag) {}

  // Searches the bytes not yet searched.
  Step Advance() {
    if (kind_ == Kind::kUndecided && !Decide()) {
      scanned_ = fb_->pending;
      return end_ >= 0 ? Step::kEnd : Step::kMore;
    }
    switch (kind_) {
      case Kind::kTag: return SearchTagEnd();
      case Kind::kComment: return SearchCommentEnd();
      default: return SearchDataEnd();
    }
  }

  int end() const { return end_; }
  void EndAtPending() { end_ = fb_->pending; }
  int markerEnd() const { return markerEnd_; }

 private:
  enum class Kind { kUndecided, kTag, kComment, kData };

  // Settles what the token is once its first bytes are known; false while they are not.
  bool Decide() {
    const char* p = fb_->ptr;
    int pending = fb_->pending;
    if (inTag_) {
      if ((xflags_ & FBUF_XML_KEEP_BLANKS) && p[0] == '\n') {
        end_ = 0;
        return false;
      }
      if (CouldBecome(p, pending, "!--")) return false;
      SetKind(BeginsWith(p, pending, "!--") ? Kind::kComment : Kind::kTag,
              BeginsWith(p, pending, "!--") ? 3 : 0);
      return true;
    }
    if (start_ < 0) {
      if (xflags_ & FBUF_XML_KEEP_BLANKS) {
        start_ = 0;
      } else {
        for (int i = scanned_; i < pending; ++i)
          if (!IsBlank(p[i])) {
            start_ = i;
            break;
          }
        if (start_ < 0) return false;
      }
    }
    if (p[start_] != '<') {
      SetKind(Kind::kData, start_);
      return true;
    }
    int avail = pending - start_;
    if (CouldBecome(p + start_, avail, "<!--")) return false;
    bool comment = BeginsWith(p + start_, avail, "<!--");
    SetKind(comment ? Kind::kComment : Kind::kTag, start_ + (comment ? 4 : 1));
    return true;
  }

  void SetKind(Kind kind, int searchFrom) {
    kind_ = kind;
    searchFrom_ = searchFrom;
    scanned_ = searchFrom;
  }

  Step SearchTagEnd() {
    const char* p = fb_->ptr;
    const void* gt = memchr(p + scanned_, '>', static_cast<size_t>(fb_->pending - scanned_));
    scanned_ = fb_->pending;
    if (!gt) return Step::kMore;
    end_ = static_cast<int>(static_cast<const char*>(gt) - p);
    return Step::kEnd;
  }

  // The '>' of the first "-->" after the comment's opening.
  Step SearchCommentEnd() {
    const char* p = fb_->ptr;
    int from = scanned_ - 2 > searchFrom_ ? scanned_ - 2 : searchFrom_;
    for (int i = from; i + 2 < fb_->pending; ++i)
      if (p[i] == '-' && p[i + 1] == '-' && p[i + 2] == '>') {
        end_ = i + 2;
        return Step::kEnd;
      }
    scanned_ = fb_->pending;
    return Step::kMore;
  }

  // Data ends at '<', or also at a line feed without FBUF_XML_DATA_TO_TAG. Its first run, up
  // to the first line feed or '<', is searched for the end-of-message marker first.
  Step SearchDataEnd() {
    const char* p = fb_->ptr;
    int pending = fb_->pending;
    for (int i = scanned_; i < pending; ++i) {
      char c = p[i];
      if (c != '<' && c != '\n') continue;
      if (markerRunOpen_) {
        markerRunOpen_ = false;
        if (FindMarker(i)) return Step::kMarker;
      }
      if (c == '<' || !(xflags_ & FBUF_XML_DATA_TO_TAG)) {
        end_ = i;
        return Step::kEnd;
      }
    }
    if (markerRunOpen_ && FindMarker(pending)) return Step::kMarker;
    scanned_ = pending;
    return Step::kMore;
  }

  // Searches the marker run's bytes up to runEnd that were not searched before (and the five
  // before them, where a split marker began).
  bool FindMarker(int runEnd) {
    if (runEnd - searchFrom_ < kMarkerLength) return false;
    int from = scanned_ - (kMarkerLength - 1);
    if (from < searchFrom_) from = searchFrom_;
    for (int i = from; i + kMarkerLength <= runEnd; ++i)
      if (memcmp(fb_->ptr + i, kMarker, kMarkerLength) == 0) {
        markerEnd_ = i + kMarkerLength;
        return true;
      }
    return false;
  }

  fbuf_t* fb_;
  unsigned xflags_;
  bool inTag_;
  Kind kind_ = Kind::kUndecided;
  int start_ = -1;        // the token's first character (after blanks that are skipped)
  int searchFrom_ = 0;    // where the end search of this kind begins
  int scanned_ = 0;       // bytes before this offset were searched
  bool markerRunOpen_ = true;
  int end_ = -1;          // the byte that ends the token, or pending for the input's end
  int markerEnd_ = -1;
};

struct Outputs {
  int* type;
  const char** ns;
  const char** rest;

  int answered = FBUF_XML_UNKNOWN;

  char* Answer(int t, char* token) {
    answered = t;
    if (type) *type = t;
    return token;
  }
  char* Nothing(int t, char* token) {
    if (ns) *ns = nullptr;
    if (rest) *rest = nullptr;
    return Answer(t, token);
  }
};

// Cuts the token's attributes off at its first blank.
void SplitRest(char* token, const char** rest) {
  if (!rest) return;
  *rest = nullptr;
  for (char* p = token; *p; ++p)
    if (IsBlank(*p)) {
      *p = '\0';
      if (p[1]) *rest = p + 1;
      return;
    }
}

// Splits a tag's name at its namespace prefix.
char* SplitNamespace(char* name, const char** ns, unsigned xflags) {
  if (ns) *ns = nullptr;
  if (xflags & FBUF_XML_NO_NAMESPACE) return name;
  char* p = name;
  while (IsNameChar(*p)) ++p;
  if (*p != ':') return name;
  *p = '\0';
  if (ns) *ns = name;
  return p + 1;
}

// The bytes right after a tag: one carriage return and one line feed are dropped, now or at
// the start of the next read.
void AfterTag(fbuf_t* fb) {
  if (fb->pending == 0) {
    fb->flags |= FBUF_SKIP_CR | FBUF_SKIP_LF;
    return;
  }
  if (*fb->ptr == '\r') {
    DropFirstByte(fb);
    if (fb->pending == 0) {
      fb->flags |= FBUF_SKIP_LF;
      return;
    }
  }
  if (*fb->ptr == '\n') {
    DropFirstByte(fb);
    CountLine(fb);
  }
}

// t is the tag's inside, stop its terminating zero byte.
char* ClassifyTag(fbuf_t* fb, char* t, char* stop, Outputs& out, unsigned xflags) {
  while (t < stop && IsBlank(*t)) ++t;
  int type;
  char* token = t;
  bool withRest = true;
  bool withNamespace = false;
  if (t == stop) {
    type = FBUF_XML_OPEN;
    withNamespace = true;
  } else if (*t == '?') {
    ++t;
    while (t < stop && IsBlank(*t)) ++t;
    char* q = stop;
    while (q > t && IsBlank(q[-1])) --q;
    token = t;
    if (q > t && q[-1] == '?') {
      q[-1] = '\0';
      type = FBUF_XML_PROC_INSN;
    } else {
      type = FBUF_XML_ERROR;
    }
  } else if (*t == '/') {
    ++t;
    while (t < stop && IsBlank(*t)) ++t;
    token = t;
    type = FBUF_XML_CLOSE;
    withNamespace = true;
  } else if (*t == '!') {
    withRest = false;
    if (out.rest) *out.rest = nullptr;
    type = FBUF_XML_ERROR;
    if (stop - t >= 3 && t[1] == '-' && t[2] == '-') {
      t += 3;
      while (t < stop && IsBlank(*t)) ++t;
      token = t;
      if (stop - t >= 2 && stop[-2] == '-' && stop[-1] == '-') {
        char* q = stop - 2;
        while (q > t && IsBlank(q[-1])) --q;
        *q = '\0';
        type = FBUF_XML_COMMENT;
        if (out.ns) *out.ns = nullptr;
      }
    }
  } else {
    withNamespace = true;
    type = FBUF_XML_OPEN;
    char* q = stop;
    while (q > t && IsBlank(q[-1])) --q;
    if (q > t && q[-1] == '/') {
      q[-1] = '\0';
      bool abort = strncmp(t, "abort", 5) == 0 && (t[5] == '\0' || IsBlank(t[5]));
      type = abort ? FBUF_XML_ABORT : FBUF_XML_EMPTY_TAG;
    }
  }
  if (withNamespace) token = SplitNamespace(token, out.ns, xflags);
  if (withRest) SplitRest(token, out.rest);
  AfterTag(fb);
  return out.Answer(type, token);
}

char* ClassifyData(fbuf_t* fb, char* token, char* stop, Outputs& out) {
  bool blank = true;
  for (char* p = token; p < stop && blank; ++p) blank = IsBlank(*p);
  if (blank && (fb->flags & FBUF_EOF)) return out.Nothing(FBUF_XML_EOF, nullptr);
  while (stop > token && (stop[-1] == '\r' || stop[-1] == '\n')) *--stop = '\0';
  return out.Nothing(FBUF_XML_DATA, token);
}

}  // namespace

extern "C" {

const char* fbuf_xml_type(unsigned type) {
  return type < 12 ? fbuf_xml_type_names[type] : "strange";
}

char* fbuf_get_xml_namespace(fbuf_t* fb, int* type, const char** ns, const char** rest,
                             unsigned xflags) {
  Outputs out{type, ns, rest};
  bool inTag = (fb->flags & FBUF_IN_TAG) != 0;
  fb->flags &= ~FBUF_IN_TAG;
  fb->token_line = fb->cur_line;

  TokenSearch search(fb, xflags, inTag);
  int scannedUpTo = 0;
  for (;;) {
    if (scannedUpTo >= fb->pending) {
      ReadResult read = ReadMore(fb);
      if (read == ReadResult::kNoop || read == ReadResult::kEnd) {
        // An unfinished tag's inside is still a tag's inside at the next call.
        if (inTag) fb->flags |= FBUF_IN_TAG;
        if (read == ReadResult::kNoop) return out.Nothing(FBUF_XML_NOOP, fb->base + fb->size);
        return out.Nothing(FBUF_XML_EOF, nullptr);
      }
      if (read == ReadResult::kLastToken) {
        search.EndAtPending();
        break;
      }
    }
    TokenSearch::Step step = search.Advance();
    scannedUpTo = fb->pending;
    if (step == TokenSearch::Step::kEnd) break;
    if (step == TokenSearch::Step::kMarker) {
      char* at = fb->ptr;
      fb->ptr += search.markerEnd();
      fb->pending -= search.markerEnd();
      return out.Answer(FBUF_XML_EOM, at);
    }
  }

  int end = search.end();
  char* token = fb->ptr;
  char* stop = token + end;
  if (end < fb->pending && *stop == '<') fb->flags |= FBUF_IN_TAG;
  *stop = '\0';
  fbuf_consume_through(fb, end);

  // A tag's inside, or a token that begins with '<' after blanks, is a tag.
  char* t = token;
  bool tag = inTag;
  if (!inTag) {
    int lines = 0;
    while (t < stop && IsBlank(*t)) lines += *t++ == '\n';
    if (t < stop && *t == '<') {
      tag = true;
      fb->token_line += lines;
      ++t;
    }
  }
  char* result = tag ? ClassifyTag(fb, t, stop, out, xflags) : ClassifyData(fb, token, stop, out);
  if (result && out.answered != FBUF_XML_EOF && strcmp(result, kMarker) == 0)
    out.Answer(FBUF_XML_EOM, result);
  return result;
}

char* fbuf_get_xml(fbuf_t* fb, int* type, const char** rest, unsigned xflags) {
  return fbuf_get_xml_namespace(fb, type, nullptr, rest, xflags);
}

}  // extern "C"
