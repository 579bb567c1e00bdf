#include "platform/ConfigDb.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

struct tav_object {
  std::map<std::string, std::unique_ptr<tav_object>> children;
  std::map<std::string, std::string> attributes;
};

namespace {

std::mutex& TreeLock() {
  static std::mutex lock;
  return lock;
}

// Guarded by TreeLock(). Removed objects are kept in the graveyard so that a pointer that a
// reader got earlier never dangles; the stand-in's configurations are small.
tav_object& Root() {
  static tav_object root;
  return root;
}
std::vector<std::unique_ptr<tav_object>>& Graveyard() {
  static std::vector<std::unique_ptr<tav_object>> graveyard;
  return graveyard;
}

tav_object* FindLocked(const std::vector<std::string>& path) {
  tav_object* node = &Root();
  for (const std::string& name : path) {
    auto it = node->children.find(name);
    if (it == node->children.end()) return nullptr;
    node = it->second.get();
  }
  return node;
}

tav_object* CreateLocked(const std::vector<std::string>& path) {
  tav_object* node = &Root();
  for (const std::string& name : path) {
    std::unique_ptr<tav_object>& child = node->children[name];
    if (!child) child = std::make_unique<tav_object>();
    node = child.get();
  }
  return node;
}

bool ParseLine(const std::string& line, std::vector<std::string>& path,
               std::vector<std::pair<std::string, std::string>>& attrs, std::string& err) {
  std::istringstream words(line);
  std::string word;
  bool inAttributes = false;
  while (words >> word) {
    if (word == "=") {
      inAttributes = true;
      continue;
    }
    if (!inAttributes) {
      path.push_back(word);
      continue;
    }
    std::string::size_type eq = word.find('=');
    if (eq == std::string::npos || eq == 0) {
      err = "malformed attribute \"" + word + "\" in line \"" + line + "\"";
      return false;
    }
    attrs.emplace_back(word.substr(0, eq), word.substr(eq + 1));
  }
  if (path.empty()) {
    err = "no object path in line \"" + line + "\"";
    return false;
  }
  return true;
}

}  // namespace

extern "C" int tav_get_object_by_path(void* db, const char** path, tav_object_t** object,
                                      int flags) {
  (void)db;
  (void)flags;
  if (object) *object = nullptr;
  if (!path) return 0;
  std::vector<std::string> names;
  for (const char** p = path; *p; ++p) names.emplace_back(*p);
  std::lock_guard<std::mutex> guard(TreeLock());
  tav_object* found = FindLocked(names);
  if (object) *object = found;
  return found ? 1 : 0;
}

extern "C" const char* tav_get_attribute(tav_object_t* object, const char* name) {
  if (!object || !name) return nullptr;
  std::lock_guard<std::mutex> guard(TreeLock());
  auto it = object->attributes.find(name);
  return it == object->attributes.end() ? nullptr : it->second.c_str();
}

namespace platform {

void ConfigDb::Set(const Path& path) {
  std::lock_guard<std::mutex> guard(TreeLock());
  CreateLocked(path);
  ++platform::ConfigDb::generation_;
}

void ConfigDb::SetAttribute(const Path& path, const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> guard(TreeLock());
  CreateLocked(path)->attributes[name] = value;
  ++platform::ConfigDb::generation_;
}

void ConfigDb::Remove(const Path& path) {
  if (path.empty()) {
    Clear();
    return;
  }
  std::lock_guard<std::mutex> guard(TreeLock());
  Path parentPath(path.begin(), path.end() - 1);
  tav_object* parent = FindLocked(parentPath);
  if (!parent) return;
  auto it = parent->children.find(path.back());
  if (it == parent->children.end()) return;
  Graveyard().push_back(std::move(it->second));
  parent->children.erase(it);
  ++platform::ConfigDb::generation_;
}

void ConfigDb::Clear() {
  std::lock_guard<std::mutex> guard(TreeLock());
  for (auto& child : Root().children) Graveyard().push_back(std::move(child.second));
  Root().children.clear();
  Root().attributes.clear();
  ++platform::ConfigDb::generation_;
}

bool ConfigDb::LoadText(const std::string& text, std::string& err) {
  struct Entry {
    Path path;
    std::vector<std::pair<std::string, std::string>> attrs;
  };
  std::vector<Entry> entries;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::string::size_type first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    Entry entry;
    if (!ParseLine(line, entry.path, entry.attrs, err)) return false;
    entries.push_back(std::move(entry));
  }
  std::lock_guard<std::mutex> guard(TreeLock());
  for (const Entry& entry : entries) {
    tav_object* node = CreateLocked(entry.path);
    for (const auto& attr : entry.attrs) node->attributes[attr.first] = attr.second;
  }
  ++platform::ConfigDb::generation_;
  return true;
}

std::atomic<unsigned long> ConfigDb::generation_{0};

}  // namespace platform
