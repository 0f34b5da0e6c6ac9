/*
 * Tests the gates ClientCertManager::ensureEnrolled passes before it runs enrollment, with the
 * fixture's road replaced by a lambda that records each run's reuse flag. One table sets up stored
 * state on a fresh manager per row: rollover version, rejection flag, throttle stamps, a legacy
 * cool-down, an identity, a device ID, the tunnel host's custody stamp and the expiry. It then
 * checks the answer and the stamps and log line that follow. Other tests hold a run open with a
 * one-shot to show that a second call is refused, and check what a server rejection records.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "identity/identity_fixture.h"
#include "platform/dates.h"

namespace norvale::app::identity {
namespace {

namespace Keys = V2Constants::Keychain;
namespace Prefs = V2Constants::DefaultsKeys;
using platform::Date;

class ClientCertGatesTest : public testing::IdentityFixture {
 protected:
  void SetUp() override {
    IdentityFixture::SetUp();
    useTestClientCa();
    // When roadGate is set the road waits on it, so a run can be kept in progress. Otherwise it
    // succeeds at once with serial "road".
    road = [this](bool reuse) -> platform::Task<EnrollResult> {
      roadRuns.push_back(reuse);
      if (roadGate) co_return co_await *roadGate;
      co_return EnrollResult::success("road");
    };
  }

  Date now() { return p.clocks.wall_now(); }
  double nowSeconds() { return platform::unix_seconds(now()); }
  std::string expiryIn(std::chrono::seconds d) { return platform::formatInternetDateTime(now() + d); }

  // The tunnel host's stamp, modified `age` ago (negative: in the future).
  void stampCustody(std::chrono::seconds age) {
    const std::filesystem::path file = V2Constants::coreIdentityTickStampURL(p.env);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "";
    // The stamp's time is now minus `age`, in nanoseconds since the epoch. For example, an age of
    // -1 h puts the modification time an hour ahead of the virtual now.
    const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>((now() - age).time_since_epoch()).count();
    // Access and modification times are both set, split into whole seconds and the nanosecond
    // remainder as timespec requires.
    const timespec times[2] = {{at / 1'000'000'000, at % 1'000'000'000}, {at / 1'000'000'000, at % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }

  // A manager over a keystore holding the device key and, when asked, its certificate.
  std::shared_ptr<ClientCertManager> managerWith(bool identity) {
    // A fresh in-memory keystore per call, so no row inherits another's identity.
    auto store = platform::Keystore::in_memory(false);
    auto m = makeManager(p.env, store);
    if (identity) {
      addKey(testing::deviceKey(0), Keys::privateKeyTag, store.get());
      // Serial 0x42 reads back in hex as "42", the serial the rows' `held` answer expects.
      m->storeClientCertificate(platform::Certificate::create_with_data(testing::testClientCa().issue(
                                    *testing::deviceKey(0)->public_key(), {.commonName = "Device", .serial = 0x42})),
                                Keys::certificateLabel);
      // The key and certificate must resolve as an identity, or the rows that rely on one would
      // test nothing.
      EXPECT_TRUE(m->loadIdentity());
    }
    return m;
  }

  std::vector<bool> roadRuns;  // the reuse flag of each run of the road
  std::shared_ptr<platform::OneShot<EnrollResult>> roadGate;
};

TEST_F(ClientCertGatesTest, WhatTheNextCallDoesFollowsTheStoredStateFirstMatchingRowFirst) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const seconds day = hours(24);
  const std::string custodyLine =
      "info ClientCert: identity held and core custody active \u2014 renewal deferred to the core lifecycle";
  const std::string backoffLine =
      "warning Enroll: server still rejects a certificate issued to us within the last 6h \u2014 holding off "
      "(recovery success backoff)";
  const EnrollResult cooling = EnrollResult::failed("enrollment cooling down");
  const EnrollResult held = EnrollResult::success("42");
  struct Row {
    const char* name;
    bool rollover = false;
    bool rejected = false;
    std::optional<seconds> cooldownIn{};        // in the throttle file
    std::optional<seconds> legacyCooldownIn{};  // in the suite, as a date
    bool identity = false;
    bool deviceId = false;
    std::optional<seconds> custodyAge{};
    std::optional<std::string> expiry{};
    std::optional<seconds> successAgo{}, attemptAgo{};
    // Expected: the gate's own answer, or none when the road runs.
    std::optional<EnrollResult> answer{};
    std::optional<seconds> cooldownAfter{};
    bool attemptStamped = false;
    std::optional<std::string> line{};
  };
  // Reading of the rows: without rollover only a cool-down stops the road, and one more than 120 s
  // ahead is lowered to 120 s. With rollover, a held identity is kept when custody is fresh and
  // more than seven days remain, or, without a device ID, when more than thirty days remain. With
  // rollover and a rejection, the cool-down is ignored and the recovery stamps decide instead.
  const std::vector<Row> rows = {
      // Not rolled over: the cool-down, then the road, whatever is held.
      {.name = "cool-down pending", .cooldownIn = seconds(60), .answer = cooling, .cooldownAfter = seconds(60)},
      {.name = "a cool-down an hour ahead is lowered", .cooldownIn = hours(1), .answer = cooling,
       .cooldownAfter = seconds(120)},
      {.name = "a legacy cool-down is honoured", .legacyCooldownIn = seconds(60), .answer = cooling},
      {.name = "a cool-down that has ended", .cooldownIn = seconds(-1), .identity = true,
       .expiry = expiryIn(40 * day), .cooldownAfter = seconds(-1)},
      {.name = "rejected: the cool-down applies", .rejected = true, .cooldownIn = seconds(60), .answer = cooling,
       .cooldownAfter = seconds(60)},
      {.name = "rejected: the road, without a recovery stamp", .rejected = true},
      // Rolled over, not rejected.
      {.name = "a cool-down beats a good identity", .rollover = true, .cooldownIn = seconds(60), .identity = true,
       .deviceId = true, .custodyAge = hours(1), .expiry = expiryIn(40 * day), .answer = cooling,
       .cooldownAfter = seconds(60)},
      {.name = "custody", .rollover = true, .identity = true, .deviceId = true, .custodyAge = hours(1),
       .expiry = expiryIn(10 * day), .answer = held, .line = custodyLine},
      {.name = "custody stamped in the future", .rollover = true, .identity = true, .deviceId = true,
       .custodyAge = hours(-1), .expiry = expiryIn(10 * day), .answer = held, .line = custodyLine},
      {.name = "custody stamp 26 h old", .rollover = true, .identity = true, .deviceId = true,
       .custodyAge = hours(26), .expiry = expiryIn(10 * day)},
      {.name = "custody but 7 days or less left", .rollover = true, .identity = true, .deviceId = true,
       .custodyAge = hours(1), .expiry = expiryIn(7 * day)},
      {.name = "no device id: the 30-day window", .rollover = true, .identity = true, .custodyAge = hours(1),
       .expiry = expiryIn(31 * day), .answer = held},
      {.name = "30 days or less left", .rollover = true, .identity = true, .expiry = expiryIn(30 * day)},
      {.name = "fractional seconds do not parse", .rollover = true, .identity = true, .deviceId = true,
       .custodyAge = hours(1), .expiry = "2045-01-01T00:00:00.000Z"},
      {.name = "no identity", .rollover = true, .deviceId = true, .custodyAge = hours(1),
       .expiry = expiryIn(40 * day)},
      // Rolled over and rejected: the recovery gate.
      {.name = "recovery ignores the cool-down", .rollover = true, .rejected = true, .cooldownIn = seconds(60),
       .identity = true, .cooldownAfter = seconds(60), .attemptStamped = true},
      {.name = "a recovery succeeded 1 h ago", .rollover = true, .rejected = true, .successAgo = hours(1),
       .answer = EnrollResult::failed("recovery success backoff"), .line = backoffLine},
      {.name = "a recovery success in the future", .rollover = true, .rejected = true, .successAgo = hours(-1),
       .attemptStamped = true},
      {.name = "a recovery attempt 5 min ago", .rollover = true, .rejected = true, .attemptAgo = minutes(5),
       .answer = EnrollResult::failed("recovery re-enrollment on its own cooldown")},
      {.name = "a recovery attempt 10 min ago", .rollover = true, .rejected = true, .attemptAgo = minutes(10),
       .attemptStamped = true},
  };

  const platform::Preferences s = p.suite();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The certSerial key is not cleared here, so a row without an identity can still find the
    // previous row's serial.
    for (std::string_view key : {Prefs::caRolloverVersion, Prefs::certRejectedByServer, Prefs::certExpiry,
                                 Prefs::deviceId, Prefs::enrollmentCooldownUntil}) {
      s.remove(key);
    }
    // The custody stamp is a file, so it is removed apart from the suite keys.
    std::filesystem::remove(V2Constants::coreIdentityTickStampURL(p.env));
    roadRuns.clear();
    const auto m = managerWith(row.identity);
    // Throttle stamps live in the manager's file; removing it drops any stamps a previous row
    // left.
    std::filesystem::remove(m->throttle().fileURL());
    if (row.rollover) s.set(Prefs::caRolloverVersion, 2);
    if (row.rejected) s.set(Prefs::certRejectedByServer, true);
    if (row.cooldownIn) m->throttle().write(nowSeconds() + row.cooldownIn->count(), Prefs::enrollmentCooldownUntil);
    // The legacy cool-down is a date in the suite, not a seconds stamp in the throttle file.
    if (row.legacyCooldownIn) s.set(Prefs::enrollmentCooldownUntil, now() + *row.legacyCooldownIn);
    if (row.identity) s.set(Prefs::certSerial, "42");
    if (row.deviceId) s.set(Prefs::deviceId, "DEVICE-ID");
    if (row.custodyAge) stampCustody(*row.custodyAge);
    if (row.expiry) s.set(Prefs::certExpiry, *row.expiry);
    if (row.successAgo) m->throttle().write(nowSeconds() - row.successAgo->count(), Prefs::certRecoverySuccessAt);
    if (row.attemptAgo) m->throttle().write(nowSeconds() - row.attemptAgo->count(), Prefs::certRecoveryAttemptAt);
    const size_t linesBefore = lines().size();

    const EnrollResult result = run(m->ensureEnrolled());
    if (row.answer) {
      EXPECT_EQ(result, *row.answer);
      // A gate's own answer never runs the road and leaves the rollover version as it found it.
      EXPECT_TRUE(roadRuns.empty());
      EXPECT_EQ(s.integer(Prefs::caRolloverVersion), row.rollover ? std::optional<int64_t>(2) : std::nullopt);
    } else {
      EXPECT_EQ(result, EnrollResult::success("road"));
      EXPECT_EQ(roadRuns, std::vector<bool>{row.identity});  // a stored key is reused
      // A road success marks the rollover as done by setting version 2.
      EXPECT_EQ(s.integer(Prefs::caRolloverVersion), 2);
    }
    const double cooldown = m->throttle().throttleStamp(Prefs::enrollmentCooldownUntil);
    // An absent stamp reads as 0, so rows without a cool-down after the call expect exactly 0.
    EXPECT_EQ(cooldown, row.cooldownAfter ? nowSeconds() + row.cooldownAfter->count() : 0);
    const double attempt = m->throttle().throttleStamp(Prefs::certRecoveryAttemptAt);
    // Only the recovery gate, when it lets the road run, stamps an attempt at the current time.
    EXPECT_EQ(attempt == nowSeconds(), row.attemptStamped);
    const std::vector<std::string> all = lines();
    const std::vector<std::string> added(all.begin() + static_cast<long>(linesBefore), all.end());
    // A call adds at most one log line, and most rows add none.
    EXPECT_EQ(added, row.line ? std::vector<std::string>{*row.line} : std::vector<std::string>{});
  }
}

TEST_F(ClientCertGatesTest, ASecondCallWhileOneRunsIsRefusedAtOnceAndTheFlagClearsAfterwards) {
  roadGate = std::make_shared<platform::OneShot<EnrollResult>>();
  std::optional<EnrollResult> first;
  // The first call runs on the loop; run_until_idle lets it reach the road and stop at the gate.
  platform::spawn([this, &first]() -> platform::Task<void> { first = co_await manager().ensureEnrolled(); });
  p.loop.run_until_idle();
  ASSERT_EQ(roadRuns.size(), 1u);

  // The second call is refused while the first is in progress, without reaching the road.
  EXPECT_EQ(run(manager().ensureEnrolled()), EnrollResult::failed("enrollment already in progress"));
  EXPECT_EQ(roadRuns.size(), 1u);
  roadGate->answer(EnrollResult::failed("server error 503"));
  // Answering the gate resumes the first call, and the loop runs until it has finished.
  ASSERT_TRUE(p.loop.run_until([&] { return first.has_value(); }));
  EXPECT_EQ(*first, EnrollResult::failed("server error 503"));
  EXPECT_EQ(p.suite().integer(Prefs::caRolloverVersion), std::nullopt);  // only a success sets it

  roadGate.reset();
  // With the gate gone and the first call over, the in-progress flag is clear and the road runs
  // again.
  EXPECT_EQ(run(manager().ensureEnrolled()), EnrollResult::success("road"));
}

TEST_F(ClientCertGatesTest, EveryRejectionFiresTheHookAndTheFirstIsMarkedAndLogged) {
  int fired = 0;
  hook->registerHandler([&fired] { ++fired; });
  // A cool-down set beforehand shows that a rejection leaves it alone.
  manager().throttle().write(nowSeconds() + 60, Prefs::enrollmentCooldownUntil);
  manager().noteServerRejectedCertificate();
  manager().noteServerRejectedCertificate();
  // The hook fires on each rejection, but the flag is set and the warning logged only once.
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(p.suite().boolean(Prefs::certRejectedByServer), true);
  EXPECT_EQ(lines(), std::vector<std::string>{"warning Enroll: server rejected our certificate \u2014 re-enrollment "
                                              "queued on the recovery budget"});
  EXPECT_EQ(manager().throttle().throttleStamp(Prefs::enrollmentCooldownUntil), nowSeconds() + 60);
}

}  // namespace
}  // namespace norvale::app::identity
