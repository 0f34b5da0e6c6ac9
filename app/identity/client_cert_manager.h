// ClientCertManager: the device's mutual-TLS identity in the keychain, its enrollment with the
// vendor's control plane and the gates in front of it, and the keychain hooks a hosted core uses.
//
// Keychain (client_cert_keychain.cpp). An RSA 2048 private key under the tag
// "com.norvale.client.privatekey" and the certificate issued for it under the label
// "Norvale Client", in the data-protection keychain under the shared access group; a process
// running as root puts them in the System keychain instead when it can open it (the placement
// rule, clientKeychainAttributes). loadIdentity() pairs them, presents only an identity issued by
// an authority among the resources ("NorvaleClientCA.crt", "NorvaleRootCA.crt"; none there: any),
// and caches it for as long as the preference "certSerial" keeps the value it had.
//
// Enrollment (client_cert_enroll.cpp). enroll(reuseExistingKey) posts a PKCS#10 request for the
// stored key (a new one when there is none) to POST /api/v1/enroll over the client-certificate
// session: three tries, waiting 2 s and 4 s before the second and third after a transport
// error, 429 or 5xx. The certificate of a 200 reply must carry the request's key and come from
// an authority among the resources before it replaces anything; then it is stored, must form
// an identity, and its serial and expiry go to "certSerial" and "certExpiry". A failure records
// a 120 s cool-down and logs "Enrollment failed: <reason>"; a third 429 only records the
// cool-down. Logs carry serials and reason texts only, never request or reply bodies or keys.
//
// Gates (client_cert_gates.cpp). ensureEnrolled() runs the road only when stored state allows:
// not while another ensureEnrolled() runs, not during a cool-down, not while the tunnel host's
// core looks after a healthy identity (its fresh "identity_driver_tick" stamp) or the held
// certificate has more than 30 days left; after a server rejection, at most one recovery every
// 10 minutes and none within 6 hours of the last successful one. noteServerRejectedCertificate()
// marks a rejection and fires the IdentityRejectionHook.
//
// Hooks for a hosted core (client_cert_lifecycle.cpp): a pending key pair, the signature over the
// core's request, installing the core's certificate (the pending key becomes the main key only
// when the move succeeds; the old key is kept until then) and deleting the identity.
//
// Threads: the keychain operations and the hooks may be called from any thread (the HTTPS
// session asks for the identity on its own); enroll(), forceReenroll() and ensureEnrolled() are
// tasks on the main loop. `lock_` guards the identity cache and the in-progress flag and is never
// held across a keychain call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "identity/device_identity.h"
#include "identity/enroll_throttle_store.h"
#include "identity/mtls_session.h"
#include "platform/keystore.h"
#include "platform/operating_system.h"
#include "platform/preferences.h"
#include "platform/task.h"
#include "support/support_log.h"
#include "v2_constants.h"

namespace norvale::app::identity {

// The outcome of every enrollment entry point.
struct EnrollResult {
  enum class Kind { success, failed, rateLimited };
  Kind kind = Kind::failed;
  std::string serial;  // success: the certificate's serial, lower-case hexadecimal
  std::string reason;  // failed: a fixed English text

  static EnrollResult success(std::string serial) { return {Kind::success, std::move(serial), {}}; }
  static EnrollResult failed(std::string reason) { return {Kind::failed, {}, std::move(reason)}; }
  static EnrollResult rateLimited() { return {Kind::rateLimited, {}, {}}; }
  bool isSuccess() const { return kind == Kind::success; }
  bool operator==(const EnrollResult&) const = default;
};

// One process-wide handler for the server's rejection of the device certificate (the launch
// registers one that tells the tunnel extension). From any thread; the handler runs on the
// firing thread, outside the lock.
class IdentityRejectionHook {
 public:
  void registerHandler(std::function<void()> handler);
  void fire();

 private:
  std::mutex lock_;
  std::function<void()> handler_;
};

// The enrollment reply's members the application reads: none unless the body is a JSON object
// with a non-empty text "certificate". Exposed for the fuzz target.
struct EnrollReply {
  std::string certificatePem;
  std::optional<std::string> expiresAt;  // when it is a text
};
std::optional<EnrollReply> decodeEnrollReply(std::string_view body);

// A serial number's bytes as lower-case hexadecimal, one leading 00 of two or more bytes
// dropped; none without bytes.
std::optional<std::string> serialHex(const std::optional<platform::Bytes>& serial);

// The suite's "certSerial" and "certExpiry", for other components.
std::optional<std::string> sharedCertSerial(platform::PreferencesStore& preferences);
std::optional<std::string> sharedCertExpiry(platform::PreferencesStore& preferences);

class ClientCertManager final : public ClientIdentityProvider, public std::enable_shared_from_this<ClientCertManager> {
 public:
  using Sleeper = std::function<platform::Task<void>(platform::Nanos)>;
  using Road = std::function<platform::Task<EnrollResult>(bool reuseExistingKey)>;

  struct Parts {
    platform::AppEnvironment env;  // resources, the app-group container, whether root
    DeploymentSettings deployment;  // the API host
    std::shared_ptr<platform::Keystore> keystore;
    platform::PreferencesStore& preferences;
    std::shared_ptr<const platform::Clocks> clocks;
    std::shared_ptr<MtlsSession> session;
    std::shared_ptr<IdentityRejectionHook> rejectionHook;
    support::SupportLogBuffer& log;
    std::function<std::optional<std::string>()> platformUUID = [] { return std::nullopt; };
    // The operating system's version text sent with enrollment.
    std::string osVersion = platform::operatingSystemVersionString();
    Sleeper sleeper{};      // the back-off waits; empty: the main loop's sleep
    Road road{};            // what ensureEnrolled() runs; empty: enroll() (tests replace it)
  };

  static constexpr int rsaKeyBits = 2048;
  static constexpr std::chrono::seconds enrollRequestTimeout{15};
  static constexpr double custodyExpiryMarginSeconds = 604'800;    // 7 days
  static constexpr double ownRenewalMarginSeconds = 2'592'000;     // 30 days
  static constexpr std::string_view backupKeyTag = "com.norvale.client.privatekey.previous";

  // Also makes `parts.session` ask this manager for the identity.
  static std::shared_ptr<ClientCertManager> create(Parts parts);

  // ---- keychain ----
  platform::ItemAttributes clientKeychainAttributes(platform::ItemAttributes attributes, bool forWriting);
  platform::KeyRef loadClientPrivateKey(std::string_view tag);
  platform::KeyRef createClientPrivateKey(std::string_view tag);
  void deleteClientKeys(std::string_view tag);
  void deleteClientPublicKeys(std::string_view tag);
  void deleteClientCertificates();
  void storeClientCertificate(const platform::CertificateRef& certificate, std::string_view label);
  platform::IdentityRef loadIdentity();
  std::optional<IdentityWithChain> loadIdentityWithChain() override;
  platform::Bytes leafCertificateDer();
  void invalidateCache();
  std::optional<std::string> getSerial();
  std::optional<std::string> getExpiry();
  static std::optional<std::string> certificateSerialHex(const platform::Certificate& certificate);
  bool isIssuedByResourceAuthority(const platform::Identity& identity);
  bool isIssuedByResourceAuthority(const platform::Certificate& certificate);
  void purgeForUninstall();
  // The System keychain when running as root and it opens; decided once.
  std::optional<platform::Keychain> systemKeychain();

  // ---- enrollment ----
  platform::Task<EnrollResult> enroll(bool reuseExistingKey);
  platform::Task<EnrollResult> forceReenroll();
  void clearCooldown();
  EnrollThrottleStore& throttle() { return throttle_; }

  // ---- gates ----
  platform::Task<EnrollResult> ensureEnrolled();
  void noteServerRejectedCertificate();
  bool isCoreCustodyActive(platform::Date now);
  bool expiresBeyondSevenDays();

  // ---- hooks for a hosted core ----
  platform::Bytes lifecycleGenerateKeypair();
  std::optional<platform::Bytes> lifecycleSignCsr(std::span<const uint8_t> data);
  bool lifecycleInstall(const platform::Bytes& leafDer);
  void lifecycleDelete();
  bool promotePendingKey();
  // RSA-PSS over SHA-256 with the key of the identity held now: the core's TLS handshakes and
  // its probe of that key. None without an identity or when the keychain refuses.
  std::optional<platform::Bytes> signWithIdentityKey(std::span<const uint8_t> data);

 private:
  explicit ClientCertManager(Parts parts);
  platform::Preferences suite() const;
  double nowSeconds() const;
  EnrollResult recordEnrollFailure(const std::string& reason);
  // The checks and steps of a 200 reply.
  EnrollResult installEnrolledCertificate(std::string_view body, const platform::Key& requestPublicKey);
  void dropIdentityCache();
  platform::Task<void> wait(platform::Nanos duration);

  Parts parts_;
  DeviceIdentity deviceIdentity_;
  EnrollThrottleStore throttle_;

  std::mutex lock_;
  bool enrollmentInProgress_ = false;              // guarded by lock_
  platform::IdentityRef cachedIdentity_;           // guarded by lock_
  std::optional<std::string> cachedIdentitySerial_;  // guarded by lock_

  std::once_flag systemKeychainOnce_;
  std::optional<platform::Keychain> systemKeychain_;
};

}  // namespace norvale::app::identity
