// kwmd's configuration as it stands in the configuration database. The configuration manager
// reads the two servers' objects (where each listens, its sessions, SSL, skip-authentication);
// kwmd itself reads what only it uses: the limits of a Thrift connection and the address of
// every service daemon that the loaded packages name.
//
//   system services extension-service                               (must exist)
//   system services extension-service request-response thrift = sessions=N
//       skip-authentication=true max-message-size=BYTES read-timeout=SECONDS idle-timeout=SECONDS
//       min-transfer-rate=BYTES_PER_SECOND login-timeout=SECONDS
//   system services extension-service request-response thrift clear-text = address=A port=P
//   system services extension-service request-response grpc = sessions=N skip-authentication=true
//       login-timeout=SECONDS max-metadata-size=BYTES memory-quota=BYTES reset-stream-rate=N
//   system services extension-service request-response grpc clear-text = address=A port=P
//   system services extension-service service-daemon NAME = address=HOST:PORT
//   system services extension-service mqtt-broker = address=HOST:PORT   (stream messages)
//       max-unacknowledged=MESSAGES stall-timeout=SECONDS
//   system services extension-service login-helper = timeout=SECONDS  (logins through the helper)
//   system services extension-service login = lock-wait=SECONDS  (the wait for a PAM login's turn)
//   system services extension-service netconf = socket=PATH reply-timeout=SECONDS
//   system services extension-service traceoptions flag FLAG        (trace flags, see LogManager)
//
// The text form is the configuration database's (platform::ConfigDb::LoadText). The functions
// read the database at the moment they are called and take no lock of their own; each holds the
// object it reads until it has copied what it read, so that they may run on any thread (the
// Thrift pool, the gRPC watchers) while the main thread replaces the configuration.
#pragma once

#include <cstdint>
#include <string>

#include "daemon/KwmThriftServer.h"
#include "daemon/MoviEventsPublisher.h"
#include "libkwm/infra/ServiceUtility.h"

namespace kwmd {

// Whether the extension service is configured.
bool ExtensionServiceConfigured();

// Reads the limits of a Thrift connection into `limits` (what is not configured keeps its
// value); false with `err` naming the offending object and value.
bool ReadConnectionLimits(ThriftConnectionLimits& limits, std::string& err);

// kwmd's own bounds of its gRPC server, taken at each start of the server.
struct GrpcServerLimits {
  // Where logins are required, a connection not logged in within this time is closed; any
  // connection that has not sent its HTTP/2 preface (or ended its TLS handshake) within it too.
  // 0: no bound.
  int loginTimeoutSeconds = 30;
  // The metadata of one call, as the core counts it (a few keys and a login need far less).
  int maxMetadataBytes = 16 * 1024;
  // What gRPC's core may hold for the server's connections and calls.
  int64_t memoryQuotaBytes = int64_t(256) << 20;
  // Streams a connection may reset in a second, beyond as many as it completes.
  int resetStreamRate = 100;
};

// Reads the gRPC object's bounds into `limits` (what is not configured keeps its value); false
// with `err` naming the offending value.
bool ReadGrpcServerLimits(GrpcServerLimits& limits, std::string& err);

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

// Reads how far a publisher may run ahead of the broker (max-unacknowledged, stall-timeout) into
// `settings`, which hold with any broker address, --mqtt's too; what is not configured gets its
// default. False with `err` naming the offending value.
bool ReadMqttFlowLimits(MoviEventsPublisher::BrokerSettings& settings, std::string& err);

// Where NETCONF operations go: the management side's Unix-domain socket of the XML session
// library, and how long any wait for its answer may take.
struct NetconfSettings {
  std::string socket;  // empty: none (the NETCONF operations are unavailable)
  int replyTimeoutSeconds = 10;
  // The longest reply taken from the management side: the Thrift object's max-message-size.
  int maxReplyBytes = ThriftConnectionLimits().maxMessageBytes;
};

// Reads the NETCONF settings; false with `err` naming the offending value.
bool ReadNetconfSettings(NetconfSettings& settings, std::string& err);

struct LoginHelperSettings {
  // Logins go through the login helper program instead of PAM.
  bool enabled = false;
  // How long the whole exchange with the helper may take, from its start.
  int timeoutSeconds = 10;
};

// Reads whether logins go through the login helper; false with `err` on a bad value.
bool ReadLoginHelperSettings(LoginHelperSettings& settings, std::string& err);

struct LoginSettings {
  // How long a login or an authorization waits for its turn at PAM and the login classes (one
  // at a time) before it is refused.
  int lockWaitSeconds = ServiceUtility::kDefaultAuthLockWaitSeconds;
};

// Reads the login settings; false with `err` on a bad value.
bool ReadLoginSettings(LoginSettings& settings, std::string& err);

// The address ("host:port") configured for the service daemon `daemonName`; empty when none is.
std::string ServiceDaemonAddress(const std::string& daemonName);

// Where the calls of an RPC go: a registered target, else the configured address of the daemon
// the RPC names. A session files its channel under `key`.
struct ServingDaemon {
  std::string key;      // the target, else the daemon name
  std::string address;  // empty: no address is configured for the daemon
};
ServingDaemon ServingDaemonOf(const std::string& daemonName, const std::string& target);
// The details of a call whose daemon has no address.
std::string NoAddressText(const std::string& daemonName);

// The largest message kwmd takes or sends (the Thrift object's max-message-size, which the gRPC
// server and the proxy's channels take as well); the default when it is not configured or bad.
int MaxMessageBytes();

// Replaces the whole configuration by `text` in one step; false with `err` on a malformed text
// or a value that does not fit, and then `replaced` says whether the text stands all the same
// (it does when only kwmd's own attributes are bad: the caller puts a good text back).
bool ReplaceConfigText(const std::string& text, std::string& err, bool& replaced);

// The command-line settings change only what the configuration has: they never make the
// extension service, a server or a listener that it lacks.
//
// Sets the address of one service daemon below the extension service; false (nothing set) when
// the extension service is not configured.
bool SetServiceDaemonAddress(const std::string& daemonName, const std::string& address);

// Sets the port of the listener of server `server` ("thrift" or "grpc"): its clear-text object,
// else its SSL object; false (nothing set) when it has neither.
bool SetServerPort(const std::string& server, int port);

}  // namespace kwmd
