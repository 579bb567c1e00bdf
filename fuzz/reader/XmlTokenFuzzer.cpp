// Fuzzes the XML token reader over reads cut as the input chooses, with the flags it chooses:
// every token lies in the buffer, the reading ends, and unless a byte could end the input at a
// read's start (or the no-op flag asks for a read-dependent token), the tokens are those of the
// same bytes read whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/reader/FuzzInput.h"
#include "reader/fbuf.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

std::vector<std::string> Tokens(const std::vector<std::string>& reads, unsigned xflags,
                                int readerFlags, size_t budget) {
  fbuf_t* r = fbuf_fdopen(readerfuzz::DescriptorYielding(reads), FBUF_OWN_FD);
  Check(r != nullptr);
  r->flags |= readerFlags;
  std::vector<std::string> tokens;
  for (size_t step = 0;; ++step) {
    Check(step < budget);  // the reading must end
    int type = -1;
    const char* ns = nullptr;
    const char* rest = nullptr;
    char* token = fbuf_get_xml_namespace(r, &type, &ns, &rest, xflags);
    Check(type >= 1 && type <= 11);
    std::string text = std::to_string(type);
    if (type == FBUF_XML_EOF) {
      Check(token == nullptr);
    } else {
      Check(token >= r->base && token <= r->base + r->size);
      if (type != FBUF_XML_EOM) text += ":" + std::string(token);
      if (ns) text += " ns=" + std::string(ns);
      if (rest) text += " rest=" + std::string(rest);
    }
    Check(r->pending >= 0 && r->ptr + r->pending <= r->base + r->size);
    tokens.push_back(text);
    if (type == FBUF_XML_EOF && (r->flags & FBUF_EOF) && r->pending == 0) break;
  }
  fbuf_close(r);
  return tokens;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  readerfuzz::Input input = readerfuzz::ParseInput(data, size);
  unsigned xflags = input.options & 0x7;
  int readerFlags = (input.options & 0x8 ? FBUF_COUNT_LINES : 0) |
                    (input.options & 0x10 ? FBUF_NOOP_AT_END : 0);
  size_t budget = 4 * size + 16;
  std::vector<std::string> split = Tokens(input.reads, xflags, readerFlags, budget);
  std::string bytes = input.Bytes();
  if (readerFlags & FBUF_NOOP_AT_END || readerfuzz::HasControlBytes(bytes)) return 0;
  Check(split == Tokens({bytes}, xflags, readerFlags, budget));
  return 0;
}
