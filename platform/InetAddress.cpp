#include "platform/InetAddress.h"

#include <arpa/inet.h>

#include <cstring>

namespace Calvory {

InetAddress::InetAddress(int addressType) { (void)addressType; }

InetAddress::InetAddress(const std::string& text) {
  if (inet_pton(AF_INET, text.c_str(), bytes_) == 1) {
    family_ = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), bytes_) == 1) {
    family_ = AF_INET6;
  } else {
    std::memset(bytes_, 0, sizeof bytes_);
  }
}

bool InetAddress::operator==(const InetAddress& other) const {
  return family_ == other.family_ && std::memcmp(bytes_, other.bytes_, sizeof bytes_) == 0;
}

std::string InetAddress::toString() const {
  if (family_ == 0) return "0.0.0.0";
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family_, bytes_, text, sizeof text);
  return text;
}

}  // namespace Calvory
