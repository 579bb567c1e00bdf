// What the end-to-end tests share: a sample service daemon process, kwmd processes configured
// for it, and Thrift clients (the Thrift compiler's code for examples/sample.thrift).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TMultiplexedProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include "Sample.h"
#include "tests/e2e/DaemonProcess.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/Sanitized.h"
#include "tests/support/TempDir.h"

namespace e2e {

using kwmtest::kSanitized;

using kwmtest::LoopbackConnection;

// Whether the peer of the connected socket `fd` has ended the connection: a read would find the
// end of the stream (or an error) rather than wait. Reads nothing.
bool SocketEndedByPeer(int fd);

// What a command run by the shell wrote to its standard output, and its status as pclose gives
// it (-1: it could not be started).
struct CommandOutput {
  std::string text;
  int status = -1;
};
CommandOutput OutputOf(const std::string& command);

// How often `part` occurs in `text` (overlaps counted).
int CountOf(const std::string& text, const std::string& part);

// The whole content of a file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// A Thrift connection to kwmd, multiplexed under `service`.
struct KwmdConnection {
  KwmdConnection(int port, const std::string& service);
  ~KwmdConnection();

  // The connection's own port: kwmd knows the client by "host:" this port.
  int LocalPort() const;
  // Whether kwmd has ended the connection: a read would find the end of the stream (or an
  // error) rather than wait. Reads nothing.
  bool EndedByPeer() const;
  // A call that fails either way a dead service daemon can make it fail: an exception reply
  // naming UNAVAILABLE, or the connection lost. Empty when `call` did not fail so.
  template <typename Call>
  static std::string UnavailableOrLost(Call call);

  std::shared_ptr<apache::thrift::transport::TSocket> socket;
  std::shared_ptr<apache::thrift::transport::TBufferedTransport> transport;
  std::shared_ptr<apache::thrift::protocol::TBinaryProtocol> protocol;
  std::shared_ptr<apache::thrift::protocol::TMultiplexedProtocol> multiplexed;
};

// The same with the client of the sample API (multiplexed as "sample.Sample" by default).
struct SampleConnection : KwmdConnection {
  explicit SampleConnection(int port, const std::string& service = "sample.Sample")
      : KwmdConnection(port, service), client(multiplexed) {}

  sample_thrift::SampleClient client;
};

// A kwmd process with its own file root (the sample descriptor under /usr/lib/movi/) and its
// own configuration file.
class Kwmd {
 public:
  // Configuration text for a server on a free loopback port serving `maxConnections` at once,
  // with the sample service daemon at `serviceAddress`, tracing every request value unless
  // `traceRequests` is false. Calls need no login (the server skips authentication) unless
  // the text goes through RequireLogins.
  static std::string ConfigText(const std::string& serviceAddress, int maxConnections = 8,
                                bool traceRequests = true);
  static std::string RequireLogins(std::string configText);
  // `configText` with its Thrift server on `port`.
  static std::string WithThriftPort(std::string configText, int port);
  // Extra environment entries ("NAME=value") of the kwmd process, before Start.
  void SetEnvironment(std::vector<std::string> environment) {
    process_.SetEnvironment(std::move(environment));
  }
  // Another kwmd program to run (a benchmark compares two builds), before Start.
  void SetProgram(std::string path) { program_ = std::move(path); }

  // Starts kwmd with `configText` and the sample descriptor (or `descriptorText` in its
  // place); false (see output()) when it did not come up. After Stop it may be started again
  // on the same file root. With `maxDescriptors` kwmd runs with at most that many open
  // descriptors (ulimit -n). `descriptors` are further descriptor files (file name under
  // /usr/lib/movi/ -> text) and `extraArgs` further options.
  bool Start(const std::string& configText, const std::string& descriptorText = "",
             int maxDescriptors = 0,
             const std::vector<std::pair<std::string, std::string>>& descriptors = {},
             const std::vector<std::string>& extraArgs = {});
  int port() const { return process_.port(); }
  // Writes `configText` as the configuration file, sends SIGHUP and waits until stdout holds
  // `expected` after what it held before; false when it does not (see output()).
  bool Reload(const std::string& configText,
              const std::string& expected = "kwmd: configuration from");
  // The port of the last "listening on" line of stdout (0 without one).
  int LastListeningPort();
  DaemonProcess& process() { return process_; }
  bool running() const { return process_.pid() > 0; }
  pid_t pid() const { return process_.pid(); }
  // SIGTERM; the exit status.
  int Stop() { return process_.Stop(); }
  std::string output() { return process_.output(); }
  // The trace file's content so far.
  std::string Traces() const { return root_.ReadFile("var/log/kwm"); }
  const kwmtest::TempDir& root() const { return root_; }

 private:
  kwmtest::TempDir root_;
  DaemonProcess process_;
  std::string program_ = KwmdPath();
};

template <typename Call>
std::string KwmdConnection::UnavailableOrLost(Call call) {
  try {
    call();
  } catch (const apache::thrift::TApplicationException& e) {
    std::string text = e.what();
    return text.find("GRPC_STATUS_UNAVAILABLE") != std::string::npos ? "UNAVAILABLE" : "";
  } catch (const apache::thrift::transport::TTransportException&) {
    return "lost";
  }
  return "";
}

// The text of the sample API's descriptor file.
std::string SampleDescriptorText();

// A test suite whose tests share one sample service daemon process, started for the suite.
class SampleServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static std::string ServiceAddress() { return "127.0.0.1:" + std::to_string(service_->port()); }

  static DaemonProcess* service_;
};

// A figure in kB of /proc/PID/status ("VmRSS:", "VmHWM:"; "Threads:" gives a count); 0 when it
// cannot be read.
long ProcessStatusKb(pid_t pid, const std::string& field);

// Makes certificate `name` of the store under `root` with openssl: a self-signed certificate
// for 127.0.0.1 and its key, or (with `mismatchedKey`) a key of another certificate.
bool MakeCertificate(const kwmtest::TempDir& root, const std::string& name,
                     bool mismatchedKey = false);

// Entries of /proc/PID/`dir` (open descriptors "fd", threads "task"); -1 when it cannot be read.
int ProcEntries(pid_t pid, const char* dir);
// The descriptors process `pid` holds open, less the pipes to a sanitizer's symbolizer: a
// sanitizer build starts that child the first time it symbolizes a report (a suppressed one too)
// and keeps two pipe ends to it for the rest of the process's life.
int OpenDescriptors(pid_t pid);

// The daemon's own threads of process `pid`: those that carry the process's name or a "kwm-"
// role name. gRPC names its own threads (its executors grow with the load, up to twice the
// cores, and stay) and is left out.
int OwnThreads(pid_t pid);

// The TCP sockets of process `pid` connected to port `port` (in any state: one the peer closed
// still counts while the process holds it).
int TcpConnectionsTo(pid_t pid, int port);

// One open descriptor of a process, as /proc shows it.
struct OpenDescriptor {
  int fd = -1;
  std::string target;        // the link's text: a path, "socket:[INODE]", "pipe:[INODE]", ...
  bool closeOnExec = false;  // O_CLOEXEC in its fdinfo flags
  bool unixSocket = false;   // a Unix-domain socket (of /proc/PID/net/unix)
};
// The open descriptors of `pid` (none when it cannot be read).
std::vector<OpenDescriptor> DescriptorsOf(pid_t pid);

// What a process holds at one moment.
struct ProcessFigures {
  int threads = 0;
  int descriptors = 0;
  long rssKb = 0;
};
ProcessFigures FiguresOf(pid_t pid);
// What the process's descriptors are ("4 -> socket:[1234]", one a line), for failure messages.
std::string DescriptorListing(pid_t pid);
// Records `figures` as the test's properties "<when>_threads", "<when>_fds" and "<when>_rss_kb".
void RecordFigures(const std::string& when, const ProcessFigures& figures);

}  // namespace e2e
