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

// The object at `path`, or NULL. kwmd reads without holding the object: only its own thread
// changes the configuration.
tav_object_t* FindObject(const std::vector<std::string>& path) {
  std::vector<const char*> names;
  for (const std::string& name : path) names.push_back(name.c_str());
  names.push_back(nullptr);
  tav_object_t* object = nullptr;
  if (!tav_get_object_by_path(nullptr, names.data(), &object, 0)) return nullptr;
  tav_object_t* found = object;
  tav_release_object(&object);
  return found;
}

std::string PathText(const std::vector<std::string>& path) {
  std::string text;
  for (const std::string& name : path) text += (text.empty() ? "" : " ") + name;
  return text;
}

// Reads the decimal attribute `name` of `object` into `value` when present; false with `err`
// when it is present but not a number within [low, high].
bool ReadNumber(tav_object_t* object, const char* name, long low, long high, int& value,
                const std::vector<std::string>& path, std::string& err) {
  const char* text = object ? tav_get_attribute(object, name) : nullptr;
  if (text == nullptr) return true;
  char* end = nullptr;
  errno = 0;
  long number = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || number < low || number > high) {
    err = PathText(path) + ": " + name + "=" + text + " is not a number from " +
          std::to_string(low) + " to " + std::to_string(high);
    return false;
  }
  value = static_cast<int>(number);
  return true;
}

}  // namespace

bool ExtensionServiceConfigured() { return FindObject(kServicePath) != nullptr; }

bool ReadConnectionLimits(ThriftConnectionLimits& limits, std::string& err) {
  std::vector<std::string> thriftPath = PathBelowService({"request-response", "thrift"});
  tav_object_t* thrift = FindObject(thriftPath);
  if (thrift == nullptr) return true;
  if (tav_get_attribute(thrift, "max-connections") != nullptr) {
    err = PathText(thriftPath) + ": max-connections is now sessions=N";
    return false;
  }
  int readTimeoutSeconds = limits.readTimeoutMs / 1000;
  int idleTimeoutSeconds = limits.idleTimeoutMs / 1000;
  if (!ReadNumber(thrift, "max-message-size", 1024, 1 << 30, limits.maxMessageBytes, thriftPath,
                  err) ||
      !ReadNumber(thrift, "read-timeout", 1, 86400, readTimeoutSeconds, thriftPath, err) ||
      !ReadNumber(thrift, "idle-timeout", 0, 7 * 86400, idleTimeoutSeconds, thriftPath, err) ||
      !ReadNumber(thrift, "min-transfer-rate", 1, 1 << 30, limits.minTransferRate, thriftPath,
                  err)) {
    return false;
  }
  limits.readTimeoutMs = readTimeoutSeconds * 1000;
  limits.idleTimeoutMs = idleTimeoutSeconds * 1000;
  return true;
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
  tav_object_t* object = FindObject(path);
  const char* address = object ? tav_get_attribute(object, "address") : nullptr;
  if (address == nullptr) return true;
  if (!ParseBrokerAddress(address, broker)) {
    err = PathText(path) + ": address=" + address + " is not HOST:PORT";
    return false;
  }
  return true;
}

bool ReadMqttFlowLimits(MoviEventsPublisher::BrokerSettings& settings, std::string& err) {
  const MoviEventsPublisher::BrokerSettings defaults;
  std::vector<std::string> path = PathBelowService({"mqtt-broker"});
  tav_object_t* object = FindObject(path);
  int stallSeconds = defaults.stallTimeoutMs / 1000;
  settings.maxUnacknowledged = defaults.maxUnacknowledged;
  if (!ReadNumber(object, "max-unacknowledged", 1, 1000000, settings.maxUnacknowledged, path,
                  err) ||
      !ReadNumber(object, "stall-timeout", 1, 3600, stallSeconds, path, err)) {
    return false;
  }
  settings.stallTimeoutMs = stallSeconds * 1000;
  return true;
}

bool ReadLoginHelperSettings(LoginHelperSettings& settings, std::string& err) {
  std::vector<std::string> helperPath = PathBelowService({"login-helper"});
  tav_object_t* helper = FindObject(helperPath);
  settings.enabled = helper != nullptr;
  return !helper || ReadNumber(helper, "timeout", 1, 3600, settings.timeoutSeconds, helperPath,
                               err);
}

bool ReadNetconfSettings(NetconfSettings& settings, std::string& err) {
  settings.maxReplyBytes = MaxMessageBytes();
  std::vector<std::string> path = PathBelowService({"netconf"});
  tav_object_t* netconf = FindObject(path);
  if (netconf == nullptr) return true;
  const char* socket = tav_get_attribute(netconf, "socket");
  if (socket != nullptr) settings.socket = socket;
  return ReadNumber(netconf, "reply-timeout", 1, 3600, settings.replyTimeoutSeconds, path, err);
}

std::string ServiceDaemonAddress(const std::string& daemonName) {
  if (daemonName.empty()) return "";
  tav_object_t* object = FindObject(PathBelowService({"service-daemon", daemonName}));
  const char* address = object ? tav_get_attribute(object, "address") : nullptr;
  return address ? address : "";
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
  LoginHelperSettings helper;
  MqttBrokerAddress broker;
  MoviEventsPublisher::BrokerSettings flow;
  return ReadConnectionLimits(limits, err) && ReadLoginHelperSettings(helper, err) &&
         ReadMqttBroker(broker, err) && ReadMqttFlowLimits(flow, err);
}

void SetServiceDaemonAddress(const std::string& daemonName, const std::string& address) {
  platform::ConfigDb::SetAttribute(PathBelowService({"service-daemon", daemonName}), "address",
                                   address);
}

void SetServerPort(const std::string& server, int port) {
  std::vector<std::string> serverPath = PathBelowService({"request-response", server});
  if (FindObject(serverPath) == nullptr) return;
  std::vector<std::string> listener = serverPath;
  listener.push_back("clear-text");
  if (FindObject(listener) == nullptr) {
    std::vector<std::string> ssl = serverPath;
    ssl.push_back("ssl");
    if (FindObject(ssl) != nullptr) listener = ssl;
  }
  platform::ConfigDb::SetAttribute(listener, "port", std::to_string(port));
}

}  // namespace kwmd
