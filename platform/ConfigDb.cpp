#include "platform/ConfigDb.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unordered_map>

#include "platform/Assert.h"
#include "platform/ConfigDbTree.h"

using orvex::cfgdb_object_s;

namespace {

// What an attribute's value must be.
enum class Kind { kText, kAddress, kPort, kUnsigned, kToggle };

// The numeric ids inside an object. Child objects: 2 the clear-text server, 3 the SSL server,
// 7 the script object. Attributes (a list attribute is a child object of that name): 1 to 10.
struct IdName {
  uint8_t id;
  const char* name;
};
constexpr IdName kChildIds[] = {{2, "clear-text"}, {3, "ssl"}, {7, "script"}};
struct AttributeId {
  uint8_t id;
  const char* name;
  Kind kind;
};
constexpr AttributeId kAttributeIds[] = {
    {1, "address", Kind::kAddress},
    {2, "port", Kind::kPort},
    {3, "certificate", Kind::kText},
    {4, "sessions", Kind::kUnsigned},
    {5, "skip-authentication", Kind::kToggle},
    {6, "compression", Kind::kText},
    {8, "retry-count", Kind::kUnsigned},
    {9, "retry-interval", Kind::kUnsigned},
    {10, "socket-send-buffer-size", Kind::kUnsigned},
};

// The numbered attributes live in the server objects below "request-response"; elsewhere (a
// service daemon's "address" is host:port) a name carries no kind.
Kind KindOf(const std::vector<std::string>& path, const std::string& name) {
  if (std::find(path.begin(), path.end(), "request-response") == path.end()) return Kind::kText;
  for (const AttributeId& entry : kAttributeIds)
    if (name == entry.name) return entry.kind;
  return Kind::kText;
}

bool ParseUnsigned(const std::string& text, unsigned long high) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0 && value <= high;
}

bool IsAddressText(const std::string& text) {
  unsigned char room[16];
  return text.empty() || inet_pton(AF_INET, text.c_str(), room) == 1 ||
         inet_pton(AF_INET6, text.c_str(), room) == 1;
}

// Empty when `value` fits the kind, else the reason.
std::string KindError(Kind kind, const std::string& name, const std::string& value) {
  std::string assignment = name + "=" + value;
  switch (kind) {
    case Kind::kText:
      return "";
    case Kind::kAddress:
      return IsAddressText(value) ? "" : assignment + " is neither an IPv4 nor an IPv6 address";
    case Kind::kPort:
      return ParseUnsigned(value, 65535) ? "" : assignment + " is not a number from 0 to 65535";
    case Kind::kUnsigned:
      return ParseUnsigned(value, 4294967295UL)
                 ? ""
                 : assignment + " is not a number from 0 to 4294967295";
    case Kind::kToggle:
      return value == "true" || value == "false" ? "" : assignment + " is neither true nor false";
  }
  return "";
}

std::string PathText(const std::vector<std::string>& path) {
  std::string text;
  for (const std::string& name : path) text += (text.empty() ? "" : " ") + name;
  return text;
}

// One configuration: the root of a tree that never changes once it is published.
struct Tree {
  Tree() { ++LiveTrees(); }
  ~Tree() { --LiveTrees(); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  static std::atomic<size_t>& LiveTrees() {
    static std::atomic<size_t> live{0};
    return live;
  }
  cfgdb_object_s root;
};
using TreePtr = std::shared_ptr<const Tree>;

// The tree readers find objects in; guarded by TreeLock().
TreePtr& Current() {
  static TreePtr current = std::make_shared<Tree>();
  return current;
}
// The found objects not yet released, each with the tree it belongs to; guarded by TreeLock().
struct Hold {
  TreePtr tree;
  unsigned long count = 0;
};
std::unordered_map<const cfgdb_object_s*, Hold>& Holds() {
  static std::unordered_map<const cfgdb_object_s*, Hold> holds;
  return holds;
}
// Serialises the changes, each of which makes the next tree from the current one; taken before
// TreeLock.
std::mutex& ChangeLock() {
  static std::mutex lock;
  return lock;
}
// Path text -> counts; guarded by TreeLock().
std::map<std::string, platform::ConfigDb::Counts>& CountMap() {
  static std::map<std::string, platform::ConfigDb::Counts> counts;
  return counts;
}

// The object at `path` below `root`, or NULL; `Object` is the object type, const or not.
template <typename Object>
Object* Find(Object& root, const std::vector<std::string>& path) {
  Object* node = &root;
  for (const std::string& name : path) {
    auto it = node->children.find(name);
    if (it == node->children.end()) return nullptr;
    node = it->second.get();
  }
  return node;
}

cfgdb_object_s* Create(cfgdb_object_s& root, const std::vector<std::string>& path) {
  cfgdb_object_s* node = &root;
  for (const std::string& name : path) {
    std::unique_ptr<cfgdb_object_s>& child = node->children[name];
    if (!child) {
      child = std::make_unique<cfgdb_object_s>();
      child->path = node->path.empty() ? name : node->path + " " + name;
      node->childOrder.push_back(name);
    }
    node = child.get();
  }
  return node;
}

void CopyInto(const cfgdb_object_s& from, cfgdb_object_s& to) {
  to.path = from.path;
  to.childOrder = from.childOrder;
  to.attributes = from.attributes;
  for (const auto& child : from.children) {
    auto copy = std::make_unique<cfgdb_object_s>();
    CopyInto(*child.second, *copy);
    to.children.emplace(child.first, std::move(copy));
  }
}

// A change: `edit` turns a copy of the current tree (or, with `fresh`, an empty tree) into the
// next one, which is published unless `edit` returns false; whether it was. The tree replaced
// goes once no reader holds an object of it.
template <typename Edit>
bool Change(bool fresh, Edit edit) {
  std::lock_guard<std::mutex> changing(ChangeLock());
  auto next = std::make_shared<Tree>();
  if (!fresh) {
    TreePtr current;
    {
      std::lock_guard<std::mutex> guard(platform::configdb::TreeLock());
      current = Current();
    }
    CopyInto(current->root, next->root);
  }
  if (!edit(next->root)) return false;
  TreePtr replaced;  // freed after the lock is released
  std::lock_guard<std::mutex> guard(platform::configdb::TreeLock());
  replaced = std::move(Current());
  Current() = std::move(next);
  return true;
}

struct Entry {
  std::vector<std::string> path;
  std::vector<std::pair<std::string, std::string>> attrs;
};

bool ParseLine(const std::string& line, Entry& entry, std::string& err) {
  std::istringstream words(line);
  std::string word;
  bool inAttributes = false;
  while (words >> word) {
    if (word == "=") {
      inAttributes = true;
      continue;
    }
    if (!inAttributes) {
      entry.path.push_back(word);
      continue;
    }
    std::string::size_type eq = word.find('=');
    if (eq == std::string::npos || eq == 0) {
      err = "malformed attribute \"" + word + "\" in line \"" + line + "\"";
      return false;
    }
    std::string name = word.substr(0, eq), value = word.substr(eq + 1);
    std::string kindError = KindError(KindOf(entry.path, name), name, value);
    if (!kindError.empty()) {
      err = PathText(entry.path) + ": " + kindError;
      return false;
    }
    entry.attrs.emplace_back(name, value);
  }
  if (entry.path.empty()) {
    err = "no object path in line \"" + line + "\"";
    return false;
  }
  return true;
}

bool ParseText(const std::string& text, std::vector<Entry>& entries, std::string& err) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::string::size_type first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    Entry entry;
    if (!ParseLine(line, entry, err)) return false;
    entries.push_back(std::move(entry));
  }
  return true;
}

void Apply(cfgdb_object_s& root, const std::vector<Entry>& entries) {
  for (const Entry& entry : entries) {
    cfgdb_object_s* node = Create(root, entry.path);
    for (const auto& attr : entry.attrs) node->attributes[attr.first] = attr.second;
  }
}

}  // namespace

namespace platform {
namespace configdb {

std::mutex& TreeLock() {
  static std::mutex lock;
  return lock;
}

const cfgdb_object_s* ChildLocked(const cfgdb_object_s* parent, const std::string& name) {
  if (parent == nullptr) return nullptr;
  auto it = parent->children.find(name);
  return it == parent->children.end() ? nullptr : it->second.get();
}

const std::string* AttributeLocked(const cfgdb_object_s* object, const std::string& name) {
  if (object == nullptr) return nullptr;
  auto it = object->attributes.find(name);
  return it == object->attributes.end() ? nullptr : &it->second;
}

void CountFoundLocked(const cfgdb_object_s* object) { ++CountMap()[object->path].found; }

}  // namespace configdb
}  // namespace platform

using platform::configdb::TreeLock;

extern "C" int tav_get_object_by_path(void* db, const char** path, tav_object_t** object,
                                      int flags) {
  (void)db;
  (void)flags;
  if (object) *object = nullptr;
  if (!path) return 0;
  std::vector<std::string> names;
  for (const char** p = path; *p; ++p) names.emplace_back(*p);
  std::lock_guard<std::mutex> guard(TreeLock());
  const cfgdb_object_s* found = Find(Current()->root, names);
  if (found == nullptr) return 0;
  platform::configdb::CountFoundLocked(found);
  if (object == nullptr) return 1;  // nothing to release
  Hold& hold = Holds()[found];
  if (!hold.tree) hold.tree = Current();
  ++hold.count;
  *object = const_cast<cfgdb_object_s*>(found);
  return 1;
}

extern "C" void tav_release_object(tav_object_t** object) {
  if (object == nullptr || *object == nullptr) return;
  TreePtr last;  // an old tree whose last hold this was goes after the lock is released
  std::lock_guard<std::mutex> guard(TreeLock());
  auto hold = Holds().find(*object);
  // Releasing what was not found (or was released already) is a fault of the caller.
  KWM_ASSERT(hold != Holds().end());
  ++CountMap()[(*object)->path].released;
  if (--hold->second.count == 0) {
    last = std::move(hold->second.tree);
    Holds().erase(hold);
  }
  *object = nullptr;
}

extern "C" int tav_get_object_by_name(const tav_object_t* parent, const char* name,
                                      tav_object_t** child, int flags) {
  (void)flags;
  if (child) *child = nullptr;
  if (parent == nullptr || name == nullptr) return 0;
  std::lock_guard<std::mutex> guard(TreeLock());
  const cfgdb_object_s* found = platform::configdb::ChildLocked(parent, name);
  if (child) *child = const_cast<cfgdb_object_s*>(found);
  return found ? 1 : 0;
}

extern "C" const char* tav_get_attribute(tav_object_t* object, const char* name) {
  if (!object || !name) return nullptr;
  std::lock_guard<std::mutex> guard(TreeLock());
  const std::string* value = platform::configdb::AttributeLocked(object, name);
  return value ? value->c_str() : nullptr;
}

extern "C" int cfgdb_access_visit_container(const tav_object_t* container, tav_object_t** element,
                                            int flags) {
  (void)flags;
  if (container == nullptr || element == nullptr) return 0;
  std::lock_guard<std::mutex> guard(TreeLock());
  const std::vector<std::string>& order = container->childOrder;
  auto next = order.begin();
  if (*element != nullptr) {
    // The element after the current one, by its name in the container's order.
    const std::string& path = (*element)->path;
    std::string name = path.substr(path.rfind(' ') + 1);
    next = std::find(order.begin(), order.end(), name);
    if (next != order.end()) ++next;
  }
  *element = next == order.end()
                 ? nullptr
                 : const_cast<cfgdb_object_s*>(platform::configdb::ChildLocked(container, *next));
  return *element != nullptr ? 1 : 0;
}

extern "C" int cfgdb_access_attribute_by_name(const tav_object_t* element, const char* name,
                                              cfgdb_access_attribute_s* attribute) {
  if (element == nullptr || name == nullptr || attribute == nullptr) return 0;
  std::lock_guard<std::mutex> guard(TreeLock());
  if (platform::configdb::AttributeLocked(element, name) == nullptr) return 0;
  attribute->element = element;
  attribute->name = name;
  return 1;
}

extern "C" int cfgdb_access_attribute_string(char* buffer, size_t size,
                                             const cfgdb_access_attribute_s* attribute) {
  if (buffer == nullptr || size == 0 || attribute == nullptr || attribute->element == nullptr)
    return -1;
  std::lock_guard<std::mutex> guard(TreeLock());
  const std::string* value =
      platform::configdb::AttributeLocked(attribute->element, attribute->name);
  if (value == nullptr) return -1;
  size_t length = std::min(value->size(), size - 1);
  value->copy(buffer, length);
  buffer[length] = '\0';
  return static_cast<int>(length);
}

extern "C" void cfgdb_access_attribute_invalidate(cfgdb_access_attribute_s* attribute) {
  if (attribute == nullptr) return;
  attribute->element = nullptr;
  attribute->name.clear();
}

extern "C" void cfgdb_access_release(tav_object_t* element) { (void)element; }

namespace platform {

HeldObject::HeldObject(const std::vector<std::string>& path) {
  std::vector<const char*> names;
  for (const std::string& name : path) names.push_back(name.c_str());
  names.push_back(nullptr);
  tav_get_object_by_path(nullptr, names.data(), &object_, 0);
}

HeldObject::HeldObject(const char* const* path) {
  tav_get_object_by_path(nullptr, const_cast<const char**>(path), &object_, 0);
}

HeldObject::~HeldObject() { tav_release_object(&object_); }

bool HeldObject::Attribute(const char* name, std::string& value) const {
  const char* text = object_ ? tav_get_attribute(object_, name) : nullptr;
  if (text == nullptr) return false;
  value = text;
  return true;
}

void ConfigDb::Set(const Path& path) {
  Change(false, [&](cfgdb_object_s& root) {
    Create(root, path);
    return true;
  });
  ++generation_;
}

void ConfigDb::SetAttribute(const Path& path, const std::string& name, const std::string& value) {
  Change(false, [&](cfgdb_object_s& root) {
    Create(root, path)->attributes[name] = value;
    return true;
  });
  ++generation_;
}

void ConfigDb::Remove(const Path& path) {
  if (path.empty()) {
    Clear();
    return;
  }
  const bool removed = Change(false, [&](cfgdb_object_s& root) {
    cfgdb_object_s* parent = Find(root, Path(path.begin(), path.end() - 1));
    if (parent == nullptr || parent->children.erase(path.back()) == 0) return false;
    parent->childOrder.erase(
        std::find(parent->childOrder.begin(), parent->childOrder.end(), path.back()));
    return true;
  });
  if (removed) ++generation_;
}

void ConfigDb::Clear() {
  Change(true, [](cfgdb_object_s&) { return true; });
  ++generation_;
}

bool ConfigDb::LoadText(const std::string& text, std::string& err) {
  std::vector<Entry> entries;
  if (!ParseText(text, entries, err)) return false;
  Change(false, [&](cfgdb_object_s& root) {
    Apply(root, entries);
    return true;
  });
  ++generation_;
  return true;
}

bool ConfigDb::ReplaceText(const std::string& text, std::string& err) {
  std::vector<Entry> entries;
  if (!ParseText(text, entries, err)) return false;
  Change(true, [&](cfgdb_object_s& root) {
    Apply(root, entries);
    return true;
  });
  ++generation_;
  return true;
}

size_t ConfigDb::TreesAlive() { return Tree::LiveTrees().load(); }

ConfigDb::Counts ConfigDb::CountsOf(const Path& path) {
  std::lock_guard<std::mutex> guard(TreeLock());
  auto it = CountMap().find(PathText(path));
  return it == CountMap().end() ? Counts() : it->second;
}

void ConfigDb::ResetCounts() {
  std::lock_guard<std::mutex> guard(TreeLock());
  CountMap().clear();
}

const char* ConfigDb::ChildName(uint8_t id) {
  for (const IdName& entry : kChildIds)
    if (entry.id == id) return entry.name;
  return nullptr;
}

const char* ConfigDb::AttributeName(uint8_t id) {
  for (const AttributeId& entry : kAttributeIds)
    if (entry.id == id) return entry.name;
  return nullptr;
}

std::atomic<unsigned long> ConfigDb::generation_{0};

}  // namespace platform
