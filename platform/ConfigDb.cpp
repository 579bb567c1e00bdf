#include "platform/ConfigDb.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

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

// Guarded by TreeLock(). Removed objects are kept in the graveyard so that a pointer that a
// reader got earlier never dangles; the stand-in's configurations are small.
cfgdb_object_s& Root() {
  static cfgdb_object_s root;
  return root;
}
std::vector<std::unique_ptr<cfgdb_object_s>>& Graveyard() {
  static std::vector<std::unique_ptr<cfgdb_object_s>> graveyard;
  return graveyard;
}
// Path text -> counts; guarded by TreeLock().
std::map<std::string, platform::ConfigDb::Counts>& CountMap() {
  static std::map<std::string, platform::ConfigDb::Counts> counts;
  return counts;
}

cfgdb_object_s* FindLocked(const std::vector<std::string>& path) {
  cfgdb_object_s* node = &Root();
  for (const std::string& name : path) {
    auto it = node->children.find(name);
    if (it == node->children.end()) return nullptr;
    node = it->second.get();
  }
  return node;
}

cfgdb_object_s* CreateLocked(cfgdb_object_s& root, const std::vector<std::string>& path) {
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

void BuryChildrenLocked(cfgdb_object_s& node) {
  for (auto& child : node.children) Graveyard().push_back(std::move(child.second));
  node.children.clear();
  node.childOrder.clear();
  node.attributes.clear();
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

void ApplyLocked(cfgdb_object_s& root, const std::vector<Entry>& entries) {
  for (const Entry& entry : entries) {
    cfgdb_object_s* node = CreateLocked(root, entry.path);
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
  cfgdb_object_s* found = FindLocked(names);
  if (found != nullptr) platform::configdb::CountFoundLocked(found);
  if (object) *object = found;
  return found ? 1 : 0;
}

extern "C" void tav_release_object(tav_object_t** object) {
  if (object == nullptr || *object == nullptr) return;
  std::lock_guard<std::mutex> guard(TreeLock());
  ++CountMap()[(*object)->path].released;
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

void ConfigDb::Set(const Path& path) {
  std::lock_guard<std::mutex> guard(TreeLock());
  CreateLocked(Root(), path);
  ++generation_;
}

void ConfigDb::SetAttribute(const Path& path, const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> guard(TreeLock());
  CreateLocked(Root(), path)->attributes[name] = value;
  ++generation_;
}

void ConfigDb::Remove(const Path& path) {
  if (path.empty()) {
    Clear();
    return;
  }
  std::lock_guard<std::mutex> guard(TreeLock());
  Path parentPath(path.begin(), path.end() - 1);
  cfgdb_object_s* parent = FindLocked(parentPath);
  if (!parent) return;
  auto it = parent->children.find(path.back());
  if (it == parent->children.end()) return;
  Graveyard().push_back(std::move(it->second));
  parent->children.erase(it);
  parent->childOrder.erase(
      std::find(parent->childOrder.begin(), parent->childOrder.end(), path.back()));
  ++generation_;
}

void ConfigDb::Clear() {
  std::lock_guard<std::mutex> guard(TreeLock());
  BuryChildrenLocked(Root());
  ++generation_;
}

bool ConfigDb::LoadText(const std::string& text, std::string& err) {
  std::vector<Entry> entries;
  if (!ParseText(text, entries, err)) return false;
  std::lock_guard<std::mutex> guard(TreeLock());
  ApplyLocked(Root(), entries);
  ++generation_;
  return true;
}

bool ConfigDb::ReplaceText(const std::string& text, std::string& err) {
  std::vector<Entry> entries;
  if (!ParseText(text, entries, err)) return false;
  std::lock_guard<std::mutex> guard(TreeLock());
  BuryChildrenLocked(Root());
  ApplyLocked(Root(), entries);
  ++generation_;
  return true;
}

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
