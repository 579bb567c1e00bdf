// kwmd's configuration as it stands in the configuration database: where the Thrift server
// listens, how many connections it serves at once, and the address of every service daemon
// that the loaded packages name.
//
//   system services extension-service                               (must exist)
//   system services extension-service request-response thrift = max-connections=N
//   system services extension-service request-response thrift clear-text = address=A port=P
//   system services extension-service service-daemon NAME = address=HOST:PORT
//   system services extension-service traceoptions flag FLAG        (trace flags, see LogManager)
//
// The text form is the configuration database's (platform::ConfigDb::LoadText). The functions
// read the database at the moment they are called and take no lock of their own.
#pragma once

#include <string>

namespace kwmd {

struct ThriftServerSettings {
  std::string address = "127.0.0.1";  // the address to listen on
  int port = 9090;                    // 0 picks a free port
  int maxConnections = 64;            // pool threads: one per connection served at once
};

// Reads the Thrift server's settings; false with `err` naming the offending object or value.
bool ReadThriftServerSettings(ThriftServerSettings& settings, std::string& err);

// The address ("host:port") configured for the service daemon `daemonName`; empty when none is.
std::string ServiceDaemonAddress(const std::string& daemonName);

// Replaces the configuration by `text` (empties it first); false with `err` on a malformed text,
// which leaves the configuration empty.
bool LoadConfigText(const std::string& text, std::string& err);

// Sets the address of one service daemon.
void SetServiceDaemonAddress(const std::string& daemonName, const std::string& address);

}  // namespace kwmd
