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

// The object at `path`, or NULL.
tav_object_t* FindObject(const std::vector<std::string>& path) {
  std::vector<const char*> names;
  for (const std::string& name : path) names.push_back(name.c_str());
  names.push_back(nullptr);
  tav_object_t* object = nullptr;
  if (!tav_get_object_by_path(nullptr, names.data(), &object, 0)) return nullptr;
  return object;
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

// Reads the toggle attribute `name` of `object` ("true" or "false") into `value` when present;
// false with `err` for any other text.
bool ReadToggle(tav_object_t* object, const char* name, bool& value,
                const std::vector<std::string>& path, std::string& err) {
  const char* text = object ? tav_get_attribute(object, name) : nullptr;
  if (text == nullptr) return true;
  if (std::string(text) != "true" && std::string(text) != "false") {
    err = PathText(path) + ": " + name + "=" + text + " is neither true nor false";
    return false;
  }
  value = std::string(text) == "true";
  return true;
}

}  // namespace

bool ReadThriftServerSettings(ThriftServerSettings& settings, std::string& err) {
  if (FindObject(kServicePath) == nullptr) {
    err = PathText(kServicePath) + " is not configured";
    return false;
  }
  std::vector<std::string> thriftPath = PathBelowService({"request-response", "thrift"});
  tav_object_t* thrift = FindObject(thriftPath);
  if (thrift == nullptr) {
    err = PathText(thriftPath) + " is not configured";
    return false;
  }
  if (!ReadNumber(thrift, "max-connections", 1, 100000, settings.maxConnections, thriftPath,
                  err) ||
      !ReadNumber(thrift, "max-message-size", 1024, 1 << 30, settings.maxMessageBytes,
                  thriftPath, err) ||
      !ReadNumber(thrift, "read-timeout", 1, 86400, settings.readTimeoutSeconds, thriftPath,
                  err) ||
      !ReadNumber(thrift, "idle-timeout", 0, 7 * 86400, settings.idleTimeoutSeconds,
                  thriftPath, err) ||
      !ReadToggle(thrift, "skip-authentication", settings.skipAuthentication, thriftPath, err)) {
    return false;
  }
  std::vector<std::string> clearTextPath = thriftPath;
  clearTextPath.push_back("clear-text");
  tav_object_t* clearText = FindObject(clearTextPath);
  if (clearText == nullptr) {
    err = PathText(clearTextPath) + " is not configured";
    return false;
  }
  const char* address = tav_get_attribute(clearText, "address");
  if (address != nullptr) {
    if (*address == '\0') {
      err = PathText(clearTextPath) + ": address is empty";
      return false;
    }
    settings.address = address;
  }
  return ReadNumber(clearText, "port", 0, 65535, settings.port, clearTextPath, err);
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

bool ReadLoginHelperSettings(LoginHelperSettings& settings, std::string& err) {
  std::vector<std::string> helperPath = PathBelowService({"login-helper"});
  tav_object_t* helper = FindObject(helperPath);
  settings.enabled = helper != nullptr;
  return !helper || ReadNumber(helper, "timeout", 1, 3600, settings.timeoutSeconds, helperPath,
                               err);
}

bool ReadNetconfSettings(NetconfSettings& settings, std::string& err) {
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

bool LoadConfigText(const std::string& text, std::string& err) {
  platform::ConfigDb::Clear();
  return platform::ConfigDb::LoadText(text, err);
}

void SetServiceDaemonAddress(const std::string& daemonName, const std::string& address) {
  platform::ConfigDb::SetAttribute(PathBelowService({"service-daemon", daemonName}), "address",
                                   address);
}

}  // namespace kwmd
