/*
 * Builds the pinned mutual-TLS session and a plain one, each made lazily and handed out under
 * sessionLock_. The callbacks given to a pinned session capture the shared Hooks object rather
 * than this, so a session can outlive its MtlsSession. The destructor only clears the advisory
 * pointer and the provider under Hooks::mu, after which the callbacks record nothing and present
 * no identity. resetConnections swaps in a newly configured session, whose handshakes ask the
 * provider again.
 */
#include "identity/mtls_session.h"

#include <algorithm>
#include <utility>

#include "identity/pem.h"

namespace norvale::app::identity {

// State shared by an MtlsSession and every callback of its pinned sessions, kept alive by
// whichever of them holds the last shared_ptr.
struct MtlsSession::Hooks {
  std::mutex mu;
  support::TlsInterceptionAdvisory* advisory;     // guarded by mu; none once the session is gone
  std::weak_ptr<ClientIdentityProvider> provider;  // guarded by mu
  // Const and set at construction, so callbacks can read it without taking mu.
  const platform::AppEnvironment bundle;

  Hooks(support::TlsInterceptionAdvisory& a, platform::AppEnvironment b) : advisory(&a), bundle(std::move(b)) {}

  void pinFailed(const platform::TrustFailure& failure) {
    std::lock_guard lock(mu);
    // The null check under mu is what turns a failure reported after destruction into a no-op.
    if (advisory != nullptr) advisory->record(failure.host, pinFailureDetail);
  }

  std::optional<platform::ClientIdentity> identity() {
    std::shared_ptr<ClientIdentityProvider> p;
    {
      std::lock_guard lock(mu);
      p = provider.lock();
    }
    if (!p) return std::nullopt;
    std::optional<IdentityWithChain> found = p->loadIdentityWithChain();
    // A result without an identity is treated the same as no result.
    if (!found || !found->identity) return std::nullopt;
    platform::ClientIdentity out{found->identity->private_key, found->identity->certificate};
    for (const platform::CertificateRef& cert : found->chain) {
      // Null entries and any certificate whose DER equals the leaf's are dropped, so the leaf goes
      // out only once.
      if (cert && cert->der() != found->identity->certificate->der()) out.chain.push_back(cert);
    }
    return out;
  }
};

MtlsSession::MtlsSession(platform::AppEnvironment bundle, support::TlsInterceptionAdvisory& advisory, Options options)
    : hooks_(std::make_shared<Hooks>(advisory, std::move(bundle))), options_(std::move(options)) {}

MtlsSession::~MtlsSession() {
  std::lock_guard lock(hooks_->mu);
  hooks_->advisory = nullptr;
  hooks_->provider.reset();
}

void MtlsSession::setIdentityProvider(std::weak_ptr<ClientIdentityProvider> provider) {
  std::lock_guard lock(hooks_->mu);
  hooks_->provider = std::move(provider);
}

std::vector<platform::CertificateRef> MtlsSession::pinnedRoots(const platform::AppEnvironment& bundle) {
  std::vector<platform::CertificateRef> roots;
  for (const platform::Bytes& der : bundledRootCADer(bundle)) {
    // DER blocks that do not parse as a certificate are skipped; an empty result leaves the pin
    // with no anchors.
    if (platform::CertificateRef cert = platform::Certificate::create_with_data(der)) roots.push_back(std::move(cert));
  }
  return roots;
}

std::shared_ptr<platform::HttpsSession> MtlsSession::makeDelegatedSession() const {
  platform::HttpsSessionConfig config;
  // Nothing is cached between evaluations: the resource is read at every handshake.
  config.trust = platform::ServerTrust::pinned([hooks = hooks_] { return pinnedRoots(hooks->bundle); });
  config.client_identity = [hooks = hooks_] { return hooks->identity(); };
  config.on_trust_failure = [hooks = hooks_](const platform::TrustFailure& failure) { hooks->pinFailed(failure); };
  config.request_timeout = requestTimeout;
  config.resource_timeout = resourceTimeout;
  config.connect_to = options_.connectTo;
  config.label = "norvale-mtls";
  return platform::HttpsSession::create(std::move(config));
}

std::shared_ptr<platform::HttpsSession> MtlsSession::client() {
  std::lock_guard lock(sessionLock_);
  // Created on the first call; later calls return the same session until resetConnections replaces
  // it.
  if (!delegatedSession_) delegatedSession_ = makeDelegatedSession();
  return delegatedSession_;
}

void MtlsSession::resetConnections() {
  // The new session is built before the lock is taken, so the lock covers only the swap.
  std::shared_ptr<platform::HttpsSession> fresh = makeDelegatedSession();
  std::shared_ptr<platform::HttpsSession> old;
  {
    std::lock_guard lock(sessionLock_);
    old = std::exchange(delegatedSession_, std::move(fresh));
  }
  // Outside the lock: the old session lets its running requests finish, then ends.
  old.reset();
}

std::shared_ptr<platform::HttpsSession> MtlsSession::session() {
  std::lock_guard lock(sessionLock_);
  // The plain session gets no trust pin and no client identity, but it uses the same time-outs.
  if (!plainSession_) {
    platform::HttpsSessionConfig config;
    config.request_timeout = requestTimeout;
    config.resource_timeout = resourceTimeout;
    config.label = "norvale-https";
    plainSession_ = platform::HttpsSession::create(std::move(config));
  }
  return plainSession_;
}

}  // namespace norvale::app::identity
