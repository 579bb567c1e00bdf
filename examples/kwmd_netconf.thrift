// kwmd's own NETCONF service: management RPCs, CLI commands and configuration commits on the
// system's management side. Clients multiplex it as "kwmd.Netconf" over the same connection as
// the packages' RPCs; unless kwmd skips authentication, its calls need a login (kwmd.Session)
// like those of any package.
//
// The three one-shot calls answer the management side's printed reply, whatever it reports; a
// call that got no reply (no session, not sent, no answer) fails with an exception naming
// GRPC_STATUS_UNAVAILABLE. Without a configured NETCONF peer every call fails that way.

namespace cpp kwmd_thrift
namespace py kwmd_netconf

struct CommitRequest {
  1: optional string config,
  2: optional string format,       // "text", "set", "xml" (well-formed XML content) or "json"
  3: optional string action,       // "merge", "replace", "patch", "override", "update",
                                   // "factory-default" (no configuration)
  4: optional string commit_xml,   // empty: the default commit
  5: optional i32 mode,            // 3 the connection's ephemeral instance (kept until it
                                   // ends), 2 batch, any other value exclusive (the lock)
}

struct CommitReply {
  1: i32 code,                     // 0 done, 2000 refused, -1 no reply
  2: string err,                   // the error texts, joined by ":"; warnings too
}

service Netconf {
  // A CLI command; format "text", "xml", anything else json.
  string ExecuteCliCommand(1: string command, 2: string format),
  // The RPC `rpc` with `params` as its elements (a value "True": an empty element).
  string ExecuteNetConfRpc(1: string rpc, 2: map<string, string> params, 3: string format),
  // A whole RPC given as XML; the reply's first default namespace declaration is removed.
  string ExecuteXMLCommand(1: string xml),
  CommitReply CommitNetConfConfig(1: CommitRequest request),
}
