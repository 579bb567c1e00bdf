#include "platform/TavHandle.h"

#include <cerrno>
#include <cstdlib>

#include "platform/ConfigDbTree.h"

namespace Calvory {
namespace Tav {

namespace {

using platform::configdb::AttributeLocked;
using platform::configdb::ChildLocked;
using platform::configdb::TreeLock;

// The attribute's value by id, copied under the tree lock; false when absent.
bool ValueOf(const orvex::cfgdb_object_s* object, const char* name, std::string& value) {
  if (object == nullptr || name == nullptr) return false;
  std::lock_guard<std::mutex> guard(TreeLock());
  const std::string* found = AttributeLocked(object, name);
  if (found == nullptr) return false;
  value = *found;
  return true;
}

}  // namespace

Handle Handle::getObject(uint8_t id, bool create) const {
  (void)create;
  if (object_ == nullptr) return Handle();
  std::lock_guard<std::mutex> guard(TreeLock());
  const char* childName = platform::ConfigDb::ChildName(id);
  const orvex::cfgdb_object_s* child = childName ? ChildLocked(object_, childName) : nullptr;
  const char* listName = platform::ConfigDb::AttributeName(id);
  if (child == nullptr && listName != nullptr) child = ChildLocked(object_, listName);
  return Handle(child);
}

bool Handle::getAttribute(uint8_t id, InetAddress& address, bool ipv6) const {
  std::string text;
  if (!ValueOf(object_, platform::ConfigDb::AttributeName(id), text)) return false;
  InetAddress parsed(text);
  if (parsed.family() != (ipv6 ? AF_INET6 : AF_INET)) return false;
  address = parsed;
  return true;
}

bool Handle::getAttribute(uint8_t id, unsigned& value) const {
  std::string text;
  if (!ValueOf(object_, platform::ConfigDb::AttributeName(id), text)) return false;
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  unsigned long long number = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || number > 0xffffffffULL) return false;
  value = static_cast<unsigned>(number);
  return true;
}

bool Handle::getAttribute(uint8_t id, std::string& value) const {
  return ValueOf(object_, platform::ConfigDb::AttributeName(id), value);
}

bool Handle::getAttribute(const char* name, std::string& value) const {
  return ValueOf(object_, name, value);
}

bool Handle::getToggle(uint8_t id, char& value) const {
  std::string text;
  bool set = ValueOf(object_, platform::ConfigDb::AttributeName(id), text) && text == "true";
  value = set ? 1 : 0;
  return set;
}

Handle Handle::getFirstSubObject() const {
  if (object_ == nullptr) return Handle();
  std::lock_guard<std::mutex> guard(TreeLock());
  if (object_->childOrder.empty()) return Handle();
  return Handle(ChildLocked(object_, object_->childOrder.front()));
}

Handle Handle::getNextSubObject(const Handle& element) const {
  if (object_ == nullptr || element.isNull()) return Handle();
  tav_object_t* cursor = const_cast<orvex::cfgdb_object_s*>(element.get());
  if (!cfgdb_access_visit_container(object_, &cursor, 0)) return Handle();
  return Handle(cursor);
}

}  // namespace Tav
}  // namespace Calvory
