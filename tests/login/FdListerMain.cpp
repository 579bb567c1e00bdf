// A stand-in login helper that lists the descriptors it was started with: one line "FD TARGET"
// for each, into the file named by its first argument, then exits without a greeting.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string listing;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(dir)) continue;
    char target[512];
    ssize_t n = readlink((std::string("/proc/self/fd/") + entry->d_name).c_str(), target,
                         sizeof target - 1);
    listing += std::string(entry->d_name) + " " +
               (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") + "\n";
  }
  closedir(dir);
  std::ofstream(argv[1]) << listing;
  return 0;
}
