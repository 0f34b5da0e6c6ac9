// Trust for the vendor's root certificate authority shipped among the resources
// ("NorvaleRootCA.crt", its first certificate): install it as a root for TLS server
// authentication, tell whether this machine trusts it, and take that trust away.
//
//   install()           adds the certificate to the default keychain (a duplicate is fine, any
//                       other failure only logged), then writes the trust setting {SSL server
//                       policy without a host, result "trust root"} to the admin domain, else
//                       to the user domain; records the outcome in the app-group suite
//                       ("rootCAInstalled", "rootCATrustDeclined", "rootCATrustDomain").
//   remove()            clears both flags first, then removes the settings of both domains
//                       (not found is fine), the domain key, and the keychain copies labelled
//                       "Norvale Root CA" one per call, at most 16. Only a trust-settings
//                       failure other than not found makes it false.
//   isTrustedLocally()  a trust setting of the root in the admin or user domain that trusts it
//                       as a root; otherwise the platform's own evaluation of the certificate
//                       under the SSL server policy. Never reads the flags.
// Messages go to the support log under "RootCA". Runs on the calling thread; no lock.
#pragma once

#include <optional>

#include "platform/environment.h"
#include "platform/keystore.h"
#include "platform/preferences.h"
#include "platform/trust_settings.h"
#include "support/support_log.h"

namespace norvale::app::identity {

class RootCATrust {
 public:
  static constexpr int deletionBound = 16;

  RootCATrust(platform::AppEnvironment bundle, platform::Keystore& keystore, platform::TrustSettings& trust,
              platform::PreferencesStore& preferences, support::SupportLogBuffer& log);

  bool install();
  bool remove();
  bool isTrustedLocally();

  bool isMarkedInstalled() const;
  void markInstalled(bool installed) const;
  bool isDeclined() const;
  void markDeclined(bool declined) const;
  // "rootCATrustDomain" as a domain; none when absent, not an integer, or outside 0 to
  // 4,294,967,295 (no domain has such a number).
  std::optional<platform::TrustDomain> installedDomain() const;

 private:
  platform::CertificateRef rootCertificate() const;
  bool hasRootTrustSetting(const platform::Certificate& certificate);
  platform::Preferences suite() const;

  platform::AppEnvironment bundle_;
  platform::Keystore& keystore_;
  platform::TrustSettings& trust_;
  platform::PreferencesStore& preferences_;
  support::SupportLogBuffer& log_;
};

}  // namespace norvale::app::identity
