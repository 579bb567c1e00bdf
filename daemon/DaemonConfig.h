// kwmd's configuration as it stands in the configuration database: where the Thrift server
// listens, how many connections it serves at once, and the address of every service daemon
// that the loaded packages name.
//
//   system services extension-service                               (must exist)
//   system services extension-service request-response thrift = max-connections=N
//       max-message-size=BYTES read-timeout=SECONDS idle-timeout=SECONDS
//   system services extension-service request-response thrift = skip-authentication=true
//   system services extension-service request-response thrift clear-text = address=A port=P
//   system services extension-service service-daemon NAME = address=HOST:PORT
//   system services extension-service mqtt-broker = address=HOST:PORT   (stream messages)
//   system services extension-service login-helper = timeout=SECONDS  (logins through the helper)
//   system services extension-service netconf = socket=PATH reply-timeout=SECONDS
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
  // The largest message kwmd reads, and the largest translated request it sends to a service
  // daemon (4 MiB: what gRPC servers accept by default).
  int maxMessageBytes = 4 * 1024 * 1024;
  // A connection that goes silent in the middle of a message (or stops taking its reply) is
  // closed after this long.
  int readTimeoutSeconds = 10;
  // A connection that sends nothing between messages for this long is closed; 0: never (a
  // session's login lives as long as its connection).
  int idleTimeoutSeconds = 0;
  // Calls of every package are served without a login (kwmd.Registry still needs one, or a
  // local peer).
  bool skipAuthentication = false;
};

// Reads the Thrift server's settings; false with `err` naming the offending object or value.
bool ReadThriftServerSettings(ThriftServerSettings& settings, std::string& err);

// Where stream messages are published: an MQTT broker.
struct MqttBrokerAddress {
  std::string host = "127.0.0.1";
  int port = 1883;
};

// Parses "HOST:PORT" ("[v6]:PORT" for an IPv6 address); false when it is not of that form.
bool ParseBrokerAddress(const std::string& text, MqttBrokerAddress& broker);

// Reads the broker's address when one is configured (else leaves `broker` as it is); false with
// `err` when the configured address is malformed.
bool ReadMqttBroker(MqttBrokerAddress& broker, std::string& err);

// Where NETCONF operations go: the management side's Unix-domain socket of the XML session
// library, and how long any wait for its answer may take.
struct NetconfSettings {
  std::string socket;  // empty: none (the NETCONF operations are unavailable)
  int replyTimeoutSeconds = 10;
};

// Reads the NETCONF settings; false with `err` naming the offending value.
bool ReadNetconfSettings(NetconfSettings& settings, std::string& err);

struct LoginHelperSettings {
  // Logins go through the login helper program instead of PAM.
  bool enabled = false;
  // How long one read of the helper's output waits.
  int timeoutSeconds = 10;
};

// Reads whether logins go through the login helper; false with `err` on a bad value.
bool ReadLoginHelperSettings(LoginHelperSettings& settings, std::string& err);

// The address ("host:port") configured for the service daemon `daemonName`; empty when none is.
std::string ServiceDaemonAddress(const std::string& daemonName);

// Replaces the configuration by `text` (empties it first); false with `err` on a malformed text,
// which leaves the configuration empty.
bool LoadConfigText(const std::string& text, std::string& err);

// Sets the address of one service daemon.
void SetServiceDaemonAddress(const std::string& daemonName, const std::string& address);

}  // namespace kwmd
