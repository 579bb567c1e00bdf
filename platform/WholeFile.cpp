#include "platform/WholeFile.h"

#include <cstdio>
#include <memory>

namespace platform {

namespace {

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

}  // namespace

ReadResult ReadWholeFile(const std::string& path, std::string& content) {
  content.clear();
  std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "rbe"));
  if (!file) return ReadResult::kOpenFailed;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file.get())) > 0) content.append(buffer, n);
  if (!ferror(file.get())) return ReadResult::kOk;
  content.clear();
  return ReadResult::kReadFailed;
}

}  // namespace platform
