// Stand-in for the system's XML session library: NETCONF sessions with the management side, one
// RPC given as XML text at a time, replies handed out as libxml2 node sets.
//
// A reply is the reply text parsed with its blank text nodes kept; the node set holds the
// child nodes of its document element (an rpc-reply), in order. The set owns its document:
// free it with xs_node_set_free_rpc_reply_netconf only. Printing gives the reply text exactly as
// the peer sent it.
//
// Where sessions go: a responder in this process (SetXmlSessionResponder, for tests), else the
// responder program on the Unix-domain socket set with SetXmlSessionSocket; with neither, every
// launch fails. Every wait for the peer is bounded by the reply timeout, so a hung peer holds a
// caller for that long at most; a reply asked for while none is due comes back NULL at once.
// A reply longer than the reply bound (SetXmlSessionMaxReply) is refused from its length before
// any of it is read: it comes back NULL, the caller's thread can learn its length
// (TakeRefusedReply), and the session carries nothing more.
//
// Each session is used by one thread at a time; different sessions may be used at once.
#pragma once

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <cstdint>
#include <string>

namespace orvex {
struct xs_session_s;  // opaque
}

// Opens a NETCONF session; the arguments are reserved (0). NULL when no session can be had.
orvex::xs_session_s* xs_session_launch_netconf(const char* host, const char* user, int flags);
// Sends one RPC given as XML text; 0 when it was sent.
int xs_rpc_send_netconf(orvex::xs_session_s* session, const char* rpc);
// The reply to the last RPC sent, or NULL (none due, none within the timeout, or not XML).
xmlNodeSet* xs_rpc_get_reply_netconf(orvex::xs_session_s* session);
// The reply's text, malloc'ed (the caller frees it), or NULL when it cannot be printed.
char* xs_print_nodeset_to_buffer(xmlNodeSet* reply);
// Frees *reply (NULL accepted) and sets it to NULL.
void xs_node_set_free_rpc_reply_netconf(xmlNodeSet** reply);
// Ends the session and frees it (NULL accepted).
void xs_session_terminate(orvex::xs_session_s* session);
// Whether the session can still carry RPCs: false once its peer did not answer in time or sent
// a reply above the reply bound (nothing more is sent on it then), and for NULL.
bool xs_session_usable(const orvex::xs_session_s* session);

namespace platform {

class NetconfResponder;

// The in-process responder, or NULL to go to the socket again. It must outlive the sessions
// launched through it.
void SetXmlSessionResponder(NetconfResponder* responder);
// The responder program's socket ("" for none).
void SetXmlSessionSocket(const std::string& path);
// The bound of every wait for the peer, in milliseconds (default 10,000).
void SetXmlSessionReplyTimeout(int milliseconds);
// The longest reply text taken from the peer, in bytes (default 64 MiB, the socket's frame
// bound).
void SetXmlSessionMaxReply(uint32_t bytes);
// A reply refused for the reply bound: its length (0: none was) and the bound it broke.
struct RefusedReply {
  uint32_t length = 0;
  uint32_t bound = 0;
};
// The last reply refused on the calling thread since the last call, which clears it.
RefusedReply TakeRefusedReply();

}  // namespace platform
