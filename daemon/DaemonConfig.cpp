#include "daemon/DaemonConfig.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/ConfigDb.h"

namespace kwmd {

namespace {

const std::vector<std::string> kServicePath = {"system", "services", "extension-service"};

std::vector<std::string> PathBelowService(std::vector<std::string> below) {
  std::vector<std::string> path = kServicePath;
  path.insert(path.end(), below.begin(), below.end());
  return path;
}

using platform::HeldObject;

// Whether the object at `path` exists.
bool Configured(const std::vector<std::string>& path) {
  return static_cast<bool>(HeldObject(path));
}

std::string PathText(const std::vector<std::string>& path) {
  std::string text;
  for (const std::string& name : path) text += (text.empty() ? "" : " ") + name;
  return text;
}

// Reads the decimal attribute `name` of `object` into `value` when present; false with `err`
// when it is present but not `what` (a number) within [low, high].
template <typename Number>
bool ReadNumber(const HeldObject& object, const char* name, long long low, long long high,
                Number& value, const std::vector<std::string>& path, std::string& err,
                const char* what = "a number") {
  std::string text;
  if (!object.Attribute(name, text)) return true;
  char* end = nullptr;
  errno = 0;
  long long number = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || number < low || number > high) {
    err = PathText(path) + ": " + name + "=" + text + " is not " + what + " from " +
          std::to_string(low) + " to " + std::to_string(high);
    return false;
  }
  value = static_cast<Number>(number);
  return true;
}

// The same for an attribute in seconds kept as milliseconds in `ms`.
bool ReadSeconds(const HeldObject& object, const char* name, long long low, long long high,
                 int& ms, const std::vector<std::string>& path, std::string& err) {
  int seconds = ms / 1000;
  if (!ReadNumber(object, name, low, high, seconds, path, err)) return false;
  ms = seconds * 1000;
  return true;
}

}  // namespace

bool ExtensionServiceConfigured() { return Configured(kServicePath); }

bool ReadConnectionLimits(ThriftConnectionLimits& limits, std::string& err) {
  std::vector<std::string> thriftPath = PathBelowService({"request-response", "thrift"});
  HeldObject thrift(thriftPath);
  if (!thrift) return true;
  std::string ignored;
  if (thrift.Attribute("max-connections", ignored)) {
    err = PathText(thriftPath) + ": max-connections is now sessions=N";
    return false;
  }
  return ReadNumber(thrift, "max-message-size", 1024, 1 << 30, limits.maxMessageBytes,
                    thriftPath, err) &&
         ReadSeconds(thrift, "read-timeout", 1, 86400, limits.readTimeoutMs, thriftPath, err) &&
         ReadSeconds(thrift, "idle-timeout", 0, 7 * 86400, limits.idleTimeoutMs, thriftPath,
                     err) &&
         ReadNumber(thrift, "min-transfer-rate", 1, 1 << 30, limits.minTransferRate, thriftPath,
                    err) &&
         ReadSeconds(thrift, "login-timeout", 0, 86400, limits.loginTimeoutMs, thriftPath, err);
}

bool ReadGrpcServerLimits(GrpcServerLimits& limits, std::string& err) {
  std::vector<std::string> grpcPath = PathBelowService({"request-response", "grpc"});
  HeldObject grpc(grpcPath);
  if (!grpc) return true;
  return ReadNumber(grpc, "memory-quota", 16LL << 20, 64LL << 30, limits.memoryQuotaBytes,
                    grpcPath, err, "a number of bytes") &&
         ReadNumber(grpc, "login-timeout", 0, 86400, limits.loginTimeoutSeconds, grpcPath, err) &&
         ReadNumber(grpc, "max-metadata-size", 1024, 1 << 20, limits.maxMetadataBytes, grpcPath,
                    err) &&
         ReadNumber(grpc, "reset-stream-rate", 1, 1000000, limits.resetStreamRate, grpcPath, err);
}

bool ParseBrokerAddress(const std::string& text, MqttBrokerAddress& broker) {
  std::string::size_type colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;  // an IPv6 address must be bracketed
  }
  const std::string portText = text.substr(colon + 1);
  char* end = nullptr;
  errno = 0;
  long port = std::strtol(portText.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || port < 1 || port > 65535) return false;
  broker.host = host;
  broker.port = static_cast<int>(port);
  return true;
}

bool ReadMqttBroker(MqttBrokerAddress& broker, std::string& err) {
  std::vector<std::string> path = PathBelowService({"mqtt-broker"});
  std::string address;
  if (!HeldObject(path).Attribute("address", address)) return true;
  if (!ParseBrokerAddress(address, broker)) {
    err = PathText(path) + ": address=" + address + " is not HOST:PORT";
    return false;
  }
  return true;
}

bool ReadMqttFlowLimits(MoviEventsPublisher::BrokerSettings& settings, std::string& err) {
  const MoviEventsPublisher::BrokerSettings defaults;
  std::vector<std::string> path = PathBelowService({"mqtt-broker"});
  HeldObject object(path);
  settings.maxUnacknowledged = defaults.maxUnacknowledged;
  settings.stallTimeoutMs = defaults.stallTimeoutMs;
  return ReadNumber(object, "max-unacknowledged", 1, 1000000, settings.maxUnacknowledged, path,
                    err) &&
         ReadSeconds(object, "stall-timeout", 1, 3600, settings.stallTimeoutMs, path, err);
}

bool ReadLoginHelperSettings(LoginHelperSettings& settings, std::string& err) {
  std::vector<std::string> helperPath = PathBelowService({"login-helper"});
  HeldObject helper(helperPath);
  settings.enabled = static_cast<bool>(helper);
  return !helper || ReadNumber(helper, "timeout", 1, 3600, settings.timeoutSeconds, helperPath,
                               err);
}

bool ReadLoginSettings(LoginSettings& settings, std::string& err) {
  std::vector<std::string> path = PathBelowService({"login"});
  return ReadNumber(HeldObject(path), "lock-wait", 1, 3600, settings.lockWaitSeconds, path, err);
}

bool ReadNetconfSettings(NetconfSettings& settings, std::string& err) {
  settings.maxReplyBytes = MaxMessageBytes();
  std::vector<std::string> path = PathBelowService({"netconf"});
  HeldObject netconf(path);
  if (!netconf) return true;
  netconf.Attribute("socket", settings.socket);
  return ReadNumber(netconf, "reply-timeout", 1, 3600, settings.replyTimeoutSeconds, path, err);
}

std::string ServiceDaemonAddress(const std::string& daemonName) {
  if (daemonName.empty()) return "";
  std::string address;
  HeldObject(PathBelowService({"service-daemon", daemonName})).Attribute("address", address);
  return address;
}

ServingDaemon ServingDaemonOf(const std::string& daemonName, const std::string& target) {
  if (!target.empty()) return {target, target};
  return {daemonName, ServiceDaemonAddress(daemonName)};
}

std::string NoAddressText(const std::string& daemonName) {
  return "No address configured for service daemon " + daemonName;
}

int MaxMessageBytes() {
  ThriftConnectionLimits limits;
  std::string err;
  if (!ReadConnectionLimits(limits, err)) return ThriftConnectionLimits().maxMessageBytes;
  return limits.maxMessageBytes;
}

bool ReplaceConfigText(const std::string& text, std::string& err, bool& replaced) {
  replaced = platform::ConfigDb::ReplaceText(text, err);
  if (!replaced) return false;
  ThriftConnectionLimits limits;
  GrpcServerLimits grpcLimits;
  LoginHelperSettings helper;
  LoginSettings login;
  MqttBrokerAddress broker;
  MoviEventsPublisher::BrokerSettings flow;
  return ReadConnectionLimits(limits, err) && ReadGrpcServerLimits(grpcLimits, err) &&
         ReadLoginHelperSettings(helper, err) && ReadLoginSettings(login, err) &&
         ReadMqttBroker(broker, err) && ReadMqttFlowLimits(flow, err);
}

bool SetServiceDaemonAddress(const std::string& daemonName, const std::string& address) {
  if (!Configured(kServicePath)) return false;
  platform::ConfigDb::SetAttribute(PathBelowService({"service-daemon", daemonName}), "address",
                                   address);
  return true;
}

bool SetServerPort(const std::string& server, int port) {
  for (const char* listener : {"clear-text", "ssl"}) {
    std::vector<std::string> path = PathBelowService({"request-response", server, listener});
    if (!Configured(path)) continue;
    platform::ConfigDb::SetAttribute(path, "port", std::to_string(port));
    return true;
  }
  return false;
}

}  // namespace kwmd
