#include "identity/core_identity_hooks.h"

namespace norvale::app::identity {

platform::Bytes CoreIdentityHooks::signTls(const platform::Bytes& data, SigScheme scheme) {
  std::optional<platform::Bytes> signature;
  switch (scheme) {
    case SigScheme::pkcs1Sha256:
      signature = manager_->lifecycleSignCsr(data);
      break;
    case SigScheme::rsaPssSha256:
      signature = manager_->signWithIdentityKey(data);
      break;
    case SigScheme::rsaPssSha384:
    case SigScheme::ecdsaP256Sha256:
    case SigScheme::ecdsaP384Sha384:
    case SigScheme::ed25519:
      break;
  }
  // This runs on the core's I/O workers, which live as long as the process.
  platform::release_thread_crypto_state();
  return signature.value_or(platform::Bytes{});
}

bool CoreIdentityHooks::deleteIdentity() {
  manager_->lifecycleDelete();
  return true;
}

}  // namespace norvale::app::identity
