// Stand-in for the system's certificate store: certificate NAME is the PEM certificate
// "/etc/kwm/certs/NAME.crt" with its PEM private key "/etc/kwm/certs/NAME.key", both under the
// file root (platform::ResolvePath).
#pragma once

#include <string>

namespace platform {

struct Certificate {
  std::string certificatePem;
  std::string privateKeyPem;
};

// Looks certificate `name` up; false with `err` when the name is not a plain file name, a file
// is missing or unreadable, either does not parse as PEM, or the key does not belong to the
// certificate.
bool FindCertificate(const std::string& name, Certificate& certificate, std::string& err);

}  // namespace platform
