#include "identity/policy.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace norvale::identity::policy {
namespace {

// now - stamp as an unsigned number: a stamp later than now wraps to a huge value, so it never
// holds anything back.
uint64_t since(int64_t now, int64_t stamp) { return static_cast<uint64_t>(now) - static_cast<uint64_t>(stamp); }

// The exact signed difference; stamps come from a file and may sit at either end of the range.
__int128 diff(int64_t a, int64_t b) { return static_cast<__int128>(a) - b; }

int64_t plus(int64_t stamp, uint64_t ms) {
  int64_t out = 0;
  if (__builtin_add_overflow(stamp, ms, &out)) return std::numeric_limits<int64_t>::max();
  return out;
}

}  // namespace

std::string_view name(EnrollReason reason) {
  switch (reason) {
    case EnrollReason::FirstEnroll: return "first_enroll";
    case EnrollReason::Renewal: return "renewal";
    case EnrollReason::ServerRejected: return "server_rejected";
    case EnrollReason::KeystoreWedged: return "keystore_wedged";
  }
  return "first_enroll";
}

uint64_t current_backoff_ms(const store::IdentityMeta& meta) {
  const uint32_t n = meta.consecutive_failures;
  if (n == 0) return meta.last_attempt_unix_ms == 0 ? 0 : kBaseBackoffMs;
  if (n < kLongBackoffAfterFailures) {
    const double ms = static_cast<double>(kBaseBackoffMs) * std::pow(kBackoffFactor, n - 1);
    // Truncation as a saturating conversion would do it; n <= 8 keeps it far from the limits.
    const uint64_t whole = ms <= 0 ? 0 : ms >= 0x1p64 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(ms);
    return std::min(whole, kBackoffCapMs);
  }
  return std::min(meta.floor_jitter_ms, kLongBackoffFloorMs) + kLongBackoffFloorMs;
}

IdentityDecision decide(const store::IdentityMeta& meta, bool has_leaf, int64_t now) {
  if (has_leaf && (meta.server_rejected || meta.keystore_wedged)) {
    const EnrollReason reason = meta.server_rejected ? EnrollReason::ServerRejected : EnrollReason::KeystoreWedged;
    const int64_t s = meta.last_recovery_success_unix_ms;
    if (s != 0 && since(now, s) < kRecoverySuccessHoldMs) {
      return IdentityDecision::wait_until(reason, plus(s, kRecoverySuccessHoldMs));
    }
    const int64_t a = meta.last_recovery_unix_ms;
    if (a == 0 || since(now, a) >= kRecoverySpacingMs) return IdentityDecision::enroll_now(reason);
    return IdentityDecision::wait_until(reason, plus(a, kRecoverySpacingMs));
  }
  if (has_leaf) {
    const int64_t e = meta.expires_at_unix_ms;
    if (e == 0 || diff(e, now) > kRenewalWindowMs) return IdentityDecision::nothing();
    const int64_t l = meta.last_attempt_unix_ms;
    if (l != 0 && since(now, l) < kRenewalSpacingMs) {
      return IdentityDecision::wait_until(EnrollReason::Renewal, plus(l, kRenewalSpacingMs));
    }
    return IdentityDecision::enroll_now(EnrollReason::Renewal);
  }
  const uint64_t d = current_backoff_ms(meta);
  const int64_t l = meta.last_attempt_unix_ms;
  if (l == 0 || diff(now, l) < 0 || diff(now, l) >= d) return IdentityDecision::enroll_now(EnrollReason::FirstEnroll);
  return IdentityDecision::wait_until(EnrollReason::FirstEnroll, plus(l, d));
}

}  // namespace norvale::identity::policy
