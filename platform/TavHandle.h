// Stand-in for the configuration database's handle class and status type. A handle refers to
// one object of the tree (or to none: a null handle) and reads its child objects and attributes
// by numeric id (the ids of platform/ConfigDb.h). A handle is a plain pointer: copying it
// neither finds nor releases anything, and it is valid while the object found by path that it
// comes from (the object itself or one above it) is held.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ConfigDb.h"
#include "platform/InetAddress.h"

namespace Calvory {
namespace Tav {

// The configuration library's status descriptor.
struct StatusStruct {};

class Handle {
 public:
  explicit Handle(const orvex::cfgdb_object_s* object = nullptr) : object_(object) {}

  bool isNull() const { return object_ == nullptr; }
  const orvex::cfgdb_object_s* get() const { return object_; }

  // The child object with the id (a child object's id, or a list attribute's); a null handle
  // when there is none. `create` must be false.
  Handle getObject(uint8_t id, bool create) const;
  // True, with `address` filled, only when the attribute holds an address of the asked family:
  // IPv4 for `ipv6` false, IPv6 for true. `address` is untouched otherwise.
  bool getAttribute(uint8_t id, InetAddress& address, bool ipv6) const;
  // Fill the variable when the attribute is present (for `unsigned`: and a decimal number of 32
  // bits); leave it untouched and return false otherwise.
  bool getAttribute(uint8_t id, unsigned& value) const;
  bool getAttribute(uint8_t id, std::string& value) const;
  bool getAttribute(const char* name, std::string& value) const;
  // True when the toggle is set (the attribute holds "true"); `value` := 1 then, else 0.
  bool getToggle(uint8_t id, char& value) const;
  // The elements of a list object in order; a null handle ends the walk.
  Handle getFirstSubObject() const;
  Handle getNextSubObject(const Handle& element) const;

 private:
  const orvex::cfgdb_object_s* object_;
};

}  // namespace Tav

// The configuration library's status: a code of a component's status family.
template <int Component, int Family, typename Descriptor>
class StatusTemplate {
 public:
  explicit StatusTemplate(int code = 0) : code_(code) {}
  int code() const { return code_; }
  bool operator==(const StatusTemplate& other) const { return code_ == other.code_; }

 private:
  int code_;
};

}  // namespace Calvory
