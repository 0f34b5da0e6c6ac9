/*
 * Gives SigningDelegate a signer that makes real GnuTLS signatures with a PKCS#8 DER key that
 * set_key can swap at any time. The key and its mutex sit in shared pointers the signer captures,
 * so both see the same key.
 */
#include "support/signing_delegate.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace norvale::testing {
namespace {

// Values outside the listed cases reach the GNUTLS_SIGN_UNKNOWN return after the switch.
gnutls_sign_algorithm_t to_gnutls(SigScheme scheme) {
  switch (scheme) {
    case SigScheme::RsaPssSha256: return GNUTLS_SIGN_RSA_PSS_RSAE_SHA256;
    case SigScheme::RsaPssSha384: return GNUTLS_SIGN_RSA_PSS_RSAE_SHA384;
    case SigScheme::EcdsaP256Sha256: return GNUTLS_SIGN_ECDSA_SECP256R1_SHA256;
    case SigScheme::EcdsaP384Sha384: return GNUTLS_SIGN_ECDSA_SECP384R1_SHA384;
    case SigScheme::Ed25519: return GNUTLS_SIGN_EDDSA_ED25519;
    case SigScheme::Pkcs1Sha256: return GNUTLS_SIGN_RSA_SHA256;
  }
  return GNUTLS_SIGN_UNKNOWN;
}

}  // namespace

Bytes sign_with_key(const Bytes& key_der, const Bytes& data, SigScheme scheme) {
  if (key_der.empty()) return {};
  gnutls_privkey_t key = nullptr;
  if (gnutls_privkey_init(&key) < 0) return {};
  Bytes out;
  gnutls_datum_t kd{const_cast<unsigned char*>(key_der.data()), static_cast<unsigned>(key_der.size())};
  if (gnutls_privkey_import_x509_raw(key, &kd, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN) >= 0) {
    gnutls_datum_t in{const_cast<unsigned char*>(data.data()), static_cast<unsigned>(data.size())};
    gnutls_datum_t sig{};
    // The signature buffer is allocated by GnuTLS, so it is copied into out and then freed; if any
    // step fails, out stays empty.
    if (gnutls_privkey_sign_data2(key, to_gnutls(scheme), 0, &in, &sig) >= 0) {
      out.assign(sig.data, sig.data + sig.size);
      gnutls_free(sig.data);
    }
  }
  gnutls_privkey_deinit(key);
  return out;
}

SigningDelegate::SigningDelegate(Bytes key_der) {
  *key_ = std::move(key_der);
  set_signer([mu = key_mu_, key = key_](const Bytes& data, SigScheme scheme) {
    Bytes k;
    {
      // Only the copy is taken under the lock, so signing runs unlocked and set_key never waits on
      // a handshake.
      std::lock_guard lock(*mu);
      k = *key;
    }
    return sign_with_key(k, data, scheme);
  });
}

void SigningDelegate::set_key(Bytes key_der) {
  std::lock_guard lock(*key_mu_);
  *key_ = std::move(key_der);
}

}  // namespace norvale::testing
