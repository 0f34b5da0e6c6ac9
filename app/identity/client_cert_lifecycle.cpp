// The keychain hooks of ClientCertManager for a core hosted in this process: a pending key pair,
// the signature over the core's certification request, installing the core's certificate and
// deleting the identity.
#include "identity/certification_request.h"
#include "identity/client_cert_manager.h"
#include "platform/dates.h"

namespace norvale::app::identity {

namespace Keys = V2Constants::Keychain;
namespace Prefs = V2Constants::DefaultsKeys;
using platform::ItemAttributes;
using platform::sec_status::success;

platform::Bytes ClientCertManager::lifecycleGenerateKeypair() {
  deleteClientKeys(Keys::pendingPrivateKeyTag);  // at most one pending key
  const platform::KeyRef key = createClientPrivateKey(Keys::pendingPrivateKeyTag);
  if (!key) return {};
  const platform::KeyRef publicKey = key->public_key();
  const std::optional<platform::Bytes> pkcs1 = publicKey ? publicKey->external_representation() : std::nullopt;
  if (!pkcs1) return {};
  return pkcs1ToSubjectPublicKeyInfo(*pkcs1);
}

std::optional<platform::Bytes> ClientCertManager::lifecycleSignCsr(std::span<const uint8_t> data) {
  const platform::KeyRef pending = loadClientPrivateKey(Keys::pendingPrivateKeyTag);
  if (!pending) {
    parts_.log.error("Enroll", "no pending keypair to sign the CSR with");
    return std::nullopt;
  }
  return pending->sign(platform::SignatureAlgorithm::rsa_pkcs1v15_sha256, data);
}

std::optional<platform::Bytes> ClientCertManager::signWithIdentityKey(std::span<const uint8_t> data) {
  const platform::IdentityRef identity = loadIdentity();
  if (!identity || !identity->private_key) return std::nullopt;
  return identity->private_key->sign(platform::SignatureAlgorithm::rsa_pss_sha256, data);
}

namespace {

// The private keys under `tag`, as a query.
ItemAttributes privateKeysTagged(std::string_view tag) {
  ItemAttributes q;
  q.item_class = platform::ItemClass::key;
  q.key_class = platform::KeyClass::private_key;
  q.application_tag = platform::tag_bytes(tag);
  q.use_data_protection_keychain = true;
  return q;
}

ItemAttributes retag(std::string_view tag) {
  ItemAttributes change;
  change.application_tag = platform::tag_bytes(tag);
  return change;
}

}  // namespace

bool ClientCertManager::promotePendingKey() {
  if (!loadClientPrivateKey(Keys::pendingPrivateKeyTag)) return true;  // nothing to promote; the main key stays
  platform::Keystore& keystore = *parts_.keystore;
  // The main key is moved aside, not deleted, until the pending key holds its tag: a promotion
  // that fails puts it back, and the identity it belongs to survives.
  const bool hadMain = loadClientPrivateKey(Keys::privateKeyTag) != nullptr;
  if (hadMain) {
    deleteClientKeys(backupKeyTag);  // a leftover of a promotion cut off earlier
    const platform::OSStatus aside =
        keystore.update(clientKeychainAttributes(privateKeysTagged(Keys::privateKeyTag), true), retag(backupKeyTag));
    if (aside != success) {
      parts_.log.error("Enroll", "pending key promotion failed, status " + std::to_string(aside));
      return false;
    }
  }
  deleteClientPublicKeys(Keys::pendingPrivateKeyTag);
  const ItemAttributes pending = privateKeysTagged(Keys::pendingPrivateKeyTag);
  platform::OSStatus status = keystore.update(clientKeychainAttributes(pending, true), retag(Keys::privateKeyTag));
  if (status != success) {
    status = keystore.update(clientKeychainAttributes(pending, false), retag(Keys::privateKeyTag));
  }
  if (status != success) {
    if (hadMain) {
      keystore.update(clientKeychainAttributes(privateKeysTagged(backupKeyTag), true), retag(Keys::privateKeyTag));
    }
    parts_.log.error("Enroll", "pending key promotion failed, status " + std::to_string(status));
    return false;
  }
  deleteClientKeys(backupKeyTag);
  return true;
}

bool ClientCertManager::lifecycleInstall(const platform::Bytes& leafDer) {
  const platform::CertificateRef certificate = platform::Certificate::create_with_data(leafDer);
  if (!certificate) return false;
  if (!promotePendingKey()) return false;
  storeClientCertificate(certificate, Keys::certificateLabel);
  deleteClientPublicKeys(Keys::privateKeyTag);
  invalidateCache();
  if (!loadIdentity()) return false;

  const platform::Preferences s = suite();
  if (const std::optional<std::string> serial = certificateSerialHex(*certificate)) s.set(Prefs::certSerial, *serial);
  if (const std::optional<platform::Date> notAfter = certificate->not_after()) {
    s.set(Prefs::certExpiry, platform::formatInternetDateTime(*notAfter));
  } else {
    s.remove(Prefs::certExpiry);  // never leave an older certificate's expiry behind
  }
  s.remove(Prefs::certRejectedByServer);
  clearCooldown();
  invalidateCache();
  return true;
}

void ClientCertManager::lifecycleDelete() { purgeForUninstall(); }

}  // namespace norvale::app::identity
