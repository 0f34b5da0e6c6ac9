// The gates of ClientCertManager in front of the enrollment road, and the server's rejection.
#include <sys/stat.h>

#include "identity/client_cert_manager.h"
#include "platform/dates.h"

namespace norvale::app::identity {

namespace Keys = V2Constants::Keychain;
namespace Prefs = V2Constants::DefaultsKeys;
using platform::Task;

namespace {

// A stamp inside [0, window) seconds before now; 0, absent or in the future is outside.
bool within(double stamp, double now, double window) {
  // Written as !(stamp > 0) so that NaN falls outside the window, like 0 or a negative stamp.
  if (!(stamp > 0)) return false;
  // Example: with now 1000 and window 600, a stamp of 900 gives age 100 and counts as inside. A
  // stamp of 1100 gives age -100 and counts as outside, so a stamp in the future never holds
  // anything off.
  const double age = now - stamp;
  return age >= 0 && age < window;
}

}  // namespace

// Custody counts as active only when the stamp file's modification time is recent. Any lstat
// failure, a missing file included, means not active. lstat reads the stamp itself, not the target
// of a symbolic link.
bool ClientCertManager::isCoreCustodyActive(platform::Date now) {
  const std::filesystem::path stamp = V2Constants::coreIdentityTickStampURL(parts_.env);
  struct stat st {};
  if (::lstat(stamp.c_str(), &st) != 0) return false;
  // The seconds and nanoseconds of st_mtim are joined and then truncated to the precision of
  // platform::Date.
  const platform::Date modified = platform::Date(std::chrono::duration_cast<platform::Date::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // A modification time in the future counts as fresh.
  const double age = std::max(0.0, std::chrono::duration<double>(now - modified).count());
  // Because age is clamped at 0, a stamp dated in the future passes whenever the freshness limit
  // is positive.
  return age < V2Constants::coreIdentityTickFreshSeconds;
}

// A missing or unparseable expiry gives false, so ensureEnrolled skips the custody deferral.
// Example: an expiry 8 days ahead is 691200 s away, which exceeds the 604800 s margin, so the
// result is true.
bool ClientCertManager::expiresBeyondSevenDays() {
  const std::optional<std::string> expiry = getExpiry();
  const std::optional<platform::Date> date = expiry ? platform::parseInternetDateTime(*expiry) : std::nullopt;
  if (!date) return false;
  return platform::unix_seconds(*date) > nowSeconds() + custodyExpiryMarginSeconds;
}

Task<EnrollResult> ClientCertManager::ensureEnrolled() {
  {
    std::lock_guard lock(lock_);
    // A second caller fails at once instead of waiting. The check and the set happen under one
    // lock, so only one caller gets past this point.
    if (enrollmentInProgress_) co_return EnrollResult::failed("enrollment already in progress");
    enrollmentInProgress_ = true;
  }
  // Every way out clears the flag, cancellation included.
  struct Clear {
    ClientCertManager* self;
    // The destructor runs when the coroutine frame is destroyed: after any co_return, or when a
    // suspended call is torn down.
    ~Clear() {
      std::lock_guard lock(self->lock_);
      self->enrollmentInProgress_ = false;
    }
  } clear{this};

  // One wall-clock reading serves every gate below, so their comparisons agree with each other.
  const platform::Date now = parts_.clocks->wall_now();
  const double nowSecs = platform::unix_seconds(now);
  const platform::Preferences s = suite();
  // An absent stored version counts as 0, so until an enrollment succeeds, rollover stays false
  // and enrollment is forced past the held-identity shortcuts.
  const bool rollover = s.integer(Prefs::caRolloverVersion).value_or(0) >= Keys::caRolloverVersion;
  const bool rejected = s.flag(Prefs::certRejectedByServer);

  bool enrollNow = false;
  // The recovery road runs only when the server rejected the certificate and the rollover version
  // is current. A rejection with a stale version takes the cool-down road instead.
  if (rejected && rollover) {
    // The recovery gate; the cool-down is not consulted on this road.
    if (within(throttle_.throttleStamp(Prefs::certRecoverySuccessAt), nowSecs, Keys::recoverySuccessBackoffSeconds)) {
      parts_.log.warn("Enroll",
                      "server still rejects a certificate issued to us within the last 6h \u2014 holding off "
                      "(recovery success backoff)");
      co_return EnrollResult::failed("recovery success backoff");
    }
    if (within(throttle_.throttleStamp(Prefs::certRecoveryAttemptAt), nowSecs, Keys::recoveryIntervalSeconds)) {
      co_return EnrollResult::failed("recovery re-enrollment on its own cooldown");
    }
    // The attempt is stamped before the road runs, so a recovery that fails or is cancelled still
    // uses up its interval.
    throttle_.write(nowSecs, Prefs::certRecoveryAttemptAt);
    enrollNow = true;
  } else {
    if (std::optional<platform::Date> until = throttle_.storedCooldownUntil()) {
      const double ceiling = nowSecs + Keys::enrollCooldownSeconds;
      // This caps the stored cool-down at one full cool-down from now and writes the cap back.
      // Example: with now 1000 and a stored end of 5000, a cool-down of C seconds turns the end
      // into 1000 + C.
      if (platform::unix_seconds(*until) > ceiling) {
        throttle_.write(ceiling, Prefs::enrollmentCooldownUntil);
        until = platform::date_from_unix_seconds(ceiling);
      }
      if (*until > now) co_return EnrollResult::failed("enrollment cooling down");
    }
    // In this branch a rejection implies a stale rollover, so this equals !rollover.
    enrollNow = rejected || !rollover;
  }

  if (!enrollNow) {
    const bool held = loadIdentity() != nullptr;
    // The cheap checks come first; because of short-circuiting, the stamp-file lookup and the
    // expiry parse run only when they pass.
    if (held && V2Constants::coreOwnsIdentityCustody && !deviceIdentity_.storedEnrollmentDeviceId().empty() &&
        isCoreCustodyActive(now) && expiresBeyondSevenDays()) {
      parts_.log.info("ClientCert",
                      "identity held and core custody active \u2014 renewal deferred to the core lifecycle");
      // Success with an empty serial when no serial is stored.
      co_return EnrollResult::success(getSerial().value_or(""));
    }
    const std::optional<std::string> expiry = getExpiry();
    const std::optional<platform::Date> expires = expiry ? platform::parseInternetDateTime(*expiry) : std::nullopt;
    // Example: an expiry 31 days ahead is 2678400 s away, which beats the 2592000 s margin, so the
    // call returns success. At 29 days the road runs.
    if (held && expires && platform::unix_seconds(*expires) > nowSecs + ownRenewalMarginSeconds) {
      co_return EnrollResult::success(getSerial().value_or(""));
    }
  }

  // When a main-tag key exists, the road is asked to reuse it instead of making a new one.
  const bool reuse = loadClientPrivateKey(Keys::privateKeyTag) != nullptr;
  EnrollResult result;
  if (parts_.road) {
    result = co_await parts_.road(reuse);
  } else {
    result = co_await enroll(reuse);
  }
  // The rollover version is recorded only on success. A failed or rate-limited run leaves the next
  // call forcing enrollment again, subject to the cool-down.
  if (result.isSuccess()) suite().set(Prefs::caRolloverVersion, Keys::caRolloverVersion);
  co_return result;
}

void ClientCertManager::noteServerRejectedCertificate() {
  // The hook fires on every call. The flag and the warning happen only on the first rejection,
  // until lifecycleInstall clears the flag.
  if (parts_.rejectionHook) parts_.rejectionHook->fire();
  const platform::Preferences s = suite();
  if (s.flag(Prefs::certRejectedByServer)) return;
  s.set(Prefs::certRejectedByServer, true);
  parts_.log.warn("Enroll", "server rejected our certificate \u2014 re-enrollment queued on the recovery budget");
}

}  // namespace norvale::app::identity
