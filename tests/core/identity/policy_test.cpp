/*
 * Table tests for the identity policy. current_backoff_ms turns the failure count, the last
 * attempt stamp and the stored jitter into a wait. decide combines that wait with whether a leaf
 * exists, its expiry and the recovery flags, and answers nothing, enroll now, or wait until a
 * given time. The cases sit on each boundary and at both ends of the int64_t range, where a stamp
 * plus a wait must not wrap.
 */
#include "identity/policy.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>

namespace norvale::identity::policy {

// gtest finds this printer by argument-dependent lookup because it sits in IdentityDecision's
// namespace. The names are indexed by the enum's integer value, so they expect Nothing, EnrollNow
// and WaitUntil to be 0, 1 and 2.
void PrintTo(const IdentityDecision& d, std::ostream* os) {
  static const char* kinds[] = {"Nothing", "EnrollNow", "WaitUntil"};
  *os << kinds[static_cast<int>(d.kind)];
  if (d.kind != IdentityDecision::Kind::Nothing) *os << "(" << name(d.reason);
  if (d.kind == IdentityDecision::Kind::WaitUntil) *os << ", " << d.at_unix_ms;
  if (d.kind != IdentityDecision::Kind::Nothing) *os << ")";
}

namespace {

using store::IdentityMeta;
using D = IdentityDecision;
using R = EnrollReason;

// A fixed wall time in ms, far from both ends of the range.
constexpr int64_t T = 1'700'000'000'000;
constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(IdentityPolicyTest, BackoffSequence) {
  struct Case {
    uint32_t failures;
    int64_t last_attempt;
    uint64_t jitter;
    uint64_t want;
  };
  // With no attempt ever made (stamp 0) there is no wait. Otherwise the wait starts at 10 s for
  // zero or one failure and grows by half with each further failure: 2 → 15 000, 3 → 22 500, 5 →
  // 50 625. From 6 to 8 failures it is capped at 60 s. From the ninth it jumps to a 15 min floor
  // plus the stored jitter, and the jitter adds at most another 15 min, so even the largest inputs
  // give 1 800 000.
  const Case cases[] = {
      {0, 0, 0, 0},
      {0, T, 0, 10'000},
      {1, T, 0, 10'000},
      {2, T, 0, 15'000},
      {3, T, 0, 22'500},
      {4, T, 0, 33'750},
      {5, T, 0, 50'625},
      {6, T, 0, 60'000},
      {8, T, 0, 60'000},
      {9, T, 0, 900'000},
      {9, T, 123'456, 1'023'456},
      {12, T, 1'000'000, 1'800'000},  // the jitter is capped at 15 min
      {std::numeric_limits<uint32_t>::max(), T, std::numeric_limits<uint64_t>::max(), 1'800'000},
  };
  for (const auto& c : cases) {
    IdentityMeta m;
    m.consecutive_failures = c.failures;
    m.last_attempt_unix_ms = c.last_attempt;
    m.floor_jitter_ms = c.jitter;
    EXPECT_EQ(current_backoff_ms(m), c.want) << c.failures << " failures";
  }
}

TEST(IdentityPolicyTest, Decisions) {
  struct Case {
    const char* what;
    IdentityMeta meta;
    bool has_leaf;
    int64_t now;
    IdentityDecision want;
  };
  // Builds an IdentityMeta from defaults and lets each case set only the fields it needs.
  auto meta = [](auto set) {
    IdentityMeta m;
    set(m);
    return m;
  };
  // Without a leaf, every wait is the back-off from the last attempt: T − 4 000 + 10 000 = T + 6
  // 000, and T − 20 000 + 22 500 = T + 2 500. Reaching the end exactly enrolls at once, and so
  // does a stamp in the future. The recovery flags are ignored, and near kMax the due time stops
  // at kMax instead of wrapping.
  const Case cases[] = {
      // First enrollment.
      {"empty store", {}, false, T, D::enroll_now(R::FirstEnroll)},
      {"one attempt, no failure yet", meta([](auto& m) { m.last_attempt_unix_ms = T - 4'000; }), false, T,
       D::wait_until(R::FirstEnroll, T + 6'000)},
      {"3 failures, 20 s ago",
       meta([](auto& m) { m.consecutive_failures = 3, m.last_attempt_unix_ms = T - 20'000; }), false, T,
       D::wait_until(R::FirstEnroll, T + 2'500)},
      {"3 failures, back-off just over",
       meta([](auto& m) { m.consecutive_failures = 3, m.last_attempt_unix_ms = T - 22'500; }), false, T,
       D::enroll_now(R::FirstEnroll)},
      {"12 failures, jitter capped",
       meta([](auto& m) { m.consecutive_failures = 12, m.floor_jitter_ms = 1'000'000, m.last_attempt_unix_ms = T; }),
       false, T + 1, D::wait_until(R::FirstEnroll, T + 1'800'000)},
      {"clock gone back", meta([](auto& m) { m.consecutive_failures = 9, m.last_attempt_unix_ms = T + 5'000; }), false,
       T, D::enroll_now(R::FirstEnroll)},
      {"flags without a leaf",
       meta([](auto& m) { m.server_rejected = m.keystore_wedged = true, m.last_attempt_unix_ms = T - 1; }), false, T,
       D::wait_until(R::FirstEnroll, T + 9'999)},
      {"oldest possible stamp", meta([](auto& m) { m.consecutive_failures = 1, m.last_attempt_unix_ms = kMin; }), false,
       T, D::enroll_now(R::FirstEnroll)},
      {"newest possible stamp", meta([](auto& m) { m.consecutive_failures = 1, m.last_attempt_unix_ms = kMax - 1; }),
       false, kMax, D::wait_until(R::FirstEnroll, kMax)},

      // Renewal.
      {"no expiry known", {}, true, T, D::nothing()},
      {"expires in exactly 30 days", meta([](auto& m) { m.expires_at_unix_ms = T + 30 * kDay; }), true, T,
       D::enroll_now(R::Renewal)},
      {"expires in 30 days and 1 ms", meta([](auto& m) { m.expires_at_unix_ms = T + 30 * kDay + 1; }), true, T,
       D::nothing()},
      {"expired, renewed 1 h ago",
       meta([](auto& m) { m.expires_at_unix_ms = T - kDay, m.last_attempt_unix_ms = T - kHour; }), true, T,
       D::wait_until(R::Renewal, T + 5 * kHour)},
      {"expired, renewed 6 h ago",
       meta([](auto& m) { m.expires_at_unix_ms = T - kDay, m.last_attempt_unix_ms = T - 6 * kHour; }), true, T,
       D::enroll_now(R::Renewal)},
      {"renewal stamp in the future",
       meta([](auto& m) { m.expires_at_unix_ms = T, m.last_attempt_unix_ms = T + kHour; }), true, T,
       D::enroll_now(R::Renewal)},
      {"failures do not space renewals",
       meta([](auto& m) { m.expires_at_unix_ms = T, m.consecutive_failures = 20; }), true, T,
       D::enroll_now(R::Renewal)},
      {"expiry at the bottom of the range", meta([](auto& m) { m.expires_at_unix_ms = kMin; }), true, kMax,
       D::enroll_now(R::Renewal)},
      {"expiry at the top of the range", meta([](auto& m) { m.expires_at_unix_ms = kMax; }), true, kMin,
       D::nothing()},

      // Recovery.
      {"both flags", meta([](auto& m) { m.server_rejected = m.keystore_wedged = true; }), true, T,
       D::enroll_now(R::ServerRejected)},
      {"wedged keystore", meta([](auto& m) { m.keystore_wedged = true, m.expires_at_unix_ms = T + 300 * kDay; }),
       true, T, D::enroll_now(R::KeystoreWedged)},
      {"recovery 9 min 59.999 s ago",
       meta([](auto& m) { m.keystore_wedged = true, m.last_recovery_unix_ms = T - 599'999; }), true, T,
       D::wait_until(R::KeystoreWedged, T + 1)},
      {"recovery 10 min ago", meta([](auto& m) { m.keystore_wedged = true, m.last_recovery_unix_ms = T - 600'000; }),
       true, T, D::enroll_now(R::KeystoreWedged)},
      {"recovery succeeded 5 h ago",
       meta([](auto& m) {
         m.server_rejected = true, m.last_recovery_success_unix_ms = T - 5 * kHour,
         m.last_recovery_unix_ms = T - 5 * kHour - 1000;
       }),
       true, T, D::wait_until(R::ServerRejected, T + kHour)},
      {"recovery succeeded 6 h ago",
       meta([](auto& m) { m.server_rejected = true, m.last_recovery_success_unix_ms = T - 6 * kHour; }), true, T,
       D::enroll_now(R::ServerRejected)},
      {"recovery success in the future",
       meta([](auto& m) { m.server_rejected = true, m.last_recovery_success_unix_ms = T + kHour; }), true, T,
       D::enroll_now(R::ServerRejected)},
      {"recovery attempt in the future",
       meta([](auto& m) { m.server_rejected = true, m.last_recovery_unix_ms = T + kHour; }), true, T,
       D::enroll_now(R::ServerRejected)},
      {"hold-off past the end of time",
       meta([](auto& m) { m.server_rejected = true, m.last_recovery_success_unix_ms = kMax; }), true, kMin + 5,
       D::wait_until(R::ServerRejected, kMax)},
  };
  // With a leaf, an expiry of 0 counts as unknown and asks for nothing. Renewal is due from 30
  // days before expiry, inclusive, and renewal attempts are 6 h apart whatever the failures (T − 1
  // h → T + 5 h). A recovery flag beats expiry, and a server rejection beats a wedged keystore.
  // Recovery attempts are 10 min apart (599 999 ms ago → T + 1), and after a successful recovery
  // the next waits 6 h from it (5 h ago → T + 1 h). A stamp in the future never holds a decision
  // back.
  for (const auto& c : cases) EXPECT_EQ(decide(c.meta, c.has_leaf, c.now), c.want) << c.what;
}

}  // namespace
}  // namespace norvale::identity::policy
