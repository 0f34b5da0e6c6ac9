// CoreIdentityHooks: the identity callbacks of a core hosted in this process, over the keychain
// hooks of ClientCertManager. A host's CoreShellDelegate forwards its four identity methods here:
//   generateKeypair  a new pending key pair; its public key as a SubjectPublicKeyInfo
//   signTls          Pkcs1Sha256: the core's certification request, with the pending key;
//                    RsaPssSha256: TLS handshakes and the core's key probe, with the key of the
//                    identity held now; any other scheme: refused (empty), the keys being RSA
//   installIdentity  the core's new certificate with the pending key as the identity
//   deleteIdentity   removes the identity (always true: the core ignores the answer)
// Empty bytes and false are refusals, as the core reads them. Called on the core's threads,
// several at once; signTls leaves no crypto state behind on the core's long-lived workers.
#pragma once

#include <memory>

#include "core_binding.h"
#include "identity/client_cert_manager.h"

namespace norvale::app::identity {

class CoreIdentityHooks {
 public:
  explicit CoreIdentityHooks(std::shared_ptr<ClientCertManager> manager) : manager_(std::move(manager)) {}

  platform::Bytes generateKeypair() { return manager_->lifecycleGenerateKeypair(); }
  platform::Bytes signTls(const platform::Bytes& data, SigScheme scheme);
  bool installIdentity(const platform::Bytes& leafDer) { return manager_->lifecycleInstall(leafDer); }
  bool deleteIdentity();

 private:
  std::shared_ptr<ClientCertManager> manager_;
};

}  // namespace norvale::app::identity
