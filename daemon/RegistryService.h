// kwmd.Registry (examples/kwmd_registry.thrift): registers an API package while kwmd runs.
// RegisterService hands the descriptor text to the registry's RegisterService on the calling
// connection's pool thread and answers with the registry's verdict, its failure text unchanged.
// Local connections may call it, and others once logged in as an authorized user
// (AdmitLocalPeerOrAuthorizedUser).
#pragma once

#include <vector>

#include "daemon/BuiltinServices.h"

namespace kwmd {

const std::vector<BuiltinMethod>& RegistryServiceMethods();

}  // namespace kwmd
