#include "support/keystore_delegate.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <stdexcept>
#include <string>

#include "support/signing_delegate.h"

namespace norvale::testing {
namespace {

void check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string("keystore delegate: ") + what + ": " + gnutls_strerror(rc));
}

Bytes take(gnutls_datum_t& d) {
  Bytes out(d.data, d.data + d.size);
  gnutls_free(d.data);
  return out;
}

KeyPair make_rsa_key() {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_pubkey_t pub = nullptr;
  check(gnutls_x509_privkey_init(&key), "privkey init");
  check(gnutls_x509_privkey_generate(key, GNUTLS_PK_RSA, 2048, 0), "rsa keygen");
  KeyPair pair;
  gnutls_datum_t d{};
  check(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &d), "key export");
  pair.key_der = take(d);
  check(gnutls_pubkey_init(&pub), "pubkey init");
  gnutls_privkey_t priv = nullptr;
  check(gnutls_privkey_init(&priv), "privkey wrap");
  check(gnutls_privkey_import_x509(priv, key, 0), "privkey import");
  check(gnutls_pubkey_import_privkey(pub, priv, 0, 0), "pubkey import");
  check(gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &d), "spki export");
  pair.spki_der = take(d);
  gnutls_pubkey_deinit(pub);
  gnutls_privkey_deinit(priv);
  gnutls_x509_privkey_deinit(key);
  return pair;
}

}  // namespace

const KeyPair& pooled_rsa_key(size_t i) {
  static const std::array<KeyPair, 4> pool = {make_rsa_key(), make_rsa_key(), make_rsa_key(), make_rsa_key()};
  return pool[i % pool.size()];
}

KeystoreDelegate::KeystoreDelegate() {
  set_install_result(true);
  set_signer([this](const Bytes& data, SigScheme scheme) {
    Bytes key;
    {
      std::lock_guard lock(mu_);
      key = scheme == SigScheme::Pkcs1Sha256 ? pending_.key_der : identity_key_;
    }
    return sign_with_key(key, data, scheme);
  });
}

Bytes KeystoreDelegate::generate_keypair() {
  (void)RecordingDelegate::generate_keypair();
  std::lock_guard lock(mu_);
  if (refuse_) return {};
  pending_ = pooled_rsa_key(next_++);
  return pending_.spki_der;
}

bool KeystoreDelegate::install_identity(const Bytes& leaf_der) {
  const bool ok = RecordingDelegate::install_identity(leaf_der);
  if (ok) {
    std::lock_guard lock(mu_);
    identity_key_ = pending_.key_der;
  }
  return ok;
}

bool KeystoreDelegate::delete_identity() {
  const bool ok = RecordingDelegate::delete_identity();
  std::lock_guard lock(mu_);
  identity_key_.clear();
  return ok;
}

void KeystoreDelegate::refuse_keypairs(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_ = refuse;
}

Bytes KeystoreDelegate::identity_key() const {
  std::lock_guard lock(mu_);
  return identity_key_;
}

void KeystoreDelegate::set_identity_key(Bytes key_der) {
  std::lock_guard lock(mu_);
  identity_key_ = std::move(key_der);
}

Bytes KeystoreDelegate::pending_spki() const {
  std::lock_guard lock(mu_);
  return pending_.spki_der;
}

}  // namespace norvale::testing
