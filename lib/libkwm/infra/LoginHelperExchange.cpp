#include "libkwm/infra/LoginHelperExchange.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "libkwm/infra/LogManager.h"
#include "reader/mgmt_sock.h"

namespace {

constexpr const char* kHelperPath = "/usr/libexec/pell";
// The reading functions take text up to the next tag, across line breaks.
constexpr unsigned kTokenFlags = FBUF_XML_DATA_TO_TAG;

void AppendEscaped(std::string& out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
}

void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

// A character reference's code point ("#60", "#x3c"), or 0 when it is not a valid one.
uint32_t CharacterReference(const std::string& name) {
  if (name.size() < 2 || name[0] != '#') return 0;
  bool hex = name[1] == 'x';
  size_t i = hex ? 2 : 1;
  if (i >= name.size()) return 0;
  uint32_t code = 0;
  for (; i < name.size(); ++i) {
    char c = name[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return 0;
    code = code * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
    if (code > 0x10ffff) return 0;
  }
  return code;
}

// The helper's texts with the predefined entities and character references decoded; anything
// else that looks like a reference is kept as it stands.
std::string DecodeText(const char* text) {
  std::string out;
  for (const char* p = text; *p;) {
    const char* semi = *p == '&' ? strchr(p, ';') : nullptr;
    if (!semi || semi - p > 12) {
      out += *p++;
      continue;
    }
    std::string name(p + 1, semi);
    uint32_t code = 0;
    if (name == "lt") code = '<';
    else if (name == "gt") code = '>';
    else if (name == "amp") code = '&';
    else if (name == "quot") code = '"';
    else if (name == "apos") code = '\'';
    else code = CharacterReference(name);
    if (code == 0) {
      out += *p++;
      continue;
    }
    AppendUtf8(out, code);
    p = semi + 1;
  }
  return out;
}

struct Token {
  int type = FBUF_XML_UNKNOWN;
  const char* text = nullptr;  // NULL at the end of the stream
  bool Is(int t, const char* name) const { return type == t && strcmp(text, name) == 0; }
};

// The next token that is not a no-op.
Token NextToken(mgmt_sock_s* socket) {
  Token token;
  do {
    const char* ns = nullptr;
    const char* rest = nullptr;
    token.text = mgmt_sock_get_xml_namespace(socket, &token.type, &ns, &rest, kTokenFlags);
  } while (token.text && token.type == FBUF_XML_NOOP);
  if (!token.text) token.type = FBUF_XML_EOF;
  return token;
}

// Waits until the helper's input takes bytes again, at most until the record's deadline;
// false with errno ETIMEDOUT when it passed, or the poll's error.
bool WaitWritable(child_s* child, int fd) {
  for (;;) {
    pollfd p = {fd, POLLOUT, 0};
    int ready = poll(&p, 1, child_deadline_ms(child));
    if (ready > 0) return true;  // writable, or an error that the next write reports
    if (ready == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

// Writes every byte to the helper's input, which is made non-blocking so that no write waits
// past the deadline: a request can be several times larger than a pipe's buffer.
bool WriteAll(child_s* child, const std::string& bytes) {
  int fd = child_get_write_pipe(child);
  int status = fcntl(fd, F_GETFL);
  if (status < 0 || fcntl(fd, F_SETFL, status | O_NONBLOCK) != 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      if (!WaitWritable(child, fd)) return false;
    } else if (n < 0 && errno != EINTR) {
      return false;
    } else if (n == 0) {
      errno = EIO;
      return false;
    }
  }
  return true;
}

}  // namespace

std::string BuildLoginRequest(const std::string& user, const std::string& response) {
  std::string request =
      "<?xml version=\"1.0\"?><orvexscript version=\"1.0\"><rpc><request-login><username>";
  AppendEscaped(request, user);
  request += "</username><challenge-response>";
  AppendEscaped(request, response);
  request += "</challenge-response></request-login></rpc>";
  return request;
}

int ProcessAuthRequest(std::string user, std::string response, child_s* child) {
  LogManager* log = LogManager::GetInstance();
  child_set_return_pipes(child, 1);
  child_arg_add(child, "-s");
  // The first 0: the helper leads a process group of its own, which the daemon kills whole.
  if (child_fork(child, 0, 0, 1, 0) < 0) {
    log->TraceGeneral("%s: Error forking %s to perform authentication", "ProcessAuthRequest",
                      kHelperPath);
    return 1;
  }
  std::string request = BuildLoginRequest(user, response);
  bool written = WriteAll(child, request);
  // The request held the response: no copy of it stays behind in freed memory.
  std::fill(request.begin(), request.end(), '\0');
  std::fill(response.begin(), response.end(), '\0');
  if (!written) {
    log->TraceGeneral("%s: Write to pell failed due to: %s", "ProcessAuthRequest",
                      strerror(errno));
    return 1;
  }
  return 0;
}

int ProcessAuthHandShake(mgmt_sock_s* socket, std::string& err) {
  bool rootSeen = false;
  bool errorSeen = false;
  for (;;) {
    Token token = NextToken(socket);
    switch (token.type) {
      case FBUF_XML_EOF:
        return 1;  // the output ended before the greeting did
      case FBUF_XML_OPEN:
        if (token.Is(FBUF_XML_OPEN, "orvexscript")) rootSeen = true;
        if (token.Is(FBUF_XML_OPEN, "error")) errorSeen = true;
        break;
      case FBUF_XML_DATA:
        if (errorSeen) err = DecodeText(token.text);
        break;
      case FBUF_XML_CLOSE:
        if (token.Is(FBUF_XML_CLOSE, "orvexscript")) return 1;
        if (token.Is(FBUF_XML_CLOSE, "error")) return errorSeen ? 1 : 0;
        break;
      case FBUF_XML_COMMENT:
        if (rootSeen && strstr(token.text, "session start")) return errorSeen ? 1 : 0;
        break;
      case FBUF_XML_ABORT:
        return 1;
      default:
        break;
    }
  }
}

int ProcessAuthResponse(mgmt_sock_s* socket, std::string& status, std::string& message,
                        std::string& loginName, std::string& authInfo) {
  static const char* const kNames[] = {"status", "message", "login-name", "authentication-info"};
  std::string* outputs[] = {&status, &message, &loginName, &authInfo};
  bool inside[4] = {false, false, false, false};
  int result = 0;
  for (;;) {
    Token token = NextToken(socket);
    switch (token.type) {
      case FBUF_XML_EOF:
        return 1;  // the output ended before the answer did
      case FBUF_XML_OPEN:
      case FBUF_XML_CLOSE: {
        bool open = token.type == FBUF_XML_OPEN;
        if (!open && strcmp(token.text, "rpc-reply") == 0) return result;
        if (open && strcmp(token.text, "error") == 0) result = 1;
        for (int i = 0; i < 4; ++i)
          if (strcmp(token.text, kNames[i]) == 0) inside[i] = open;
        break;
      }
      case FBUF_XML_DATA:
        for (int i = 0; i < 4; ++i)
          if (inside[i]) {
            *outputs[i] = DecodeText(token.text);
            break;
          }
        break;
      default:
        break;
    }
  }
}
