/*
 * Installs, removes and checks trust in the bundled root CA certificate. It uses the keystore for
 * the certificate item, the platform trust settings for the root grant, and app-group preferences
 * for its flags: installed, declined, and the domain used. install adds the certificate, tries the
 * admin trust domain and falls back to the user domain, recording which one worked. remove clears
 * the flags first, then the trust in both domains, then every keychain copy with the root's label,
 * up to deletionBound copies. isTrustedLocally checks for explicit trust settings before it asks
 * for a full trust evaluation. Each step reports to the support log under the "RootCA" component.
 */
#include "identity/root_ca_trust.h"

#include <limits>
#include <string>

#include "identity/pem.h"
#include "v2_constants.h"

namespace norvale::app::identity {

using platform::OSStatus;
using platform::TrustDomain;
namespace sec_status = platform::sec_status;
namespace Keys = V2Constants::DefaultsKeys;

namespace {

constexpr std::string_view kComponent = "RootCA";

// Gives the domain's underlying number for log text.
std::string domainNumber(TrustDomain domain) { return std::to_string(static_cast<uint32_t>(domain)); }

}  // namespace

RootCATrust::RootCATrust(platform::AppEnvironment bundle, platform::Keystore& keystore, platform::TrustSettings& trust,
                         platform::PreferencesStore& preferences, support::SupportLogBuffer& log)
    : bundle_(std::move(bundle)), keystore_(keystore), trust_(trust), preferences_(preferences), log_(log) {}

// Opens the suite on every call; no handle is kept.
platform::Preferences RootCATrust::suite() const { return preferences_.open(V2Constants::appGroupIdentifier); }

bool RootCATrust::isMarkedInstalled() const { return suite().flag(Keys::rootCAInstalled); }
void RootCATrust::markInstalled(bool installed) const { suite().set(Keys::rootCAInstalled, installed); }
bool RootCATrust::isDeclined() const { return suite().flag(Keys::rootCATrustDeclined); }
void RootCATrust::markDeclined(bool declined) const { suite().set(Keys::rootCATrustDeclined, declined); }

std::optional<TrustDomain> RootCATrust::installedDomain() const {
  const auto value = suite().integer(Keys::rootCATrustDomain);
  // Negative values and values above the uint32 range are rejected before the cast, so a stored
  // value outside that range gives none instead of a wrapped domain.
  if (!value || *value < 0 || *value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<TrustDomain>(static_cast<uint32_t>(*value));
}

platform::CertificateRef RootCATrust::rootCertificate() const {
  const auto ders = bundledRootCADer(bundle_);
  // Only the first block of the resource is taken as the root, and the result is null when that
  // block does not parse.
  if (ders.empty()) return nullptr;
  return platform::Certificate::create_with_data(ders.front());
}

bool RootCATrust::hasRootTrustSetting(const platform::Certificate& certificate) {
  // The admin domain is checked first, then the user domain; the first qualifying entry ends the
  // search with true.
  for (TrustDomain domain : {TrustDomain::admin, TrustDomain::user}) {
    const platform::TrustSettingsCopy copy = trust_.copy_trust_settings(certificate, domain);
    // A failing status, or no settings, for one domain just moves on to the next.
    if (copy.status != sec_status::success || !copy.settings) continue;
    if (copy.settings->empty()) return true;  // trusted as a root for everything
    for (const platform::TrustSettingsEntry& entry : *copy.settings) {
      // An all-default entry carries no constraint and counts as root trust.
      if (entry == platform::TrustSettingsEntry{}) return true;
      // No result is the platform's default result, trust as a root.
      if (!entry.result) return true;
      // Either of the two root-grade results qualifies; an entry with any other result does not
      // end the search.
      if (*entry.result == platform::trust_result::trust_root || *entry.result == platform::trust_result::trust_as_root) {
        return true;
      }
    }
  }
  return false;
}

bool RootCATrust::install() {
  const platform::CertificateRef cert = rootCertificate();
  if (!cert) {
    log_.error(kComponent, "install: bundled root not loadable");
    return false;
  }
  platform::ItemAttributes item;
  item.value_ref = cert;
  const OSStatus added = keystore_.add(item);
  // A duplicate item means the certificate is already present. Other failures are logged but do
  // not stop the trust step, and that step alone decides the result.
  if (added != sec_status::success && added != sec_status::duplicate_item) {
    log_.warn(kComponent, "keychain add status=" + std::to_string(added) + " (continuing)");
  }

  // A single entry that limits trust to the ssl policy, with the result trust_root.
  const std::vector<platform::TrustSettingsEntry> record = {
      platform::TrustSettingsEntry{platform::TrustPolicy::ssl(true), std::nullopt, platform::trust_result::trust_root}};
  TrustDomain domain = TrustDomain::admin;
  // The admin domain may be refused. If the user domain fails as well, the user is taken to have
  // declined: the declined flag is set and the installed flag is left alone.
  const OSStatus admin = trust_.set_trust_settings(*cert, TrustDomain::admin, record);
  if (admin == sec_status::success) {
    log_.info(kComponent, "root CA trusted for all users (admin domain)");
  } else {
    log_.info(kComponent, "admin-domain trust unavailable (status=" + std::to_string(admin) + "); trying user domain");
    const OSStatus user = trust_.set_trust_settings(*cert, TrustDomain::user, record);
    if (user != sec_status::success) {
      log_.warn(kComponent, "install failed: admin=" + std::to_string(admin) + " user=" + std::to_string(user) +
                                " (user may have declined)");
      markDeclined(true);
      return false;
    }
    log_.info(kComponent, "root CA trusted for this user only (user domain)");
    domain = TrustDomain::user;
  }
  // The flags are written only after a domain has succeeded; the domain is stored as an integer so
  // that installedDomain can read it back.
  markInstalled(true);
  markDeclined(false);
  suite().set(Keys::rootCATrustDomain, static_cast<int64_t>(domain));
  return true;
}

bool RootCATrust::remove() {
  // The flags are cleared before anything else, so they read as not installed even when the
  // bundled certificate cannot be loaded and false is returned.
  markInstalled(false);
  markDeclined(false);
  const platform::CertificateRef cert = rootCertificate();
  if (!cert) return false;

  bool result = true;
  // Both domains are cleared whatever installedDomain says; item_not_found counts as success,
  // since there may be nothing to remove.
  for (TrustDomain domain : {TrustDomain::admin, TrustDomain::user}) {
    const OSStatus status = trust_.remove_trust_settings(*cert, domain);
    if (status != sec_status::success && status != sec_status::item_not_found) {
      log_.warn(kComponent, "trust removal (domain " + domainNumber(domain) + ") status=" + std::to_string(status));
      result = false;
    }
  }
  // The stored domain is dropped even when a removal above failed.
  suite().remove(Keys::rootCATrustDomain);

  platform::ItemAttributes copies;
  copies.item_class = platform::ItemClass::certificate;
  // Certificate items are matched by the root's common name used as their label.
  copies.label = std::string(V2Constants::Certs::rootCACommonName);
  int removed = 0;
  // Repeats the removal until item_not_found; any other failure, or reaching deletionBound
  // successes, also ends the loop.
  while (true) {
    if (removed == deletionBound) {
      log_.warn(kComponent, "cert delete hit its bound after 16 removals");
      break;
    }
    const OSStatus status = keystore_.remove(copies);
    if (status == sec_status::item_not_found) break;
    if (status != sec_status::success) {
      log_.warn(kComponent, "keychain cert delete status=" + std::to_string(status));
      break;
    }
    ++removed;
  }
  // Failures to delete keychain copies do not change the result, which reflects only the
  // trust-setting removals.
  log_.info(kComponent, "root CA trust removed (" + std::to_string(removed) + " keychain copies)");
  return result;
}

bool RootCATrust::isTrustedLocally() {
  const platform::CertificateRef cert = rootCertificate();
  if (!cert) return false;
  // Explicit root-grade trust settings in either domain are enough, without an evaluation.
  if (hasRootTrustSetting(*cert)) return true;
  // Trust the system grants from any other source counts too.
  return trust_.evaluate(platform::TrustRequest{{cert}, platform::TrustPolicy::ssl(true), {}, true});
}

}  // namespace norvale::app::identity
