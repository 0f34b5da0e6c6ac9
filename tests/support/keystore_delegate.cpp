/*
 * Gives a recording delegate real RSA keys: a fixed pool of four made on first use, a pending key
 * set by each generate_keypair call, and an identity key that install_identity copies from the
 * pending one. The signer picks between them by scheme, reading them under the mutex.
 */
#include "support/keystore_delegate.h"

#include <array>

#include "support/signing_delegate.h"

namespace norvale::testing {

const KeyPair& pooled_rsa_key(size_t i) {
  // A function-local static, built once and thread-safely on the first call; index 5 yields the
  // same key as index 1.
  static const std::array<KeyPair, 4> pool = {make_rsa_key_pair(), make_rsa_key_pair(), make_rsa_key_pair(),
                                              make_rsa_key_pair()};
  return pool[i % pool.size()];
}

KeystoreDelegate::KeystoreDelegate() {
  set_install_result(true);
  set_signer([this](const Bytes& data, SigScheme scheme) {
    Bytes key;
    {
      std::lock_guard lock(mu_);
      // The key is copied under the lock and the signing runs outside it, so signing never holds
      // the mutex.
      key = scheme == SigScheme::Pkcs1Sha256 ? pending_.key_der : identity_key_;
    }
    return sign_with_key(key, data, scheme);
  });
}

Bytes KeystoreDelegate::generate_keypair() {
  (void)RecordingDelegate::generate_keypair();
  std::lock_guard lock(mu_);
  // When refusing, the result is empty and neither pending_ nor next_ changes.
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
  // The identity key is cleared even when the base delete reports failure.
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
