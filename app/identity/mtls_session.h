// MtlsSession: the application's one HTTPS session for the vendor's API. Every request through
// `client()`:
//   - accepts a server only when its chain leads to a certificate of the resource
//     "NorvaleRootCA.crt" (read anew at every handshake; the system's roots are never asked) and
//     names the host contacted. The check runs inside the handshake, so a server that fails it
//     never sees the client certificate: the handshake is cut off, the request fails with
//     `server_untrusted`, and the TLS-interception advisory records the host with the detail
//     "server-trust pin failed". Without a usable root every handshake fails that way.
//   - presents the device's client identity when the server asks for one; without an identity
//     the handshake goes on without a certificate (how a first enrollment reaches the server).
// Sessions are ephemeral (nothing is kept on disk), with a 15 s request time-out (no progress)
// and a 30 s resource time-out; a request may set its own request time-out.
//
// resetConnections() replaces the session after every change of the client identity: requests
// already running finish on the old one, every later request makes new connections and a new
// handshake presenting the current identity. `client()` gives the same session until then.
// `session()` is the plain session (system roots, no identity) that no request of the
// application uses; it is made on first use.
//
// The identity comes from a ClientIdentityProvider held weakly (the client-certificate manager),
// asked on the session's thread during a handshake. Every method may be called from any thread;
// the lock guards only the session in use and is never held while a session is made to finish.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/environment.h"
#include "platform/https_client.h"
#include "platform/keystore.h"
#include "support/tls_interception_advisory.h"

namespace norvale::app::identity {

// An identity and the certificates presented with it, in order (the identity's own
// certificate among them is not sent twice).
struct IdentityWithChain {
  platform::IdentityRef identity;
  std::vector<platform::CertificateRef> chain;
};

class ClientIdentityProvider {
 public:
  virtual ~ClientIdentityProvider() = default;
  // None: no identity to present. Called on a session's thread.
  virtual std::optional<IdentityWithChain> loadIdentityWithChain() = 0;
};

struct MtlsSessionOptions {
  // Fixed addresses for hosts (tests point the API host at a loopback server).
  std::vector<platform::ConnectTo> connectTo{};
};

class MtlsSession {
 public:
  using Options = MtlsSessionOptions;
  static constexpr std::chrono::seconds requestTimeout{15};
  static constexpr std::chrono::seconds resourceTimeout{30};
  static constexpr std::string_view pinFailureDetail = "server-trust pin failed";

  // `bundle` gives the resource folder; the advisory must outlive every request.
  MtlsSession(platform::AppEnvironment bundle, support::TlsInterceptionAdvisory& advisory, Options options = {});
  // Later handshakes of sessions still running present no identity and record nothing.
  ~MtlsSession();
  MtlsSession(const MtlsSession&) = delete;
  MtlsSession& operator=(const MtlsSession&) = delete;

  void setIdentityProvider(std::weak_ptr<ClientIdentityProvider> provider);

  std::shared_ptr<platform::HttpsSession> client();
  void resetConnections();
  std::shared_ptr<platform::HttpsSession> session();

  // The pin's anchors: every certificate of the resource "NorvaleRootCA.crt" that parses.
  static std::vector<platform::CertificateRef> pinnedRoots(const platform::AppEnvironment& bundle);

 private:
  // What the sessions' callbacks reach, cut loose when this object goes.
  struct Hooks;
  std::shared_ptr<platform::HttpsSession> makeDelegatedSession() const;

  const std::shared_ptr<Hooks> hooks_;
  const Options options_;
  std::mutex sessionLock_;
  std::shared_ptr<platform::HttpsSession> delegatedSession_;  // guarded by sessionLock_
  std::shared_ptr<platform::HttpsSession> plainSession_;      // guarded by sessionLock_
};

}  // namespace norvale::app::identity
