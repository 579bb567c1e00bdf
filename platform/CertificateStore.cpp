#include "platform/CertificateStore.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/FileRoot.h"
#include "platform/WholeFile.h"

namespace platform {

namespace {

const char kStoreDirectory[] = "/etc/kwm/certs/";

bool ReadStoreFile(const std::string& path, std::string& text) {
  return ReadWholeFile(ResolvePath(path), text) == ReadResult::kOk;
}

// A name that stays inside the store: no directory part, not empty, not a dot name.
bool PlainName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* x509) const { X509_free(x509); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

std::unique_ptr<BIO, BioFree> MemoryBio(const std::string& text) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

bool FindCertificate(const std::string& name, Certificate& certificate, std::string& err) {
  if (!PlainName(name)) {
    err = "certificate name \"" + name + "\" is not a plain file name";
    return false;
  }
  const std::string certificatePath = kStoreDirectory + name + ".crt";
  const std::string keyPath = kStoreDirectory + name + ".key";
  Certificate found;
  if (!ReadStoreFile(certificatePath, found.certificatePem)) {
    err = "certificate " + name + ": " + certificatePath + " cannot be read";
    return false;
  }
  if (!ReadStoreFile(keyPath, found.privateKeyPem)) {
    err = "certificate " + name + ": " + keyPath + " cannot be read";
    return false;
  }
  auto certificateBio = MemoryBio(found.certificatePem);
  std::unique_ptr<X509, X509Free> x509(
      PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
  if (!x509) {
    err = "certificate " + name + ": " + certificatePath + " is not a PEM certificate";
    return false;
  }
  auto keyBio = MemoryBio(found.privateKeyPem);
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    err = "certificate " + name + ": " + keyPath + " is not a PEM private key";
    return false;
  }
  if (X509_check_private_key(x509.get(), key.get()) != 1) {
    err = "certificate " + name + ": the key " + keyPath + " does not match the certificate";
    return false;
  }
  certificate = std::move(found);
  return true;
}

}  // namespace platform
