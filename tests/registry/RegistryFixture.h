// Shared helpers of the registry tests: the descriptor text builders of DescriptorText.h, and a
// fixture that gives every test its own file root and a registry created over it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "libkwm/infra/ProtoDescManager.h"
#include "tests/registry/DescriptorText.h"
#include "tests/support/TempDir.h"

namespace registrytest {

class RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override { ProtoDescManager::ResetInstance(); }

  // Creates the registry over what the file root holds now.
  ProtoDescManager* Start() {
    ProtoDescManager::ResetInstance();
    return ProtoDescManager::GetInstance();
  }
  ProtoDescManager* Registry() { return ProtoDescManager::GetInstance(); }

  void WriteFixed(const std::string& file, const std::string& text) {
    root.WriteFile("usr/lib/movi/" + file, text);
  }
  void WriteRegistered(const std::string& file, const std::string& text) {
    root.WriteFile("opt/lib/movi/" + file, text);
  }
  void MakeRegisteredDir() { root.Make("opt/lib/movi/.keep"); }

  // A changeable load as a stored file would give it.
  int LoadChangeable(const std::string& text, std::string& err) {
    return Registry()->ParseJSON(text, err, "", false, false, false);
  }
  void MustLoad(const std::string& text) {
    std::string err;
    ASSERT_EQ(LoadChangeable(text, err), 0) << err;
  }

  rpc_descriptor* Lookup(const std::string& path) {
    bool skip = false;
    return Registry()->GetRpcDesc(path, skip, "");
  }
  // The fields map that field 1 of the input message of `path` points at.
  const field_map* SubOf(const std::string& path) {
    rpc_descriptor* rpc = Lookup(path);
    if (!rpc || !rpc->inMsg) return nullptr;
    return rpc->inMsg->fields->at(1)->subMsgFields;
  }
  // The fields of the input message of the RPC at `path`.
  const field_map* FieldsOf(const std::string& path) {
    rpc_descriptor* rpc = Lookup(path);
    return rpc && rpc->inMsg ? rpc->inMsg->fields : nullptr;
  }

  kwmtest::TempDir root{true};
};

}  // namespace registrytest
