// Fuzzes the line reader over reads cut as the input chooses: the lines and the record hook's
// lines must be exactly the input's, and any mix of the other operations must keep the record
// sound and end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/reader/FuzzInput.h"
#include "reader/fbuf.h"

namespace {

std::vector<std::string> recorded;
void Record(fbuf_t*, const char* line, int length) { recorded.emplace_back(line, length); }

void Check(bool condition) {
  if (!condition) abort();
}

void CheckRecord(const fbuf_t* r) {
  Check(r->base && r->ptr >= r->base && r->pending >= 0);
  Check(r->ptr + r->pending <= r->base + r->size);
  Check(r->base[r->size] == '\0');
}

// What the reader must hand out: the pieces between line feeds with one carriage return before
// each line feed removed, the unterminated rest as it stands; each as a C text.
std::vector<std::string> ExpectedLines(const std::string& bytes, std::vector<std::string>* records) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t lf = bytes.find('\n', at);
    std::string piece = bytes.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
    if (lf != std::string::npos) {
      records->push_back(piece);
      if (!piece.empty() && piece.back() == '\r') piece.pop_back();
    }
    lines.push_back(piece.c_str());
    if (lf == std::string::npos) break;
    at = lf + 1;
  }
  return lines;
}

void ReadLines(const readerfuzz::Input& input) {
  fbuf_t* r = fbuf_fdopen(readerfuzz::DescriptorYielding(input.reads), FBUF_OWN_FD);
  Check(r != nullptr);
  recorded.clear();
  fbuf_record_data(r, Record);
  std::vector<std::string> lines;
  while (char* line = fbuf_gets(r)) {
    CheckRecord(r);
    lines.emplace_back(line);
  }
  Check(r->flags & FBUF_EOF);
  std::vector<std::string> records;
  Check(lines == ExpectedLines(input.Bytes(), &records));
  Check(recorded == records);
  fbuf_close(r);
}

void MixOperations(const readerfuzz::Input& input, size_t budget) {
  fbuf_t* r = fbuf_fdopen(readerfuzz::DescriptorYielding(input.reads), FBUF_OWN_FD);
  Check(r != nullptr);
  uint32_t state = input.options * 2654435761u + 1;
  for (size_t step = 0; step < budget; ++step) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    int length = 0;
    switch (state % 7) {
      case 0:
      case 1:
        if (!fbuf_gets(r) && (r->flags & FBUF_EOF) && r->pending == 0) step = budget;
        break;
      case 2: fbuf_ungets(r, state >> 8 & 7); break;
      case 3: fbuf_is_aborting(r); break;
      case 4: fbuf_has_pending(r); fbuf_is_leading(r, "<a"); break;
      case 5:
        r->flags |= FBUF_DATA_LINES;
        fbuf_get_data_line(r, &length);
        Check(length >= 0);
        break;
      default: fbuf_gets_ex(r, 2); break;
    }
    CheckRecord(r);
  }
  fbuf_close(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  readerfuzz::Input input = readerfuzz::ParseInput(data, size);
  ReadLines(input);
  MixOperations(input, 4 * size + 16);
  return 0;
}
