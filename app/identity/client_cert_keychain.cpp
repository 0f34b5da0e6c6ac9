// The keychain side of ClientCertManager: where the items live and how they are made, found,
// replaced and deleted, and the cached identity the HTTPS session presents.
#include <algorithm>
#include <utility>

#include "identity/client_cert_manager.h"
#include "identity/pem.h"
#include "platform/bytes.h"

namespace norvale::app::identity {

namespace Keys = V2Constants::Keychain;
namespace Prefs = V2Constants::DefaultsKeys;
using platform::ItemAttributes;
using platform::ItemClass;

void IdentityRejectionHook::registerHandler(std::function<void()> handler) {
  std::lock_guard lock(lock_);
  // A single handler is kept; registering replaces the earlier one.
  handler_ = std::move(handler);
}

void IdentityRejectionHook::fire() {
  std::function<void()> handler;
  {
    std::lock_guard lock(lock_);
    // The handler is copied under the lock and called outside it. This way a handler that calls
    // registerHandler or fire does not deadlock on the non-recursive mutex.
    handler = handler_;
  }
  if (handler) handler();
}

std::optional<std::string> serialHex(const std::optional<platform::Bytes>& serial) {
  if (!serial) return std::nullopt;
  std::span<const uint8_t> bytes(*serial);
  // Example: bytes 00 8F 12 encode as the hex of 8F 12. A lone 00 is kept, because it is shorter
  // than two bytes.
  if (bytes.size() >= 2 && bytes.front() == 0x00) bytes = bytes.subspan(1);
  return platform::hex_encode(bytes);
}

std::optional<std::string> sharedCertSerial(platform::PreferencesStore& preferences) {
  // These read the app-group suite, the same suite that lifecycleInstall writes the serial and
  // expiry to.
  return preferences.open(V2Constants::appGroupIdentifier).string(Prefs::certSerial);
}

std::optional<std::string> sharedCertExpiry(platform::PreferencesStore& preferences) {
  return preferences.open(V2Constants::appGroupIdentifier).string(Prefs::certExpiry);
}

std::shared_ptr<ClientCertManager> ClientCertManager::create(Parts parts) {
  // The constructor is private, so this uses new rather than make_shared. The session gets the
  // manager only after construction has finished.
  std::shared_ptr<ClientCertManager> manager(new ClientCertManager(std::move(parts)));
  if (manager->parts_.session) manager->parts_.session->setIdentityProvider(manager);
  return manager;
}

// parts_ is declared before deviceIdentity_ and throttle_, so both read the moved-in Parts.
// Reordering those members in the header would hand them a moved-from Parts.
ClientCertManager::ClientCertManager(Parts parts)
    : parts_(std::move(parts)),
      deviceIdentity_(parts_.env, parts_.preferences, parts_.platformUUID),
      throttle_(parts_.env, parts_.preferences) {}

platform::Preferences ClientCertManager::suite() const {
  return parts_.preferences.open(V2Constants::appGroupIdentifier);
}

std::optional<platform::Keychain> ClientCertManager::systemKeychain() {
  // Only root tries to open the System keychain. The outcome, including a failed open, is kept for
  // the process, so a failed open is never retried.
  std::call_once(systemKeychainOnce_, [this] {
    if (parts_.env.is_root) systemKeychain_ = parts_.keystore->open_system_keychain();
  });
  return systemKeychain_;
}

ItemAttributes ClientCertManager::clientKeychainAttributes(ItemAttributes attributes, bool forWriting) {
  const std::optional<platform::Keychain> system = systemKeychain();
  // Outside root, or without a System keychain, the attributes pass through unchanged.
  if (!parts_.env.is_root || !system) return attributes;
  // Under root, the data-protection flag, access groups and accessibility are stripped. Writes
  // then target the System keychain, and reads restrict their search list to it.
  attributes.use_data_protection_keychain.reset();
  attributes.access_group.reset();
  attributes.accessible.reset();
  if (attributes.private_key_attrs) {
    attributes.private_key_attrs->access_group.reset();
    attributes.private_key_attrs->accessible.reset();
  }
  if (forWriting) {
    attributes.use_keychain = *system;
  } else {
    attributes.match_search_list = std::vector<platform::Keychain>{*system};
  }
  return attributes;
}

platform::KeyRef ClientCertManager::loadClientPrivateKey(std::string_view tag) {
  ItemAttributes q;
  q.item_class = ItemClass::key;
  q.key_type = platform::KeyType::rsa;
  q.application_tag = platform::tag_bytes(tag);
  q.use_data_protection_keychain = true;
  q.return_ref = true;
  const platform::CopyResult found = parts_.keystore->copy_matching(clientKeychainAttributes(q, false));
  // A failing status, no match, no reference, or a reference of another type all give nullptr, so
  // callers cannot tell an error from "not found".
  if (found.status != platform::sec_status::success || found.items.empty() || !found.items.front().ref) return nullptr;
  const auto* key = std::get_if<platform::KeyRef>(&*found.items.front().ref);
  return key ? *key : nullptr;
}

// The key is permanent under the tag, with the shared access group, usable after first unlock on
// this device only. Nothing here removes an earlier key under the same tag, so callers delete
// first.
platform::KeyRef ClientCertManager::createClientPrivateKey(std::string_view tag) {
  ItemAttributes p;
  p.key_type = platform::KeyType::rsa;
  p.key_size_in_bits = rsaKeyBits;
  p.use_data_protection_keychain = true;
  p.private_key_attrs = platform::PrivateKeyAttributes{
      .is_permanent = true,
      .application_tag = platform::tag_bytes(tag),
      .label = std::nullopt,
      .access_group = std::string(Keys::accessGroup),
      .accessible = platform::Accessibility::after_first_unlock_this_device_only,
  };
  platform::KeyResult made = parts_.keystore->create_random_key(clientKeychainAttributes(p, true));
  if (made.status != platform::sec_status::success || !made.key) {
    parts_.log.error("Enroll", "SecKeyCreateRandomKey failed");
    return nullptr;
  }
  return made.key;
}

void ClientCertManager::deleteClientKeys(std::string_view tag) {
  ItemAttributes q;
  q.item_class = ItemClass::key;
  q.application_tag = platform::tag_bytes(tag);
  q.use_data_protection_keychain = true;
  // With no key class set, this removes both private and public keys under the tag. The status is
  // ignored, so removing nothing is fine.
  parts_.keystore->remove(clientKeychainAttributes(q, true));
}

void ClientCertManager::deleteClientPublicKeys(std::string_view tag) {
  ItemAttributes q;
  q.item_class = ItemClass::key;
  q.key_class = platform::KeyClass::public_key;
  q.application_tag = platform::tag_bytes(tag);
  q.use_data_protection_keychain = true;
  parts_.keystore->remove(clientKeychainAttributes(q, true));
}

void ClientCertManager::deleteClientCertificates() {
  ItemAttributes q;
  q.item_class = ItemClass::certificate;
  q.label = std::string(Keys::certificateLabel);
  q.use_data_protection_keychain = true;
  // This removes every certificate carrying the label.
  parts_.keystore->remove(clientKeychainAttributes(q, true));
}

void ClientCertManager::storeClientCertificate(const platform::CertificateRef& certificate, std::string_view label) {
  ItemAttributes old;
  old.item_class = ItemClass::certificate;
  old.label = std::string(label);
  old.use_data_protection_keychain = true;
  // The old item is removed first, so the label ends up on the new certificate alone.
  parts_.keystore->remove(clientKeychainAttributes(old, true));

  ItemAttributes add;
  add.item_class = ItemClass::certificate;
  add.value_ref = certificate;
  add.label = std::string(label);
  add.use_data_protection_keychain = true;
  add.access_group = std::string(Keys::accessGroup);
  const platform::OSStatus status = parts_.keystore->add(clientKeychainAttributes(add, true));
  // The same certificate already stored (under another label, say) counts as stored.
  if (status != platform::sec_status::success && status != platform::sec_status::duplicate_item) {
    // The failure is only logged. Callers find out through loadIdentity afterwards, as
    // lifecycleInstall does.
    parts_.log.warn("Enroll", "storeCertificate status " + std::to_string(status));
  }
}

platform::IdentityRef ClientCertManager::loadIdentity() {
  const std::optional<std::string> serial = getSerial();
  {
    std::lock_guard lock(lock_);
    // The cache is keyed by the stored serial. Example: with "ab" cached and "ab" stored, the
    // cached identity is returned. When "cd" is stored, the cache is emptied, the keychain is
    // queried, and the result is cached under "cd". With equal serials but no cached identity, the
    // keychain is queried again.
    if (cachedIdentitySerial_ == serial) {
      if (cachedIdentity_) return cachedIdentity_;
    } else {
      cachedIdentity_.reset();  // the cached serial stays until the next identity is cached
    }
  }
  ItemAttributes q;
  q.item_class = ItemClass::identity;
  q.use_data_protection_keychain = true;
  q.return_ref = true;
  q.match_limit = platform::MatchLimit::one;
  platform::CopyResult found = parts_.keystore->copy_matching(clientKeychainAttributes(q, false));
  // A failed query without an access group is retried once with the shared access group.
  if (found.status != platform::sec_status::success) {
    q.access_group = std::string(Keys::accessGroup);
    found = parts_.keystore->copy_matching(clientKeychainAttributes(q, false));
    if (found.status != platform::sec_status::success) return nullptr;
  }
  // Only the first match is used.
  if (found.items.empty() || !found.items.front().ref) return nullptr;
  const auto* identity = std::get_if<platform::IdentityRef>(&*found.items.front().ref);
  if (identity == nullptr || !*identity) return nullptr;
  // An identity from another issuer is neither cached nor returned, so every call queries the
  // keychain again.
  if (!isIssuedByResourceAuthority(**identity)) return nullptr;
  // The lock is not held during the keychain queries; it is retaken here only to store the result.
  std::lock_guard lock(lock_);
  cachedIdentity_ = *identity;
  cachedIdentitySerial_ = serial;
  return *identity;
}

std::optional<IdentityWithChain> ClientCertManager::loadIdentityWithChain() {
  platform::IdentityRef identity = loadIdentity();
  if (!identity) return std::nullopt;
  IdentityWithChain out{identity, {}};
  // The chain holds only the leaf, and is empty when the identity lacks a certificate.
  if (identity->certificate) out.chain.push_back(identity->certificate);
  return out;
}

platform::Bytes ClientCertManager::leafCertificateDer() {
  const platform::IdentityRef identity = loadIdentity();
  return identity && identity->certificate ? identity->certificate->der() : platform::Bytes{};
}

void ClientCertManager::dropIdentityCache() {
  std::lock_guard lock(lock_);
  // This clears only the in-memory cache. invalidateCache also resets the session's connections.
  cachedIdentity_.reset();
  cachedIdentitySerial_.reset();
}

void ClientCertManager::invalidateCache() {
  dropIdentityCache();
  if (parts_.session) parts_.session->resetConnections();
}

std::optional<std::string> ClientCertManager::getSerial() { return sharedCertSerial(parts_.preferences); }
std::optional<std::string> ClientCertManager::getExpiry() { return sharedCertExpiry(parts_.preferences); }

std::optional<std::string> ClientCertManager::certificateSerialHex(const platform::Certificate& certificate) {
  return serialHex(certificate.serial_number_data());
}

bool ClientCertManager::isIssuedByResourceAuthority(const platform::Certificate& certificate) {
  const std::vector<platform::Bytes> subjects = resourceAuthoritySubjects(parts_.env);
  // With no resource subjects, or no readable issuer, any certificate passes. Otherwise the
  // normalized issuer must equal one of the subjects byte for byte.
  if (subjects.empty()) return true;
  const std::optional<platform::Bytes> issuer = certificate.normalized_issuer_sequence();
  if (!issuer) return true;
  return std::find(subjects.begin(), subjects.end(), *issuer) != subjects.end();
}

bool ClientCertManager::isIssuedByResourceAuthority(const platform::Identity& identity) {
  // An identity without a certificate passes.
  return !identity.certificate || isIssuedByResourceAuthority(*identity.certificate);
}

// This clears the keys under all three tags, the labelled certificates, and the serial and expiry.
// The rejection flag and the cool-down stay as they are.
void ClientCertManager::purgeForUninstall() {
  deleteClientKeys(Keys::privateKeyTag);
  deleteClientKeys(Keys::pendingPrivateKeyTag);
  deleteClientKeys(backupKeyTag);  // left by a promotion that was cut off
  deleteClientCertificates();
  const platform::Preferences s = suite();
  s.remove(Prefs::certSerial);
  s.remove(Prefs::certExpiry);
  invalidateCache();
}

}  // namespace norvale::app::identity
