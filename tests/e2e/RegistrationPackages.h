// Descriptor texts of three registered packages that import each other, kwmtest -> regmiddle ->
// regleaf (tests/e2e/registration.thrift shows them to Thrift clients). Every version names its
// fields anew; the Thrift field ids, and so the wire, stay the same.
#pragma once

#include <string>

#include "tests/registry/DescriptorText.h"

namespace e2e {

// The packages in the order they can first be registered (each imports the one before).
const char* const kRegisteredPackages[] = {"regleaf", "regmiddle", "kwmtest"};

// The package element of `package` in `version`; the leaf package defines field 2 only with
// `extra`. kwmtest's RPCs name the service daemon `daemon`.
inline std::string RegisteredPackage(const std::string& package, const std::string& version,
                                     const std::string& daemon = "test-serviced",
                                     bool extra = false) {
  using registrytest::Field;
  using registrytest::Message;
  using registrytest::Package;
  using registrytest::Rpc;
  if (package == "regleaf") {
    std::vector<std::string> fields = {Field("1", "value_" + version, "INT64")};
    if (extra) fields.push_back(Field("2", "extra_" + version, "INT64"));
    return Package(package, "", {Message("Leaf", fields)}, {});
  }
  if (package == "regmiddle") {
    return Package(package, "regleaf",
                   {Message("Middle", {Field("1", "text_" + version, "STRING"),
                                       Field("2", "leaf_" + version, "MESSAGE", "Leaf")})},
                   {});
  }
  return Package(package, "regmiddle",
                 {Message("Top", {Field("1", "number_" + version),
                                  Field("2", "middle_" + version, "MESSAGE", "Middle")})},
                 {Rpc("/kwmtest.TestService/Echo", "Top", "Top", daemon),
                  Rpc("/kwmtest.TestService/Hang", "Top", "Top", daemon)});
}

// A descriptor text holding that one package.
inline std::string RegisteredPackageText(const std::string& package, const std::string& version,
                                         const std::string& daemon = "test-serviced",
                                         bool extra = false) {
  return registrytest::Text({RegisteredPackage(package, version, daemon, extra)});
}

// The texts with which the registry refuses to replace a package while a call uses it.
inline std::string ReferencedText(const std::string& package) {
  return "Package " + package +
         " is referenced by RPCs issued by clients and so upgrade cannot be performed";
}
inline std::string DependantReferencedText(const std::string& dependant) {
  return "Dependant Package " + dependant +
         " is referenced by RPCs issued by client and so upgrade cannot be performed";
}

}  // namespace e2e
