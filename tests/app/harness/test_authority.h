// Certificate authorities made at test time with OpenSSL (EC P-256 keys, which are quick to
// make), and the certificates they issue. Validity runs from 2020 to 2045, around both the
// virtual clocks' start and the real date. No key is ever written to disk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/security.h"

namespace norvale::app::testing {

struct IssueOptions {
  std::string commonName{"Test Leaf"};
  std::optional<std::string> dnsName{};  // subjectAltName, for a server
  uint64_t serial{2};
  bool authority{false};                 // CA:TRUE (an intermediate)
};

// A certificate with its private key, for a test server (the key's DER as OpenSSL's i2d_PrivateKey
// writes it).
struct IssuedIdentity {
  platform::Bytes certificate;
  platform::Bytes privateKey;
};

class TestAuthority {
 public:
  // A self-signed root with a new key.
  explicit TestAuthority(std::string commonName, uint64_t serial = 1);
  // The same root (name and key) issued again under another serial: another certificate.
  TestAuthority reissued(uint64_t serial) const;

  // A certificate for `subjectKey` (an RSA key of the keystore).
  platform::Bytes issue(const platform::Key& subjectKey, const IssueOptions& options) const;
  // A certificate for a new key of its own.
  platform::Bytes issueWithNewKey(const IssueOptions& options) const;
  // The same, with the new key.
  IssuedIdentity issueIdentity(const IssueOptions& options) const;
  // An intermediate authority issued by this one.
  TestAuthority intermediate(std::string commonName, uint64_t serial) const;

  const platform::Bytes& der() const { return der_; }
  std::string pem() const;
  platform::CertificateRef certificate() const { return platform::Certificate::create_with_data(der_); }

 private:
  struct KeyHolder;
  TestAuthority(std::shared_ptr<KeyHolder> key, std::string commonName, platform::Bytes der)
      : key_(std::move(key)), commonName_(std::move(commonName)), der_(std::move(der)) {}
  std::shared_ptr<KeyHolder> key_;
  std::string commonName_;
  platform::Bytes der_;
};

// PEM text of DER: base64 in lines of 64 characters between the label's markers.
std::string toPem(const platform::Bytes& der, std::string_view label = "CERTIFICATE");

}  // namespace norvale::app::testing
