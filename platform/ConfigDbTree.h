// The configuration database stand-in's tree, shared by its two source files (the tav_ calls and
// the handle class). Not for the library.
//
// Every change of the configuration makes a new tree and publishes it in one step; a published
// tree never changes. An object found by path keeps its whole tree alive until it is released,
// so that a reader on any thread may read it (and the objects below it) while the configuration
// is replaced; a tree goes when it is no longer the current one and its last found object is
// released.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ConfigDb.h"

namespace orvex {

struct cfgdb_object_s {
  std::string path;  // the names from the root, blank-separated (for the found/released counts)
  std::map<std::string, std::unique_ptr<cfgdb_object_s>> children;
  std::vector<std::string> childOrder;  // child names in the order they were made
  std::map<std::string, std::string> attributes;
};

}  // namespace orvex

namespace platform {
namespace configdb {

// Guards the current tree's pointer, the holds on found objects and the counts; a leaf lock.
// The objects of a published tree never change: reading them needs only a hold.
std::mutex& TreeLock();

// Requires TreeLock held. The child named `name`, or NULL.
const orvex::cfgdb_object_s* ChildLocked(const orvex::cfgdb_object_s* parent,
                                         const std::string& name);
// Requires TreeLock held. The attribute's value, or NULL.
const std::string* AttributeLocked(const orvex::cfgdb_object_s* object, const std::string& name);
// Requires TreeLock held. Counts one finding of `object`.
void CountFoundLocked(const orvex::cfgdb_object_s* object);

}  // namespace configdb
}  // namespace platform
