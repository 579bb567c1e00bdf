/*
 * Builds kwmd configurations, starts and reloads the daemons the tests talk to, and measures what
 * a process holds by reading /proc. Configuration text is composed first and may be adjusted by
 * string edits; Start then writes it under the file root and launches the process, and Reload
 * swaps the file and sends SIGHUP. Several measuring functions build on FdTargetsOf, which maps
 * descriptor numbers to link texts, and match the inodes in those texts against other /proc
 * tables. They read a live process piece by piece, so a result is no atomic snapshot. A directory
 * that cannot be opened gives an empty result or -1.
 */
#include "tests/e2e/KwmdFixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMultiplexedProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;

namespace {

std::shared_ptr<TSocket> BoundedSocket(int port) {
  auto socket = std::make_shared<TSocket>("127.0.0.1", port);
  // No call of a test may hang: every read and write gives up after 10 s.
  socket->setRecvTimeout(10000);
  socket->setSendTimeout(10000);
  return socket;
}

}  // namespace

// Each layer wraps the one initialized before it, so the members must stay declared in this order:
// socket, transport, protocol, multiplexed.
KwmdConnection::KwmdConnection(int port, const std::string& service)
    : socket(BoundedSocket(port)),
      transport(std::make_shared<TBufferedTransport>(socket)),
      protocol(std::make_shared<TBinaryProtocol>(transport)),
      multiplexed(std::make_shared<TMultiplexedProtocol>(protocol, service)) {
  // Throws when nobody accepts on the port; the destructor does not run then, and the shared
  // pointers release the layers.
  transport->open();
}

KwmdConnection::~KwmdConnection() {
  // Closing can throw once the peer is gone, and an exception leaving a destructor would terminate
  // the whole test program.
  try {
    transport->close();
  } catch (...) {
  }
}

int KwmdConnection::LocalPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // The address was zeroed above, so a failed call gives port 0.
  getsockname(socket->getSocketFD(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

bool SocketEndedByPeer(int fd) {
  char byte;
  // MSG_PEEK leaves a waiting byte for the next real read, and MSG_DONTWAIT turns "nothing to read
  // yet" into EAGAIN instead of blocking.
  ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Zero bytes mean an orderly end of the stream. Unread data gives 1 and so counts as not ended,
  // even if the peer closed after sending it.
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

bool KwmdConnection::EndedByPeer() const { return SocketEndedByPeer(socket->getSocketFD()); }

namespace {
const char kSkipAuthentication[] = " skip-authentication=true";
}  // namespace

std::string Kwmd::RequireLogins(std::string configText) {
  std::string::size_type at = configText.find(kSkipAuthentication);
  // The array's size includes the terminating NUL, hence the minus one. The constant starts with a
  // space, so "sessions=8 skip-authentication=true" becomes "sessions=8" with no trailing blank.
  if (at != std::string::npos) configText.erase(at, sizeof kSkipAuthentication - 1);
  return configText;
}

std::string Kwmd::WithThriftPort(std::string configText, int port) {
  // Must match the wording in ConfigText. Once a port is set the phrase is gone, so a second call
  // returns its text unchanged.
  const std::string portZero = "address=127.0.0.1 port=0";
  std::string::size_type at = configText.find(portZero);
  if (at != std::string::npos) {
    configText.replace(at, portZero.size(), "address=127.0.0.1 port=" + std::to_string(port));
  }
  return configText;
}

std::string Kwmd::ConfigText(const std::string& serviceAddress, int maxConnections,
                             bool traceRequests) {
  // Port 0 lets the kernel pick a free port, so kwmd processes can run side by side; the real one
  // is learned from the running process.
  return "system services extension-service\n"
         "system services extension-service request-response thrift = sessions=" +
         std::to_string(maxConnections) + kSkipAuthentication +
         "\n"
         "system services extension-service request-response thrift clear-text = "
         "address=127.0.0.1 port=0\n"
         "system services extension-service service-daemon sample-serviced = address=" +
         serviceAddress +
         "\n" +
         (traceRequests ? "system services extension-service traceoptions flag thrift\n" : "");
}

CommandOutput OutputOf(const std::string& command) {
  CommandOutput ran;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return ran;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) ran.text.append(buffer, got);
  // This is a wait status, not a plain exit code: a command that exits with 1 gives 256 on Linux.
  ran.status = pclose(pipe);
  return ran;
}

int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  // The search resumes one character after the last match, so "aaa" holds "aa" twice.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string SampleDescriptorText() { return ReadWholeFile(SampleDescriptorPath()); }

bool Kwmd::Start(const std::string& configText, const std::string& descriptorText,
                 int maxDescriptors,
                 const std::vector<std::pair<std::string, std::string>>& descriptors,
                 const std::vector<std::string>& extraArgs) {
  root_.WriteFile("usr/lib/movi/sample.json",
                  descriptorText.empty() ? SampleDescriptorText() : descriptorText);
  for (const auto& descriptor : descriptors) {
    root_.WriteFile("usr/lib/movi/" + descriptor.first, descriptor.second);
  }
  root_.WriteFile("kwmd.conf", configText);
  std::vector<std::string> argv = {program_, "--config", root_.path() + "/kwmd.conf",
                                   "--file-root", root_.path()};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  if (maxDescriptors > 0) {
    // The shell sets the limit and becomes kwmd: same process, same pid.
    argv.insert(argv.begin(), {"/bin/sh", "-c",
                               "ulimit -n " + std::to_string(maxDescriptors) +
                                   " && exec \"$0\" \"$@\""});
  }
  return process_.Start(argv);
}

bool Kwmd::Reload(const std::string& configText, const std::string& expected) {
  // Taken before the signal, so that a matching line from the start or an earlier reload cannot
  // satisfy the wait.
  size_t from = process_.StdoutSize();
  // Replaced in one step, as a configuration file must be: written aside, then renamed.
  root_.WriteFile("kwmd.conf.new", configText);
  // A rename within one directory is atomic: kwmd reads either the old text or the new one, never
  // half of it.
  std::rename((root_.path() + "/kwmd.conf.new").c_str(), (root_.path() + "/kwmd.conf").c_str());
  process_.Signal(SIGHUP);
  return process_.WaitForOutput(expected, from);
}

int Kwmd::LastListeningPort() {
  process_.StdoutSize();
  std::string text = process_.output();
  const std::string marker = "kwmd: listening on ";
  // The last match counts, since a reload may have moved the server to another port.
  std::string::size_type at = text.rfind(marker);
  if (at == std::string::npos) return 0;
  std::string::size_type end = text.find(' ', at + marker.size());
  std::string address = text.substr(at + marker.size(), end - at - marker.size());
  return std::atoi(address.c_str() + address.rfind(':') + 1);
}

DaemonProcess* SampleServiceTest::service_ = nullptr;

void SampleServiceTest::SetUpTestSuite() {
  service_ = new DaemonProcess();
  ASSERT_TRUE(service_->Start({SampleServicedPath(), "--listen", "127.0.0.1:0"}))
      << service_->output();
}

void SampleServiceTest::TearDownTestSuite() {
  EXPECT_EQ(service_->Stop(), 0);
  delete service_;
  service_ = nullptr;
}

namespace {

std::string LinkTarget(const std::string& path) {
  char target[512] = {};
  // readlink adds no terminator, so its length is used; a failure, such as a descriptor closed
  // meanwhile, gives an empty string.
  ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The open descriptors of `pid` and what each refers to ("socket:[INODE]", "pipe:[INODE]", a
// path), by number; none when they cannot be read.
std::map<int, std::string> FdTargetsOf(pid_t pid) {
  std::map<int, std::string> targets;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return targets;
  while (dirent* entry = readdir(listing)) {
    // Skips "." and ".."; the other entries are named by descriptor number.
    if (entry->d_name[0] != '.') targets[std::atoi(entry->d_name)] = LinkTarget(dir + entry->d_name);
  }
  closedir(listing);
  return targets;
}

// The inodes of the process's Unix-domain sockets.
std::set<std::string> UnixSocketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 7 && fields >> field; ++i) {
    }
    // A line with fewer than seven fields leaves the stream failed and is skipped.
    if (fields) inodes.insert(field);  // the seventh: Inode
  }
  return inodes;
}

}  // namespace

std::vector<OpenDescriptor> DescriptorsOf(pid_t pid) {
  std::vector<OpenDescriptor> descriptors;
  const std::string proc = "/proc/" + std::to_string(pid);
  // The table covers the process's whole network namespace; matching it against the inodes of the
  // process's own descriptors narrows it down.
  const std::set<std::string> unixInodes = UnixSocketInodes(pid);
  for (const auto& open : FdTargetsOf(pid)) {
    OpenDescriptor d;
    d.fd = open.first;
    d.target = open.second;
    std::ifstream info(proc + "/fdinfo/" + std::to_string(d.fd));
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("flags:", 0) == 0) {
        d.closeOnExec = (std::strtol(line.c_str() + 6, nullptr, 8) & O_CLOEXEC) != 0;
      }
    }
    if (d.target.rfind("socket:[", 0) == 0) {
      // Cuts the 8 characters of "socket:[" and the closing bracket: "socket:[1234]" has 13
      // characters, and 13 - 9 leaves the 4 of "1234".
      d.unixSocket = unixInodes.count(d.target.substr(8, d.target.size() - 9)) != 0;
    }
    descriptors.push_back(d);
  }
  return descriptors;
}

namespace {

// The pipes (their "pipe:[inode]" names) that the sanitizer symbolizers among the children of
// `pid` read and write.
std::set<std::string> SymbolizerPipesOf(pid_t pid) {
  std::set<std::string> pipes;
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return pipes;
  while (dirent* entry = readdir(processes)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    std::ifstream stat(dir + "/stat");
    std::string line;
    std::getline(stat, line);
    // "PID (COMM) STATE PPID ...": the name may hold spaces, so it is read up to the last ')'.
    const std::string::size_type open = line.find('('), close = line.rfind(')');
    // A process that ended since the listing gives an empty line and is passed over here.
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    // The kernel cuts names to 15 characters, exactly the length of "llvm-symbolizer", so a
    // program with a version suffix matches too.
    if (comm.compare(0, 15, "llvm-symbolizer") != 0) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != pid) continue;
    // Both ends of a pipe show the same inode, so the child's standard input and output name the
    // pipes the parent holds.
    for (const char* fd : {"/fd/0", "/fd/1"}) pipes.insert(LinkTarget(dir + fd));
  }
  closedir(processes);
  // Unreadable links came back empty; left in, they would also exclude the parent's descriptors
  // whose target could not be read.
  pipes.erase("");
  return pipes;
}

}  // namespace

int OpenDescriptors(pid_t pid) {
  const int open = ProcEntries(pid, "fd");
  if (!kwmtest::kSanitized || open < 0) return open;
  const std::set<std::string> symbolizerPipes = SymbolizerPipesOf(pid);
  if (symbolizerPipes.empty()) return open;
  int count = 0;
  for (const auto& target : FdTargetsOf(pid)) count += symbolizerPipes.count(target.second) == 0;
  return count;
}

ProcessFigures FiguresOf(pid_t pid) {
  ProcessFigures figures;
  figures.threads = ProcEntries(pid, "task");
  figures.descriptors = OpenDescriptors(pid);
  figures.rssKb = ProcessStatusKb(pid, "VmRSS:");
  return figures;
}

std::string DescriptorListing(pid_t pid) {
  std::string listing;
  for (const auto& target : FdTargetsOf(pid)) {
    listing += std::to_string(target.first) + " -> " + target.second + "\n";
  }
  return listing;
}

void RecordFigures(const std::string& when, const ProcessFigures& figures) {
  ::testing::Test::RecordProperty(when + "_threads", figures.threads);
  ::testing::Test::RecordProperty(when + "_fds", figures.descriptors);
  ::testing::Test::RecordProperty(when + "_rss_kb", static_cast<int>(figures.rssKb));
}

long ProcessStatusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The field name needs its colon, or the number would not follow directly. stol skips the
    // blanks and stops before " kB".
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return 0;
}

int OwnThreads(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // The text ends in a newline, as does each thread's name below, so whole strings compare equal.
  const std::string name = ReadWholeFile(proc + "/comm");
  DIR* listing = opendir((proc + "/task").c_str());
  if (listing == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const std::string thread = ReadWholeFile(proc + "/task/" + entry->d_name + "/comm");
    if (thread == name || thread.compare(0, 4, "kwm-") == 0) ++count;
  }
  closedir(listing);
  return count;
}

int ProcEntries(pid_t pid, const char* dir) {
  DIR* listing = opendir(("/proc/" + std::to_string(pid) + "/" + dir).c_str());
  if (listing == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(listing);
  return count;
}

namespace {

// The inodes of the sockets that process `pid` holds open.
std::set<std::string> SocketInodesOf(pid_t pid) {
  std::set<std::string> inodes;
  for (const auto& target : FdTargetsOf(pid)) {
    const std::string& text = target.second;
    if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
  }
  return inodes;
}

}  // namespace

int TcpConnectionsTo(pid_t pid, int port) {
  const std::set<std::string> inodes = SocketInodesOf(pid);
  char portText[8];
  // The kernel's tables print ports as four upper-case hex digits: 8080 becomes ":1F90".
  std::snprintf(portText, sizeof portText, ":%04X", port);
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      // Queues and timer are each a pair joined by a colon and read as one field, which makes the
      // inode the tenth.
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // Comparing only the end serves both tables, whose addresses differ in width:
      // "0100007F:1F90" ends in ":1F90".
      const bool toPort = remote.size() > 5 && remote.compare(remote.size() - 5, 5, portText) == 0;
      if (toPort && inodes.count(inode) != 0) ++count;
    }
  }
  return count;
}

bool MakeCertificate(const kwmtest::TempDir& root, const std::string& name, bool mismatchedKey) {
  const std::string dir = root.path() + "/etc/kwm/certs/";
  const std::string base = dir + name;
  std::string command =
      "mkdir -p " + dir + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + base +
      ".key -out " + base + ".crt 2>/dev/null";
  if (mismatchedKey) {
    // Overwrites the key after the certificate was made from the first one, so both files are well
    // formed but do not belong together.
    command += " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out " +
               base + ".key 2>/dev/null";
  }
  // The steps are joined by &&, so status 0 means that each of them succeeded.
  return std::system(command.c_str()) == 0;
}

}  // namespace e2e
