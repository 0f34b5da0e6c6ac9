// The identity service's pure decision: from the stored bookkeeping, whether a leaf is stored
// and the wall-clock time, whether an enrollment is due, why, or until when it has to wait.
// Reads no file and no clock. First enrollments back off with consecutive failures, renewals
// open 30 days before expiry and stay 6 h apart, recoveries stay 10 min apart and 6 h after the
// last successful one. Stored times may be anything a file held: the arithmetic never overflows.
#pragma once

#include <cstdint>
#include <string_view>

#include "identity/store.h"

namespace norvale::identity::policy {

inline constexpr uint64_t kBaseBackoffMs = 10'000;
inline constexpr double kBackoffFactor = 1.5;
inline constexpr uint64_t kBackoffCapMs = 60'000;
inline constexpr uint32_t kLongBackoffAfterFailures = 9;
inline constexpr uint64_t kLongBackoffFloorMs = 900'000;  // also the jitter's range
inline constexpr uint64_t kRecoverySuccessHoldMs = 21'600'000;
inline constexpr uint64_t kRecoverySpacingMs = 600'000;
inline constexpr int64_t kRenewalWindowMs = 2'592'000'000;
inline constexpr uint64_t kRenewalSpacingMs = 21'600'000;

// Why an enrollment runs.
enum class EnrollReason : uint8_t { FirstEnroll = 0, Renewal = 1, ServerRejected = 2, KeystoreWedged = 3 };

// "first_enroll", "renewal", "server_rejected", "keystore_wedged".
std::string_view name(EnrollReason reason);
// Recoveries replace a leaf the server or the keystore no longer accepts.
inline bool is_recovery(EnrollReason reason) {
  return reason == EnrollReason::ServerRejected || reason == EnrollReason::KeystoreWedged;
}

struct IdentityDecision {
  enum class Kind : uint8_t {
    Nothing = 0,    // nothing is due until the record changes or the renewal window opens
    EnrollNow = 1,  // enroll now for `reason`
    WaitUntil = 2,  // `reason` applies, but not before `at_unix_ms`
  };
  Kind kind = Kind::Nothing;
  EnrollReason reason = EnrollReason::FirstEnroll;  // unused for Nothing
  int64_t at_unix_ms = 0;                           // only for WaitUntil

  static IdentityDecision nothing() { return {}; }
  static IdentityDecision enroll_now(EnrollReason r) { return {Kind::EnrollNow, r, 0}; }
  static IdentityDecision wait_until(EnrollReason r, int64_t at) { return {Kind::WaitUntil, r, at}; }
  bool operator==(const IdentityDecision&) const = default;
};

// The wait before the next first enrollment after meta.consecutive_failures failures.
uint64_t current_backoff_ms(const store::IdentityMeta& meta);

IdentityDecision decide(const store::IdentityMeta& meta, bool has_leaf, int64_t now_unix_ms);

}  // namespace norvale::identity::policy
