// kwmd.Netconf (examples/kwmd_netconf.thrift): NETCONF operations of the calling connection on
// the system's management side, through the library's NetConfSessionManager, on the
// connection's pool thread. Admitted by the login check of a package's call
// (AdmitLoggedInUnlessSkipped).
//
// The one-shot calls answer the printed reply, or an exception reply naming
// GRPC_STATUS_UNAVAILABLE when there was none; CommitNetConfConfig answers its code and error
// text. Without a NETCONF peer (UseNetconfPeer with no socket) every call is UNAVAILABLE. A reply
// above the Thrift object's max-message-size is refused unread (the session goes with it): the
// one-shot call answers UNAVAILABLE naming the bound, a commit -1 with the same text in `err`.
#pragma once

#include <string>
#include <vector>

#include "daemon/BuiltinServices.h"

namespace kwmd {

const std::vector<BuiltinMethod>& NetconfServiceMethods();

struct NetconfSettings;

// Points the XML session library at the configured peer and creates the NETCONF manager; the
// daemon calls it once, before it serves.
void UseNetconfPeer(const NetconfSettings& settings);

}  // namespace kwmd
