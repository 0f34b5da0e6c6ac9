/*
 * Records suspected TLS interception. record() logs a warning at most once per throttle window and
 * stamps the detection time in the app-group suite. isActive() reports whether that stamp is
 * recent enough, and clear() resets both. The throttle lives in memory under lock_, while isActive
 * reads only the stored stamp.
 */
#include "support/tls_interception_advisory.h"

#include <string>

#include "v2_constants.h"

namespace norvale::app::support {

TlsInterceptionAdvisory::TlsInterceptionAdvisory(platform::PreferencesStore& preferences,
                                                 std::shared_ptr<const platform::Clocks> clocks, SupportLogBuffer& log)
    : preferences_(preferences), clocks_(std::move(clocks)), log_(log) {}

platform::Preferences TlsInterceptionAdvisory::suite() const { return preferences_.open(V2Constants::appGroupIdentifier); }

void TlsInterceptionAdvisory::record(std::string_view host, std::optional<std::string_view> detail) {
  const platform::Date now = clocks_->wall_now();
  {
    std::lock_guard lock(lock_);
    // The first record after construction or clear() always passes.
    if (lastRecorded_) {
      const auto since = now - *lastRecorded_;
      // A clock set back is no reason to stay quiet.
      if (since >= platform::Date::duration::zero() && since < recordThrottle) return;
    }
    lastRecorded_ = now;
  }
  if (const platform::Preferences s = suite(); s.available()) {
    // Stored as milliseconds in a double; when the suite is unavailable the stamp is skipped, but
    // the warning is still logged.
    s.set(detectedKey, static_cast<double>(platform::unix_ms(now)));
  }
  std::string message = "interception suspected: host=" + std::string(host);
  if (detail && !detail->empty()) message += " \u2014 " + std::string(*detail);
  log_.warn("TLS", message);
}

bool TlsInterceptionAdvisory::isActive() const {
  const platform::Preferences s = suite();
  if (!s.available()) return false;
  const double stored = s.number(detectedKey).value_or(0);
  // The negated test also rejects NaN.
  if (!(stored > 0)) return false;
  // A stamp in the future gives a negative difference and counts as active.
  return static_cast<double>(platform::unix_ms(clocks_->wall_now())) - stored < static_cast<double>(activeForMs);
}

void TlsInterceptionAdvisory::clear() {
  {
    std::lock_guard lock(lock_);
    lastRecorded_.reset();
  }
  // Removed only when a nonzero number is stored.
  if (const platform::Preferences s = suite(); s.number(detectedKey).value_or(0) != 0) s.remove(detectedKey);
}

}  // namespace norvale::app::support
