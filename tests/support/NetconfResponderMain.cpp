// kwm-netconf-responder SOCKET: the scriptable NETCONF responder on a Unix-domain socket, for
// the XML session library's socket side. Prints "ready" once it listens; runs until killed.
//
// A connection's first frame says what it is: "L" a session (answered "L<id>", or "F" when the
// launch is refused), then one "R<rpc>" frame per RPC, answered "F" (send failed) or "S" and,
// unless no reply is scripted, "A" + the RPC's number (4 bytes) + '1'/'0' (printable) + the
// reply; the session ends with the connection. "C..." a control request: "Csessions" (answered
// "D" + the sessions' text), "Crule <rule>" or "Creset" (answered "O").
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/NetconfResponder.h"

namespace {

using platform::NetconfResponder;
namespace wire = platform::netconf_wire;

NetconfResponder g_responder;

std::string Number(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 3; i >= 0; --i, value >>= 8) bytes[i] = static_cast<char>(value & 0xff);
  return bytes;
}

void ServeSession(int fd) {
  const int id = g_responder.Launch();
  if (id < 0) {
    wire::WriteFrame(fd, "F", 5000);
    return;
  }
  wire::WriteFrame(fd, "L" + std::to_string(id), 5000);
  uint32_t count = 0;
  std::string frame;
  while (wire::ReadFrame(fd, frame, -1)) {
    if (frame.empty() || frame[0] != 'R') break;
    ++count;
    NetconfResponder::Answer answer = g_responder.Receive(id, frame.substr(1));
    if (!answer.sent) {
      if (!wire::WriteFrame(fd, "F", 5000)) break;
      continue;
    }
    if (!wire::WriteFrame(fd, "S", 5000)) break;
    if (answer.replied &&
        !wire::WriteFrame(fd, "A" + Number(count) + (answer.printable ? "1" : "0") + answer.reply,
                          5000)) {
      break;
    }
  }
  g_responder.Terminate(id);
}

void ServeControl(int fd, const std::string& request) {
  if (request == "Csessions") {
    wire::WriteFrame(fd, "D" + g_responder.SessionsText(), 5000);
  } else if (request == "Creset") {
    g_responder.Reset();
    wire::WriteFrame(fd, "O", 5000);
  } else if (request.compare(0, 6, "Crule ") == 0) {
    NetconfResponder::Rule rule;
    if (NetconfResponder::ParseRuleText(request.substr(6), rule)) {
      g_responder.Script(rule);
      wire::WriteFrame(fd, "O", 5000);
    } else {
      wire::WriteFrame(fd, "E", 5000);
    }
  }
}

void Serve(int fd) {
  std::string first;
  if (wire::ReadFrame(fd, first, 5000)) {
    if (first == "L") ServeSession(fd);
    else if (!first.empty() && first[0] == 'C') ServeControl(fd, first);
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kwm-netconf-responder SOCKET\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  sockaddr_un address{};
  const std::string path = argv[1];
  if (path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "kwm-netconf-responder: socket path too long\n");
    return 2;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  unlink(path.c_str());
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0) {
    std::perror("kwm-netconf-responder");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(Serve, fd).detach();
  }
}
