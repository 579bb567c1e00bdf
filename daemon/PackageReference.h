// The package reference of one call's RPC path, from before the RPC is looked up until the
// call no longer reads its descriptors: they stay valid exactly while it is held. Not admitted
// while the RPC's package is being replaced.
#pragma once

#include <string>

#include "libkwm/infra/ProtoDescManager.h"

namespace kwmd {

class PackageReference {
 public:
  explicit PackageReference(const std::string& rpcPath) : rpcPath_(rpcPath) {
    admitted_ = ProtoDescManager::GetInstance()->IncrRefCount(rpcPath_, &counted_) == 0;
  }
  ~PackageReference() {
    if (admitted_) ProtoDescManager::GetInstance()->DecrRefCount(rpcPath_, counted_);
  }
  PackageReference(const PackageReference&) = delete;
  PackageReference& operator=(const PackageReference&) = delete;

  bool admitted() const { return admitted_; }

 private:
  std::string rpcPath_;
  package_ref counted_;
  bool admitted_ = false;
};

}  // namespace kwmd
