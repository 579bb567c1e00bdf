// Stand-in for the system's configuration database: a tree of objects addressed by a path of
// names, each object holding named attributes. The library reads it through the tav_ calls;
// tests and the daemon fill it through platform::ConfigDb.
#pragma once

#include <atomic>
#include <string>
#include <vector>

extern "C" {

// One object of the tree. Opaque to the library.
typedef struct tav_object tav_object_t;

// Looks up the object at the NULL-terminated `path`. Returns non-zero and stores the object in
// *object when it exists, 0 (and NULL in *object) when it does not. `db` NULL means the
// running configuration; `flags` is reserved and must be 0.
int tav_get_object_by_path(void* db, const char** path, tav_object_t** object, int flags);

// The value of attribute `name` of `object`, or NULL when it has none. The text stays valid
// until the configuration is next changed.
const char* tav_get_attribute(tav_object_t* object, const char* name);

}  // extern "C"

namespace platform {

// Changes to the in-memory configuration. Each is atomic with respect to the readers above.
class ConfigDb {
 public:
  using Path = std::vector<std::string>;

  // Creates the object at `path` (and every object above it) when missing.
  static void Set(const Path& path);
  // Creates the object when missing and sets one attribute.
  static void SetAttribute(const Path& path, const std::string& name, const std::string& value);
  // Removes the object at `path` and everything below it.
  static void Remove(const Path& path);
  // Empties the whole configuration.
  static void Clear();
  // Fills the configuration from text: one object per line, names separated by blanks,
  // optionally followed by "=" and attribute assignments name=value (blank-separated).
  // Lines starting with "#" and empty lines are ignored. Returns false with `err` set on a
  // malformed line; nothing is changed then.
  static bool LoadText(const std::string& text, std::string& err);
  // A number that changes with every change of the configuration. Inline and lock-free, so
  // that readers which cache what they read (the trace flags) can check it on every use.
  static unsigned long Generation() { return generation_.load(std::memory_order_acquire); }

 private:
  static std::atomic<unsigned long> generation_;
};

}  // namespace platform
