// Stand-in for the system's configuration database: a tree of objects addressed by a path of
// names, each object holding named attributes and child objects in the order they were made.
// The library reads it through the tav_ and cfgdb_access_ calls and the handle class of
// platform/TavHandle.h; tests and the daemon fill it through platform::ConfigDb.
//
// Inside an object, child objects and attributes are also reached by small numeric ids (the
// table in ConfigDb.cpp names them), so the text form keeps one object per line with readable
// names. A list attribute (the certificates) is a child object under the attribute's name whose
// elements are its children.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex {
// One object of the tree. Opaque to the library.
struct cfgdb_object_s;
}  // namespace orvex

typedef orvex::cfgdb_object_s tav_object_t;

// A reference to one named attribute of a list element, for the cfgdb_access_ walk.
struct cfgdb_access_attribute_s {
  const orvex::cfgdb_object_s* element = nullptr;  // NULL once invalidated
  std::string name;
};

extern "C" {

// Looks up the object at the NULL-terminated `path`. Returns non-zero and stores the object in
// *object when it exists, 0 (and NULL in *object) when it does not. `db` NULL means the
// running configuration; `flags` is reserved and must be 0. An object found this way is held:
// it, the objects below it and their attribute texts stay valid and unchanged, whatever
// changes the configuration meanwhile, until it is released with tav_release_object (once per
// finding). A reader copies what it needs before it releases.
int tav_get_object_by_path(void* db, const char** path, tav_object_t** object, int flags);
// Releases an object found by path and clears *object. Releasing an object that is not held
// ends the process through an assertion.
void tav_release_object(tav_object_t** object);
// Non-zero, with the child in *child, when `parent` has a child object named `name`.
int tav_get_object_by_name(const tav_object_t* parent, const char* name, tav_object_t** child,
                           int flags);

// The value of attribute `name` of `object`, or NULL when it has none. The text stays valid
// while `object` (or the object found by path above it) is held.
const char* tav_get_attribute(tav_object_t* object, const char* name);

// The walk over the elements of a list object. Non-zero while there is a next element, which is
// stored in *element (NULL before the first call); 0 at the end, with *element NULL.
int cfgdb_access_visit_container(const tav_object_t* container, tav_object_t** element, int flags);
// Non-zero, with `attribute` referring to it, when `element` has the attribute `name`.
int cfgdb_access_attribute_by_name(const tav_object_t* element, const char* name,
                                   cfgdb_access_attribute_s* attribute);
// Writes the attribute's text into `buffer` (at most size - 1 bytes and a NUL). Returns the
// number of bytes written, or -1 for an invalid reference.
int cfgdb_access_attribute_string(char* buffer, size_t size,
                                  const cfgdb_access_attribute_s* attribute);
// Ends the use of `attribute`.
void cfgdb_access_attribute_invalidate(cfgdb_access_attribute_s* attribute);
// Releases the element at which a walk stopped.
void cfgdb_access_release(tav_object_t* element);

}  // extern "C"

namespace platform {

// An object found by path (tav_get_object_by_path), held until the holder goes.
class HeldObject {
 public:
  explicit HeldObject(const std::vector<std::string>& path);
  // `path`: the names, then NULL.
  explicit HeldObject(const char* const* path);
  ~HeldObject();
  HeldObject(const HeldObject&) = delete;
  HeldObject& operator=(const HeldObject&) = delete;

  explicit operator bool() const { return object_ != nullptr; }
  // NULL when the object does not exist; valid while the holder lives.
  tav_object_t* get() const { return object_; }
  // A copy of the attribute's text; false, with `value` untouched, when there is none (or no
  // object).
  bool Attribute(const char* name, std::string& value) const;

 private:
  tav_object_t* object_ = nullptr;
};

// Changes to the in-memory configuration. Each is atomic with respect to the readers above: it
// makes the next configuration aside and puts it in place in one step; readers holding objects
// of the configuration it replaced keep reading that one until they release them.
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
  // Adds to the configuration from text: one object per line, names separated by blanks,
  // optionally followed by "=" and attribute assignments name=value (blank-separated).
  // Lines starting with "#" and empty lines are ignored. Returns false with `err` set on a
  // malformed line, or on a value that does not fit its attribute's kind (a port above 65535,
  // a toggle other than true or false); nothing is changed then.
  static bool LoadText(const std::string& text, std::string& err);
  // The same, but the text replaces the whole configuration in one step; a refused text
  // changes nothing.
  static bool ReplaceText(const std::string& text, std::string& err);
  // A number that changes with every change of the configuration. Inline and lock-free, so
  // that readers which cache what they read (the trace flags) can check it on every use.
  static unsigned long Generation() { return generation_.load(std::memory_order_acquire); }

  // How often the object at `path` was found by path (or by name) and released since the last
  // ResetCounts; for tests that check every object found is released exactly once.
  struct Counts {
    unsigned long found = 0;
    unsigned long released = 0;
  };
  static Counts CountsOf(const Path& path);
  static void ResetCounts();
  // How many configurations are in memory: the current one and those of which an object is
  // still held; for tests that check that a replaced configuration goes.
  static size_t TreesAlive();

  // The names of the numeric ids of child objects and attributes; NULL for an unknown id.
  static const char* ChildName(uint8_t id);
  static const char* AttributeName(uint8_t id);

 private:
  static std::atomic<unsigned long> generation_;
};

}  // namespace platform
