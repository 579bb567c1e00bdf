// kwm-register: registers a service's descriptor file with a running kwmd (kwmd.Registry), which
// serves its packages at once and loads them again at every later start.
//
//   kwm-register [--connect HOST:PORT] [--user NAME [--password-file FILE]] --id ID
//                [--target HOST:PORT] [--skip-login-check] FILE
//
//   --connect HOST:PORT  where kwmd listens (default 127.0.0.1:9090; [ADDR]:PORT for IPv6)
//   --user NAME          log in as NAME first (kwmd.Session): needed unless kwm-register runs
//                        on kwmd's own machine; the password is asked on the terminal
//   --password-file FILE read the password from the first line of FILE instead (never from
//                        the command line, where other users could see it)
//   --id ID              the register id: the text is stored as /opt/lib/movi/ID.json
//   --target HOST:PORT   serve every RPC of the packages there (default: each RPC's daemon name)
//   --skip-login-check   calls of these packages need no login
//
// Prints one line. Exit status: 0 registered; 1 refused (the login, the registry's text, or kwmd's reason);
// 2 bad usage, an unreadable file, or no answer from kwmd.
#include <thrift/TApplicationException.h>
#include <thrift/TOutput.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TMultiplexedProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "Registry.h"
#include "Session.h"

namespace {

const char kUsage[] =
    "usage: kwm-register [--connect HOST:PORT] [--user NAME [--password-file FILE]] --id ID "
    "[--target HOST:PORT] [--skip-login-check] FILE";

// How long a registration may take before kwm-register gives up on kwmd.
constexpr int kCallTimeoutMs = 60000;
constexpr int kConnectTimeoutMs = 10000;

struct Options {
  std::string host = "127.0.0.1";
  int port = 9090;
  std::string connect = "127.0.0.1:9090";
  std::string id;
  bool idGiven = false;  // an empty id given goes to kwmd, which says why it refuses it
  std::string target;
  bool skipLoginCheck = false;
  std::string file;
  std::string user;          // empty: no login
  std::string passwordFile;  // empty: ask on the terminal
};

int Usage(const std::string& complaint) {
  std::fprintf(stderr, "kwm-register: %s (%s)\n", complaint.c_str(), kUsage);
  return 2;
}

// Splits HOST:PORT ([ADDR]:PORT for an IPv6 address).
bool ParseAddress(const std::string& text, std::string& host, int& port) {
  std::string::size_type colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  char* end = nullptr;
  long value = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || value < 1 || value > 65535) return false;
  port = static_cast<int>(value);
  return true;
}

// Returns -1 when the options were understood, else the exit status.
int ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::printf("%s\n", kUsage);
      return 0;
    }
    if (option == "--skip-login-check") {
      options.skipLoginCheck = true;
      continue;
    }
    if (option.rfind("--", 0) != 0) {
      if (!options.file.empty()) return Usage("only one FILE is registered at a time");
      options.file = option;
      continue;
    }
    if (i + 1 >= argc) return Usage("missing value of " + option);
    std::string value = argv[++i];
    if (option == "--connect") {
      if (!ParseAddress(value, options.host, options.port)) {
        return Usage("--connect takes HOST:PORT");
      }
      options.connect = value;
    } else if (option == "--id") {
      options.id = value;
      options.idGiven = true;
    } else if (option == "--target") {
      options.target = value;
    } else if (option == "--user") {
      options.user = value;
    } else if (option == "--password-file") {
      options.passwordFile = value;
    } else {
      return Usage("unknown option " + option);
    }
  }
  if (!options.idGiven) return Usage("--id is required");
  if (options.user.empty() && !options.passwordFile.empty()) {
    return Usage("--password-file goes with --user");
  }
  if (options.file.empty()) return Usage("FILE is required");
  return -1;
}

bool ReadFile(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  content = text.str();
  return !in.bad();
}

// The line printed for a text that may end in a newline of its own.
std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The first line of `path`, without its line end.
bool ReadPasswordFile(const std::string& path, std::string& password) {
  std::string content;
  if (!ReadFile(path, content)) return false;
  password = content.substr(0, content.find('\n'));
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return true;
}

// Asks for the password of `user` on the controlling terminal, without echo.
bool AskPassword(const std::string& user, std::string& password) {
  int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return false;
  termios saved{};
  const bool isTerminal = tcgetattr(tty, &saved) == 0;
  if (isTerminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  std::string prompt = "Password for " + user + ": ";
  ssize_t ignored = write(tty, prompt.data(), prompt.size());
  password.clear();
  char c;
  while (read(tty, &c, 1) == 1 && c != '\n') password += c;
  if (isTerminal) tcsetattr(tty, TCSAFLUSH, &saved);
  ignored = write(tty, "\n", 1);
  (void)ignored;
  close(tty);
  return isTerminal;
}

// Logs the connection of `protocol` in; 0, or the exit status after saying why not.
int LogIn(const std::shared_ptr<apache::thrift::protocol::TProtocol>& protocol,
          const Options& options, std::string password) {
  kwmd_thrift::SessionClient session(
      std::make_shared<apache::thrift::protocol::TMultiplexedProtocol>(protocol, "kwmd.Session"));
  kwmd_thrift::LoginRequest request;
  request.__set_user(options.user);
  request.__set_password(password);
  password.assign(password.size(), '\0');
  kwmd_thrift::LoginReply reply;
  session.Login(reply, request);
  request.password.assign(request.password.size(), '\0');
  if (reply.success) return 0;
  std::fprintf(stderr, "kwm-register: login as %s refused: %s\n", options.user.c_str(),
               OneLine(reply.message).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Thrift's own messages would make a second line; every failure is reported below.
  apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
  Options options;
  int status = ParseOptions(argc, argv, options);
  if (status >= 0) return status;

  std::string descriptor;
  if (!ReadFile(options.file, descriptor)) {
    std::fprintf(stderr, "kwm-register: cannot read %s\n", options.file.c_str());
    return 2;
  }
  std::string password;
  if (!options.user.empty()) {
    const bool read = options.passwordFile.empty() ? AskPassword(options.user, password)
                                                   : ReadPasswordFile(options.passwordFile, password);
    if (!read) {
      std::fprintf(stderr, "kwm-register: cannot read the password of %s (%s)\n",
                   options.user.c_str(),
                   options.passwordFile.empty() ? "no terminal; give --password-file"
                                                : options.passwordFile.c_str());
      return 2;
    }
  }
  kwmd_thrift::RegisterRequest request;
  request.__set_descriptor(descriptor);
  request.__set_register_id(options.id);
  request.__set_target(options.target);
  request.__set_skip_login_check(options.skipLoginCheck);

  using apache::thrift::protocol::TBinaryProtocol;
  using apache::thrift::protocol::TMultiplexedProtocol;
  using apache::thrift::transport::TBufferedTransport;
  using apache::thrift::transport::TSocket;
  auto socket = std::make_shared<TSocket>(options.host, options.port);
  socket->setConnTimeout(kConnectTimeoutMs);
  socket->setRecvTimeout(kCallTimeoutMs);
  socket->setSendTimeout(kCallTimeoutMs);
  auto transport = std::make_shared<TBufferedTransport>(socket);
  auto protocol = std::make_shared<TBinaryProtocol>(transport);
  kwmd_thrift::RegistryClient client(std::make_shared<TMultiplexedProtocol>(protocol,
                                                                            "kwmd.Registry"));

  kwmd_thrift::RegisterReply reply;
  try {
    transport->open();
    if (!options.user.empty()) {
      if (int status = LogIn(protocol, options, std::move(password))) return status;
    }
    client.RegisterService(reply, request);
  } catch (const apache::thrift::TApplicationException& e) {
    std::fprintf(stderr, "kwm-register: kwmd refused the registration: %s\n",
                 OneLine(e.what()).c_str());
    return 1;
  } catch (const apache::thrift::TException& e) {
    std::fprintf(stderr, "kwm-register: no answer from kwmd at %s: %s\n", options.connect.c_str(),
                 OneLine(e.what()).c_str());
    return 2;
  }
  if (!reply.registered) {
    std::fprintf(stderr, "kwm-register: refused: %s\n", OneLine(reply.error).c_str());
    return 1;
  }
  std::printf("kwm-register: registered %s\n", options.id.c_str());
  return 0;
}
