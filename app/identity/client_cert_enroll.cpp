// The enrollment road of ClientCertManager: the request, its retries and the installation of the
// certificate that comes back.
#include <nlohmann/json.hpp>

#include <cmath>
#include <utility>

#include "identity/certification_request.h"
#include "identity/client_cert_manager.h"
#include "identity/pem.h"
#include "platform/bytes.h"
#include "platform/url.h"

namespace norvale::app::identity {

namespace Keys = V2Constants::Keychain;
namespace Prefs = V2Constants::DefaultsKeys;
using platform::Task;

// Parsing does not throw: malformed JSON gives a discarded value, which fails the object check. A
// missing, non-string or empty certificate gives no reply. An expires_at that is not a string is
// ignored.
std::optional<EnrollReply> decodeEnrollReply(std::string_view body) {
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto certificate = doc.find("certificate");
  if (certificate == doc.end() || !certificate->is_string() || certificate->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  EnrollReply reply{certificate->get<std::string>(), std::nullopt};
  if (const auto expires = doc.find("expires_at"); expires != doc.end() && expires->is_string()) {
    reply.expiresAt = expires->get<std::string>();
  }
  return reply;
}

// Wall-clock time in Unix seconds; the cooldown and recovery times written through throttle_ are
// on the same scale.
double ClientCertManager::nowSeconds() const { return platform::unix_seconds(parts_.clocks->wall_now()); }

void ClientCertManager::clearCooldown() { throttle_.clearCooldown(); }

// Every failure sets the enrollment cooldown to now plus enrollCooldownSeconds and logs the reason
// before returning it.
EnrollResult ClientCertManager::recordEnrollFailure(const std::string& reason) {
  throttle_.write(nowSeconds() + Keys::enrollCooldownSeconds, Prefs::enrollmentCooldownUntil);
  parts_.log.warn("Enroll", "Enrollment failed: " + reason);
  return EnrollResult::failed(reason);
}

// An injected sleeper, when one is set, takes the place of platform::sleep for the waits between
// tries.
Task<void> ClientCertManager::wait(platform::Nanos duration) {
  if (parts_.sleeper) {
    co_await parts_.sleeper(duration);
  } else {
    co_await platform::sleep(duration);  // cut short by a cancellation: the resend follows anyway
  }
}

Task<EnrollResult> ClientCertManager::forceReenroll() { co_return co_await enroll(true); }

Task<EnrollResult> ClientCertManager::enroll(bool reuseExistingKey) {
  // Only a re-enrollment looks for the stored key. A fresh enrollment, or a reuse that finds no
  // key, creates one under the same tag.
  platform::KeyRef key = reuseExistingKey ? loadClientPrivateKey(Keys::privateKeyTag) : nullptr;
  if (!key) key = createClientPrivateKey(Keys::privateKeyTag);
  if (!key) co_return recordEnrollFailure("could not create key");
  const platform::KeyRef publicKey = key->public_key();
  if (!publicKey) co_return recordEnrollFailure("could not create key");

  // The same id goes into the request's subject and into the body's device_id.
  const std::string deviceId = deviceIdentity_.enrollmentDeviceId();
  const std::optional<platform::Bytes> csr = buildCertificateSigningRequest(*key, *publicKey, deviceId);
  if (!csr) co_return recordEnrollFailure("CSR build failed");

  const std::optional<platform::Url> url = platform::Url::parse(V2Constants::API::enrollURL(parts_.deployment));
  std::string body;
  try {
    const std::string appVersion = parts_.env.short_version.value_or("2.0.0");
    body = nlohmann::json{{"platform", V2Constants::platformName},
                          {"device_id", deviceId},
                          {"app_version", appVersion},
                          {"os_version", parts_.osVersion},
                          {"csr", platform::base64_encode(*csr)}}
               .dump();
  } catch (const nlohmann::json::exception&) {
    body.clear();  // a text that is not UTF-8
  }
  // A URL that does not parse, one that is not HTTPS, or a body that could not be built fails
  // before anything is sent.
  if (!url || !url->is_https() || body.empty()) co_return recordEnrollFailure("bad request");

  for (int n = 0;; ++n) {
    platform::HttpRequest request(*url);
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    request.timeout = enrollRequestTimeout;
    // Read anew for every try: an identity change may have replaced it meanwhile.
    const std::shared_ptr<platform::HttpsSession> session = parts_.session->client();
    platform::HttpResult result = co_await session->send(std::move(request));

    // Transport errors, 429 and 5xx replies are tried again until the last try; any other status
    // fails at once. With three tries, n runs 0, 1, 2, and the try with n = 2 is the last.
    const bool last = n + 1 >= Keys::maxEnrollRetries;
    if (!result.ok()) {
      if (last) co_return recordEnrollFailure(result.error().localized_description);
    } else {
      const long status = result.response().status;
      if (status == 200) co_return installEnrolledCertificate(result.response().body, *publicKey);
      if (status == 429) {
        if (last) {
          // A rate limit on the last try sets the cooldown but is not logged or returned as a
          // failure.
          throttle_.write(nowSeconds() + Keys::enrollCooldownSeconds, Prefs::enrollmentCooldownUntil);
          co_return EnrollResult::rateLimited();
        }
      } else if (status >= 500 && status <= 599) {
        if (last) co_return recordEnrollFailure("server error " + std::to_string(status));
      } else {
        co_return recordEnrollFailure("enroll rejected " + std::to_string(status));
      }
    }
    // 2 s before the second try, 4 s before the third.
    co_await wait(std::chrono::seconds(2 << n));
  }
}

// Checks come before any change to the store: the reply, the first certificate in the PEM, the key
// match, the issuer and the serial. Only the first DER block is used.
EnrollResult ClientCertManager::installEnrolledCertificate(std::string_view body, const platform::Key& requestPublicKey) {
  const std::optional<EnrollReply> reply = decodeEnrollReply(body);
  if (!reply) return recordEnrollFailure("malformed enroll response");
  const std::vector<platform::Bytes> ders = pemToDer(reply->certificatePem);
  const platform::CertificateRef certificate =
      ders.empty() ? nullptr : platform::Certificate::create_with_data(ders.front());
  if (!certificate) return recordEnrollFailure("bad certificate PEM");

  // Nothing is replaced before the certificate is known to form an identity with our key: a
  // certificate for another key, or one whose key cannot be read, is refused outright.
  const platform::KeyRef certificateKey = certificate->public_key();
  const std::optional<platform::Bytes> certificateKeyBytes =
      certificateKey ? certificateKey->external_representation() : std::nullopt;
  const std::optional<platform::Bytes> requestKeyBytes = requestPublicKey.external_representation();
  if (!certificateKeyBytes || !requestKeyBytes || *certificateKeyBytes != *requestKeyBytes) {
    return recordEnrollFailure("server did not use our CSR key");
  }
  // ... and one from an authority outside the resources would never be presented.
  if (!isIssuedByResourceAuthority(*certificate)) return recordEnrollFailure("leaf stored but no identity resolved");

  const std::optional<std::string> serial = certificateSerialHex(*certificate);
  if (!serial) return recordEnrollFailure("could not read certificate serial");

  // Storing the certificate, removing the separate public keys under the tag and clearing the
  // cache come before loadIdentity. That way the identity is resolved from the store as it now is.
  storeClientCertificate(certificate, Keys::certificateLabel);
  deleteClientPublicKeys(Keys::privateKeyTag);
  invalidateCache();
  if (!loadIdentity()) return recordEnrollFailure("leaf stored but no identity resolved");

  const platform::Preferences s = suite();
  s.set(Prefs::certSerial, *serial);
  if (reply->expiresAt) s.set(Prefs::certExpiry, *reply->expiresAt);
  clearCooldown();
  // Clearing the server-rejected flag records when recovery succeeded, and this is written only if
  // the flag was set.
  if (s.flag(Prefs::certRejectedByServer)) throttle_.write(nowSeconds(), Prefs::certRecoverySuccessAt);
  s.remove(Prefs::certRejectedByServer);
  // Cleared again after the preference writes, so later reads see the new serial and expiry.
  invalidateCache();
  parts_.log.info("Enroll", "Enrolled serial " + *serial);
  return EnrollResult::success(*serial);
}

}  // namespace norvale::app::identity
