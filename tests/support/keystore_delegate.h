// A host keystore for identity tests, on real GnuTLS keys: generate_keypair hands out RSA key
// pairs (from a small pool made once per process, so tests stay fast) and keeps the newest one
// apart from the installed identity; sign_tls signs a certificate request (Pkcs1Sha256) with
// that pending key and every other scheme with the key of the installed identity, as a platform
// keystore does; install_identity makes the pending key the identity's. Everything is recorded
// as by RecordingDelegate, and refusals stay scriptable (push_signature with empty bytes,
// refuse_keypairs, set_install_result). Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>

#include "norvale/types.h"
#include "support/recording_delegate.h"
#include "support/test_pki.h"

namespace norvale::testing {

// The i-th RSA 2048 key of the process-wide pool (indices wrap around a pool of 4).
const KeyPair& pooled_rsa_key(size_t i);

class KeystoreDelegate : public RecordingDelegate {
 public:
  // Installs with success by default.
  KeystoreDelegate();

  Bytes generate_keypair() override;
  bool install_identity(const Bytes& leaf_der) override;
  bool delete_identity() override;

  void refuse_keypairs(bool refuse);
  // The key that signs for the installed identity (empty before any install or after delete);
  // tests set it to stand for an identity the host held before.
  Bytes identity_key() const;
  void set_identity_key(Bytes key_der);
  // The public key handed out last.
  Bytes pending_spki() const;

 private:
  mutable std::mutex mu_;
  size_t next_ = 0;
  bool refuse_ = false;
  KeyPair pending_;
  Bytes identity_key_;
};

}  // namespace norvale::testing
