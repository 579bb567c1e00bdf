// Stand-in for the system's network address type: empty (address type 0), IPv4 or IPv6.
#pragma once

#include <netinet/in.h>

#include <string>

namespace Calvory {

class InetAddress {
 public:
  // An empty address of address type 0 (the only type an empty address is made from).
  explicit InetAddress(int addressType = 0);
  // The address that `text` spells (dotted IPv4 or IPv6 text); empty when it spells neither.
  explicit InetAddress(const std::string& text);

  bool operator==(const InetAddress& other) const;
  bool operator!=(const InetAddress& other) const { return !(*this == other); }

  // AF_INET, AF_INET6, or 0 for an empty address.
  int family() const { return family_; }
  bool isEmpty() const { return family_ == 0; }
  // The dotted or IPv6 text, never bracketed; an empty address is "0.0.0.0".
  std::string toString() const;

 private:
  int family_ = 0;
  unsigned char bytes_[16] = {};  // network order; 4 bytes used for IPv4
};

}  // namespace Calvory
