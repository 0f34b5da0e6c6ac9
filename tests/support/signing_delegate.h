// A recording host delegate whose sign_tls really signs, with a test key through GnuTLS, as a
// platform keystore would. Refusals and garbage are scripted with push_signature (an empty
// byte string is the keystore's refusal). Thread-safe: handshakes sign on the I/O workers.
#pragma once

#include <mutex>

#include "norvale/types.h"
#include "support/recording_delegate.h"

namespace norvale::testing {

// Signs `data` with a PKCS#8 DER key the way sign_tls must; empty on any failure.
Bytes sign_with_key(const Bytes& key_der, const Bytes& data, SigScheme scheme);

class SigningDelegate : public RecordingDelegate {
 public:
  // key_der: PKCS#8 DER of the key matching the client certificate (empty: every signature
  // comes back empty).
  explicit SigningDelegate(Bytes key_der = {});
  void set_key(Bytes key_der);

 private:
  std::shared_ptr<std::mutex> key_mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<Bytes> key_ = std::make_shared<Bytes>();
};

}  // namespace norvale::testing
