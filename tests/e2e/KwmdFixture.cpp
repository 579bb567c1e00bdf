#include "tests/e2e/KwmdFixture.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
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

KwmdConnection::KwmdConnection(int port, const std::string& service)
    : socket(BoundedSocket(port)),
      transport(std::make_shared<TBufferedTransport>(socket)),
      protocol(std::make_shared<TBinaryProtocol>(transport)),
      multiplexed(std::make_shared<TMultiplexedProtocol>(protocol, service)) {
  transport->open();
}

KwmdConnection::~KwmdConnection() {
  try {
    transport->close();
  } catch (...) {
  }
}

int KwmdConnection::LocalPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(socket->getSocketFD(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

bool KwmdConnection::EndedByPeer() const {
  char byte;
  ssize_t n = recv(socket->getSocketFD(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

namespace {
const char kSkipAuthentication[] = " skip-authentication=true";
}  // namespace

std::string Kwmd::RequireLogins(std::string configText) {
  std::string::size_type at = configText.find(kSkipAuthentication);
  if (at != std::string::npos) configText.erase(at, sizeof kSkipAuthentication - 1);
  return configText;
}

std::string Kwmd::WithThriftPort(std::string configText, int port) {
  const std::string portZero = "address=127.0.0.1 port=0";
  std::string::size_type at = configText.find(portZero);
  if (at != std::string::npos) {
    configText.replace(at, portZero.size(), "address=127.0.0.1 port=" + std::to_string(port));
  }
  return configText;
}

std::string Kwmd::ConfigText(const std::string& serviceAddress, int maxConnections,
                             bool traceRequests) {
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
  std::vector<std::string> argv = {KwmdPath(), "--config", root_.path() + "/kwmd.conf",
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
  size_t from = process_.StdoutSize();
  root_.WriteFile("kwmd.conf", configText);
  process_.Signal(SIGHUP);
  return process_.WaitForOutput(expected, from);
}

int Kwmd::LastListeningPort() {
  process_.StdoutSize();
  std::string text = process_.output();
  const std::string marker = "kwmd: listening on ";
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

int ProcessEntries(pid_t pid, const char* dir) {
  DIR* listing = opendir(("/proc/" + std::to_string(pid) + "/" + dir).c_str());
  if (listing == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(listing);
  return count;
}

ProcessFigures FiguresOf(pid_t pid) {
  ProcessFigures figures;
  figures.threads = ProcessEntries(pid, "task");
  figures.descriptors = ProcessEntries(pid, "fd");
  figures.rssKb = ProcessStatusKb(pid, "VmRSS:");
  return figures;
}

void RecordFigures(const std::string& when, const ProcessFigures& figures) {
  ::testing::Test::RecordProperty(when + "_threads", figures.threads);
  ::testing::Test::RecordProperty(when + "_fds", figures.descriptors);
  ::testing::Test::RecordProperty(when + "_rss_kb", static_cast<int>(figures.rssKb));
}

long ProcessStatusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return 0;
}

}  // namespace e2e
