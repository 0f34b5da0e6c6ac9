/*
 * Exercises IdentityService end to end against a scripted enroll transport, a recording keystore
 * delegate for the host, simulated wall and boot clocks, and recorded sleeps. A tick asks the
 * policy whether to act and stamps the attempt in the store. It then has the host make a key and
 * sign a CSR, and calls the transport up to three times. Finally it reads the PEM reply, installs
 * the leaf with the host, saves its metadata, and reports each outcome as a keyed event. The tests
 * inspect the requests the transport saw, the stored IdentityMeta, the host's records and the
 * events, and also cover stopping, concurrent ticks, adoption, reconciliation and deletion.
 */
#include "identity/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "identity/der.h"
#include "support/control_plane_server.h"
#include "support/eventually.h"
#include "support/keystore_delegate.h"
#include "support/scripted_enroll.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace norvale::identity::service {
namespace {

using client::CallFailed;
using client::EnrollReply;
using client::EnrollRequest;
using client::EnrollResult;
using client::HttpStatus;
using store::IdentityMeta;
using testing::EnrollSettings;
using testing::KeystoreDelegate;
using FakeEnroll = testing::ScriptedEnroll;

constexpr int64_t kDay = 86'400'000;
constexpr int64_t kHour = 3'600'000;
// The address the scripted server reports as its peer, so a successful call makes it the last good
// address.
const char* const kPeer = "192.0.2.7";

// The scripted server's normal reply: a certificate issued for the request's CSR, with kPeer as
// the peer.
EnrollResult issued_for(const EnrollRequest& r, const EnrollSettings& settings) {
  return testing::issue_for(r, settings, kPeer);
}

class ServiceTest : public ::testing::Test {
 protected:
  // Wall time starts at the real current time in ms and boot time at 5 000 ms; the tests move both
  // with set().
  ServiceTest() : wall(static_cast<uint64_t>(time(nullptr)) * 1000), boot(5'000) {}

  // `real_sleeps`: the service's own sleeps, which only its stop cuts short.
  std::unique_ptr<IdentityService> make(std::shared_ptr<client::EnrollTransport> t = nullptr,
                                        bool real_sleeps = false) {
    IdentitySettings settings{"dev-1", "ios", "2.4.0", "17.1", "api.norvale.test"};
    if (!t) t = transport;
    // Recording the sleeps instead of sleeping lets retry delays be checked without waiting. An
    // empty Sleeper leaves the service to its own sleeps.
    Sleeper recorded = [this](uint64_t ms) { sleeps.push_back(ms); };
    // The tests move wall and boot after this call and rely on the service following them.
    return std::make_unique<IdentityService>(persist, settings, shell, std::move(t),
                                             std::make_shared<clock::SimWallClock>(wall),
                                             std::make_shared<clock::SimClock>(boot),
                                             real_sleeps ? Sleeper() : recorded);
  }

  int64_t now() const { return wall.now_unix_ms(); }
  // Loads the metadata from the store on every call, so it shows what the service saved.
  IdentityMeta meta() const { return store::IdentityStore(persist).load_meta(); }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& e : shell->events()) out.push_back(e.key);
    return out;
  }
  std::string message(std::string_view key) const {
    auto e = shell->last_event(key);
    return e ? e->message : "<none>";
  }
  // Enrolls once, with the leaf expiring `lifetime_ms` after now.
  Bytes enroll_first(IdentityService& s, int64_t lifetime_ms) {
    EnrollSettings settings;
    // The scripted server takes notAfter in whole seconds.
    settings.not_after = static_cast<time_t>((now() + lifetime_ms) / 1000);
    transport->set_settings(settings);
    auto out = s.tick({kPeer});
    EXPECT_EQ(out.kind, IdentityTickOutcome::Kind::Rotated);
    transport->set_settings({});
    // Resetting the settings and clearing the records and sleeps leaves later assertions seeing
    // only what follows this enrollment.
    shell->clear_records();
    sleeps.clear();
    return out.leaf;
  }

  testing::TempDir dir;
  std::string persist = dir.path().string();  // the services' folder
  clock::SimWallClock wall;
  clock::SimClock boot;
  std::vector<uint64_t> sleeps;
  std::shared_ptr<KeystoreDelegate> shell = std::make_shared<KeystoreDelegate>();
  std::shared_ptr<FakeEnroll> transport = std::make_shared<FakeEnroll>();
};

TEST_F(ServiceTest, AnEmptyStoreEnrollsAtOnceAndThenRests) {
  auto s = make();
  EXPECT_EQ(s->status(), IdentityStatus{});
  // The repeated address is dropped and first-seen order is kept.
  const auto out = s->tick({"192.0.2.8", kPeer, "192.0.2.8"});
  ASSERT_EQ(out.kind, IdentityTickOutcome::Kind::Rotated);

  // The request: a fresh key signed into a CSR for this device, the addresses without repeats,
  // and no client certificate for a first enrollment.
  const auto requests = transport->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.device_id, "dev-1");
  EXPECT_EQ(r.platform, "ios");
  EXPECT_EQ(r.app_version, "2.4.0");
  EXPECT_EQ(r.os_version, "17.1");
  EXPECT_EQ(r.addresses, (std::vector<std::string>{"192.0.2.8", kPeer}));
  EXPECT_FALSE(r.current_leaf);
  // The CSR is expected to open with a four-byte header, a SEQUENCE tag and a two-octet long-form
  // length, so the info the host signed starts at offset 4.
  const Bytes info = der::csr_info("Norvale Client dev-1", shell->pending_spki());
  EXPECT_EQ(Bytes(r.csr.begin() + 4, r.csr.begin() + 4 + static_cast<long>(info.size())), info);
  const auto signs = shell->sign_calls();
  ASSERT_EQ(signs.size(), 1u);
  EXPECT_EQ(signs[0].scheme, SigScheme::Pkcs1Sha256);
  EXPECT_EQ(signs[0].data, info);

  // Installed with the host, then stored with its bookkeeping.
  EXPECT_EQ(shell->installed_identities(), std::vector<Bytes>{out.leaf});
  EXPECT_EQ(s->current_leaf(), out.leaf);
  const IdentityMeta m = meta();
  // The serial comes from the scripted server's reply. The event carries its first 8 characters
  // and the boot clock's 5 000 ms.
  EXPECT_EQ(m.serial, "008f12345678");
  const auto cert = der::parse_cert(out.leaf);
  ASSERT_TRUE(cert);
  EXPECT_EQ(m.expires_at_unix_ms, cert->not_after_unix_ms) << "the server's expires_at names the same second";
  EXPECT_EQ(m.ca_generation, 1u);
  EXPECT_EQ(m.last_attempt_unix_ms, now());
  EXPECT_EQ(m.last_good_ip, kPeer);
  EXPECT_EQ(m.last_good_ip_unix_ms, now());
  EXPECT_EQ(keys(), std::vector<std::string>{"identity.enrolled"});
  EXPECT_EQ(message("identity.enrolled"), "reason=first_enroll serial=008f1234");
  EXPECT_EQ(shell->events().at(0).at_ms, 5'000u);
  EXPECT_EQ(shell->events().at(0).suppressed, 0u);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(s->status(), (IdentityStatus{true, "008f12345678", m.expires_at_unix_ms, false, false}));

  // A year of validity left: nothing is due.
  wall.set(static_cast<uint64_t>(now() + 7 * kDay));
  EXPECT_EQ(s->tick({kPeer}).kind, IdentityTickOutcome::Kind::Idle);
  EXPECT_EQ(transport->requests().size(), 1u);
}

TEST_F(ServiceTest, RefusalsEndTheTickAndOnlyRateLimitsAndServerFaultsAreRetried) {
  // Rate limits (429) and server faults (500, 503) are tried three times, with sleeps of 2 s and
  // then 4 s in between. Other refusals end after one call. Each status is scripted three times,
  // so a retried status never runs out.
  struct Case {
    uint16_t status;
    size_t calls;
    std::vector<uint64_t> sleeps;
  } cases[] = {
      {429, 3, {2'000, 4'000}}, {500, 3, {2'000, 4'000}}, {503, 3, {2'000, 4'000}}, {400, 1, {}},
      {401, 1, {}},             {403, 1, {}},             {404, 1, {}},             {409, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    testing::TempDir fresh;
    auto t = std::make_shared<FakeEnroll>();
    for (int i = 0; i < 3; ++i) t->push_status(c.status, "already_enrolled");
    shell->clear_records();
    sleeps.clear();
    // A fresh store per case makes each tick a first enrollment that counts as one failure,
    // however many calls it made.
    IdentityService s(fresh.path().string(), {"dev-1", "ios", "2", "17", "h"}, shell, t,
                      std::make_shared<clock::SimWallClock>(wall), std::make_shared<clock::SimClock>(boot),
                      [this](uint64_t ms) { sleeps.push_back(ms); });
    EXPECT_EQ(s.tick({kPeer}).kind, IdentityTickOutcome::Kind::AttemptFailed);
    EXPECT_EQ(t->requests().size(), c.calls);
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(shell->generate_keypair_count(), 1u) << "the calls of one tick share one request";
    const auto& r = t->requests();
    for (const auto& other : r) EXPECT_EQ(other.csr, r.front().csr);
    auto last = shell->last_event("identity.attempt_failed");
    ASSERT_TRUE(last);
    // The reply's body text, already_enrolled, follows the status in the event.
    EXPECT_EQ(last->message, "reason=first_enroll err=http " + std::to_string(c.status) + " already_enrolled");
    EXPECT_EQ(shell->events_with_key("identity.conflict").size(), c.status == 409 ? 1u : 0u);
    // A 409 also raises identity.conflict, ahead of the failed-attempt event.
    if (c.status == 409) {
      EXPECT_EQ(shell->events().front().message,
                "device_already_enrolled: server refused re-issue (recovery flow required)");
    }
    EXPECT_TRUE(shell->installed_identities().empty());
    EXPECT_EQ(store::IdentityStore(fresh.path().string()).load_meta().consecutive_failures, 1u);
  }
}

TEST_F(ServiceTest, ARetriedFailureThatRecoversWithinTheTickStillRotates) {
  auto s = make();
  // A transport failure and a 503 use up the first two tries. The third call finds nothing
  // scripted and gets the scripted server's normal reply.
  transport->push_failure("connect timeout 192.0.2.7:443");
  transport->push_status(503);
  EXPECT_EQ(s->tick({kPeer}).kind, IdentityTickOutcome::Kind::Rotated);
  EXPECT_EQ(transport->requests().size(), 3u);
  EXPECT_EQ(sleeps, (std::vector<uint64_t>{2'000, 4'000}));
  EXPECT_EQ(keys(), std::vector<std::string>{"identity.enrolled"});
}

TEST_F(ServiceTest, WithoutAnyAddressThreeCallsFailAndTheAttemptIsReported) {
  // The real client: no candidates fails the call before any connection.
  auto real = std::make_shared<client::H2EnrollClient>("api.norvale.test",
                                                       std::vector<Bytes>{testing::ControlPlanePki::get().root_der},
                                                       shell);
  auto s = make(real);
  // With no addresses, each of the three tries fails, with the same two sleeps as a server fault.
  EXPECT_EQ(s->tick({}).kind, IdentityTickOutcome::Kind::AttemptFailed);
  EXPECT_EQ(sleeps, (std::vector<uint64_t>{2'000, 4'000}));
  EXPECT_EQ(message("identity.attempt_failed"), "reason=first_enroll err=no candidate addresses for api host");
  EXPECT_EQ(real->control_plane().next_start(), 0u);
}

TEST_F(ServiceTest, BadRepliesAndHostRefusalsFailTheAttemptWithTheirOwnText) {
  // calls counts the requests that reached the transport, and installs counts install attempts at
  // the host. Key and signing failures stop before any call, while a failed install has still been
  // attempted once.
  struct Case {
    const char* name;
    std::function<void(FakeEnroll&, KeystoreDelegate&)> arrange;
    const char* error;
    size_t calls;
    size_t installs;
  } cases[] = {
      {"not PEM", [](FakeEnroll& t, KeystoreDelegate&) {
         t.push([](const EnrollRequest&) -> EnrollResult { return EnrollReply{"no pem here", "01", "", kPeer}; });
       },
       "unparseable certificate PEM", 1, 0},
      {"PEM of no certificate", [](FakeEnroll& t, KeystoreDelegate&) {
         t.push([](const EnrollRequest&) -> EnrollResult {
           return EnrollReply{"-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n", "01", "", kPeer};
         });
       },
       "unparseable certificate DER", 1, 0},
      {"issued for another key", [](FakeEnroll& t, KeystoreDelegate&) {
         EnrollSettings foreign;
         foreign.foreign_key = true;
         t.set_settings(foreign);
       },
       "server did not sign our CSR (public key mismatch)", 1, 0},
      {"no key pair", [](FakeEnroll&, KeystoreDelegate& k) { k.refuse_keypairs(true); },
       "keypair generation failed in the platform keystore", 0, 0},
      {"CSR not signed", [](FakeEnroll&, KeystoreDelegate& k) { k.push_signature({}); },
       "CSR signing failed in the platform keystore", 0, 0},
      {"not installed", [](FakeEnroll&, KeystoreDelegate& k) { k.set_install_result(false); },
       "platform keystore did not persist the identity", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir fresh;
    auto t = std::make_shared<FakeEnroll>();
    auto k = std::make_shared<KeystoreDelegate>();
    c.arrange(*t, *k);
    sleeps.clear();
    IdentityService s(fresh.path().string(), {"dev-1", "ios", "2", "17", "h"}, k, t,
                      std::make_shared<clock::SimWallClock>(wall), std::make_shared<clock::SimClock>(boot),
                      [this](uint64_t ms) { sleeps.push_back(ms); });
    EXPECT_EQ(s.tick({kPeer}).kind, IdentityTickOutcome::Kind::AttemptFailed);
    EXPECT_EQ(t->requests().size(), c.calls) << "a readable reply is never retried";
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(k->installed_identities().size(), c.installs);
    auto e = k->last_event("identity.attempt_failed");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, std::string("reason=first_enroll err=") + c.error);
    // A failed attempt leaves the service without a leaf, a failed install included.
    EXPECT_FALSE(s.current_leaf());
  }
}

TEST_F(ServiceTest, AReplyWithoutExpiryOrSerialTakesNotAfterAndAnEmptySerial) {
  auto s = make();
  // A reply whose serial, expiry and peer are empty, so the expiry comes from the certificate's
  // notAfter.
  transport->push([](const EnrollRequest& r) -> EnrollResult {
    auto issued = issued_for(r, EnrollSettings{});
    auto reply = std::get<EnrollReply>(issued);
    reply.serial.clear();
    reply.expires_at.clear();
    reply.peer.clear();
    return reply;
  });
  const auto out = s->tick({kPeer});
  ASSERT_EQ(out.kind, IdentityTickOutcome::Kind::Rotated);
  const IdentityMeta m = meta();
  EXPECT_EQ(m.serial, "");
  EXPECT_EQ(m.expires_at_unix_ms, der::parse_cert(out.leaf)->not_after_unix_ms);
  EXPECT_EQ(m.last_good_ip, "") << "no peer, no last good address";
  // The event is still raised, ending with an empty serial.
  EXPECT_EQ(message("identity.enrolled"), "reason=first_enroll serial=");
}

TEST_F(ServiceTest, TheNinthFailureChoosesTheJitterOnce) {
  auto s = make();
  for (uint32_t failure = 1; failure <= 10; ++failure) {
    SCOPED_TRACE(failure);
    // The boot clock differs for each failure, so the stored jitter shows which failure chose it:
    // (1 234 567 + 9) % 900 000 = 334 576, taken at the ninth failure and kept at the tenth.
    boot.set(1'234'567 + failure);
    transport->push_status(401);
    // A day is far beyond the largest back-off of 30 min.
    wall.set(static_cast<uint64_t>(now() + kDay));  // past any back-off
    ASSERT_EQ(s->tick({kPeer}).kind, IdentityTickOutcome::Kind::AttemptFailed);
    EXPECT_EQ(meta().consecutive_failures, failure);
    EXPECT_EQ(meta().floor_jitter_ms, failure < 9 ? 0u : (1'234'567u + 9) % 900'000);
  }
  // A success resets the count and keeps the jitter.
  wall.set(static_cast<uint64_t>(now() + kDay));
  ASSERT_EQ(s->tick({kPeer}).kind, IdentityTickOutcome::Kind::Rotated);
  EXPECT_EQ(meta().consecutive_failures, 0u);
  EXPECT_EQ(meta().floor_jitter_ms, (1'234'567u + 9) % 900'000);
}

TEST_F(ServiceTest, ARenewalFailingInsideTheWarnWindowWarnsAndAFirstEnrollmentNever) {
  auto s = make();
  // A first enrollment that fails three times reports the failure and raises no warning.
  for (int i = 0; i < 3; ++i) transport->push_status(503);
  ASSERT_EQ(s->tick({kPeer}).kind, IdentityTickOutcome::Kind::AttemptFailed);
  EXPECT_EQ(keys(), std::vector<std::string>{"identity.attempt_failed"});

  wall.set(static_cast<uint64_t>(now() + kDay));
  // 5 days, 6 h and a second of validity: after the 6 h renewal spacing below, a little over 5
  // days remain, inside the window in which this test expects a warning.
  const Bytes leaf = enroll_first(*s, 5 * kDay + 6 * kHour + 1000);
  wall.set(static_cast<uint64_t>(now() + 6 * kHour));  // renewals are 6 h apart
  for (int i = 0; i < 3; ++i) transport->push_status(503);
  ASSERT_EQ(s->tick({kPeer}).kind, IdentityTickOutcome::Kind::AttemptFailed);
  EXPECT_EQ(keys(), (std::vector<std::string>{"identity.attempt_failed", "identity.expiring_warn"}));
  // The trailing space is the empty body text of the scripted 503.
  EXPECT_EQ(message("identity.attempt_failed"), "reason=renewal err=http 503 ");
  EXPECT_EQ(message("identity.expiring_warn"), "renewal failing inside the warn window");
  // A renewal proves itself with the leaf it holds, and leads with the address that last worked.
  const auto r = transport->requests().back();
  EXPECT_EQ(r.current_leaf, leaf);
  // The last good address and the tick's address are the same, so the list holds it once.
  EXPECT_EQ(r.addresses, std::vector<std::string>{kPeer});
  EXPECT_EQ(meta().last_attempt_unix_ms, now());
  EXPECT_EQ(s->current_leaf(), leaf) << "a failed renewal keeps the leaf";
}

TEST_F(ServiceTest, TheLastGoodAddressLeadsOnlyWhileItIsFresh) {
  auto s = make();
  enroll_first(*s, 20 * kDay);  // inside the renewal window from the start
  struct Case {
    int64_t since_good;
    std::vector<std::string> want;
  } cases[] = {
      {6 * kHour, {kPeer, "192.0.2.1"}},
      {kDay - 1, {kPeer, "192.0.2.1"}},
      {kDay, {"192.0.2.1"}},
      {-kHour, {"192.0.2.1"}},  // a stamp in the future does not count
  };
  // Each case puts the clock back at the stamp of the first success and rewrites the stored
  // metadata, so only the age of the good address differs.
  const int64_t good_at = meta().last_good_ip_unix_ms;
  // The good address leads when its stamp is under a day old and not in the future: a day less 1
  // ms still counts, a full day does not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since_good);
    IdentityMeta m = meta();
    m.last_attempt_unix_ms = good_at - kDay;  // a renewal is due
    m.last_good_ip_unix_ms = good_at - c.since_good;
    ASSERT_TRUE(store::IdentityStore(dir.path().string()).save_meta(m));
    wall.set(static_cast<uint64_t>(good_at));
    // A 404 ends the tick after one call, so the last request holds the address list under test.
    transport->push_status(404);
    ASSERT_EQ(s->tick({"192.0.2.1"}).kind, IdentityTickOutcome::Kind::AttemptFailed);
    EXPECT_EQ(transport->requests().back().addresses, c.want);
  }
}

TEST_F(ServiceTest, RecoveriesPresentTheLeafOnlyForAServerRejection) {
  auto s = make();
  const Bytes first = enroll_first(*s, 300 * kDay);
  // Two notes raise a single event.
  s->note_server_rejected();
  s->note_server_rejected();
  EXPECT_EQ(keys(), std::vector<std::string>{"identity.server_rejected"});
  EXPECT_EQ(message("identity.server_rejected"), "server rejected the client certificate");
  EXPECT_TRUE(s->status().server_rejected);

  // A recovery is due at once despite 300 days of validity, and a server rejection sends the old
  // leaf along with the request.
  const auto recovered = s->tick({kPeer});
  ASSERT_EQ(recovered.kind, IdentityTickOutcome::Kind::Rotated);
  EXPECT_EQ(transport->requests().back().current_leaf, first);
  EXPECT_EQ(message("identity.recovered"), "reason=server_rejected serial=008f1234");
  IdentityMeta m = meta();
  EXPECT_FALSE(m.server_rejected);
  EXPECT_EQ(m.last_recovery_unix_ms, now());
  EXPECT_EQ(m.last_recovery_success_unix_ms, now());

  // A wedged keystore cannot sign with the old key: that recovery goes without it. Recoveries
  // wait 6 h after the last successful one.
  shell->clear_records();
  s->note_keystore_wedged();
  // The 6 h hold-off after the recovery that just succeeded keeps this tick idle, although the
  // event was raised at once.
  EXPECT_EQ(s->tick({kPeer}).kind, IdentityTickOutcome::Kind::Idle);
  wall.set(static_cast<uint64_t>(now() + 6 * kHour));
  ASSERT_EQ(s->tick({kPeer}).kind, IdentityTickOutcome::Kind::Rotated);
  EXPECT_FALSE(transport->requests().back().current_leaf);
  EXPECT_EQ(keys(), (std::vector<std::string>{"identity.keystore_wedged", "identity.recovered"}));
  EXPECT_EQ(message("identity.keystore_wedged"), "platform keystore cannot sign; re-enrollment scheduled");
  EXPECT_EQ(message("identity.recovered"), "reason=keystore_wedged serial=008f1234");
  EXPECT_FALSE(meta().keystore_wedged);
}

TEST_F(ServiceTest, AnUnwritableStoreMakesNoCall) {
  // The persist directory is a file: the folder "identity" cannot be made in it.
  const auto blocker = dir / "persist";
  // A regular file sits at the persist path, so the service cannot create its folder inside it.
  std::ofstream(blocker) << "x";
  IdentityService s(blocker.string(), {"dev-1", "ios", "2", "17", "h"}, shell, transport,
                    std::make_shared<clock::SimWallClock>(wall), std::make_shared<clock::SimClock>(boot),
                    [this](uint64_t ms) { sleeps.push_back(ms); });
  // Stamping the attempt comes before any key or call, so failing to save the stamp stops the tick
  // there and reports it.
  EXPECT_EQ(s.tick({kPeer}).kind, IdentityTickOutcome::Kind::AttemptFailed);
  EXPECT_EQ(keys(), std::vector<std::string>{"identity.store_unwritable"});
  EXPECT_EQ(message("identity.store_unwritable"), "could not persist the attempt stamp; backing off");
  EXPECT_EQ(shell->generate_keypair_count(), 0u);
  EXPECT_TRUE(transport->requests().empty());
}

TEST_F(ServiceTest, TwoTicksTogetherEnrollOnce) {
  auto s = make();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  // The scripted call signals once it is running, then waits for the release, keeping the first
  // tick inside its call.
  transport->push([&](const EnrollRequest& r) {
    entered.set_value();
    released.wait();
    return issued_for(r, EnrollSettings{});
  });
  auto first = std::async(std::launch::async, [&] { return s->tick({kPeer}); });
  entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return s->tick({kPeer}); });
  // The second waits for the first's lock (it cannot finish while the first holds it).
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(first.get().kind, IdentityTickOutcome::Kind::Rotated);
  // After the first tick's rotation nothing is due, so the second tick makes no call.
  EXPECT_EQ(second.get().kind, IdentityTickOutcome::Kind::Idle);
  EXPECT_EQ(transport->requests().size(), 1u);
}

// The stop ends the tick at the wait it finds: a call in progress (which the transport ends at
// the stop), the sleep after a failed call, or before anything when it came first. The tick
// installs nothing, counts no failure and reports no failed attempt; the stamp of an attempt
// that began stays, and later ticks begin none.
TEST_F(ServiceTest, AStopEndsTheTickAtItsWaitAndInstallsNothing) {
  enum class When { before, in_call, in_sleep };
  // calls is the number of requests that reach the transport before the stop.
  const struct {
    const char* name;
    When when;
    size_t calls;
  } rows[] = {{"raised before the tick", When::before, 0},
              {"raised during a call", When::in_call, 1},
              {"raised during the sleep after a failed call", When::in_sleep, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // make() reads persist and transport, so reassigning them gives each row its own store and
    // script.
    persist = (dir / row.name).string();  // a fresh store per row
    std::filesystem::create_directories(persist);
    transport = std::make_shared<FakeEnroll>();
    shell->clear_records();
    if (row.when == When::in_call) {
      transport->push([](const EnrollRequest& r) -> EnrollResult {
        // As the real client does: the call waits for its reply until the stop.
        if (r.stop) r.stop->wait_for(30'000);
        return client::EnrollError{CallFailed{"enroll call cancelled"}};
      });
    } else {
      // A failed first call leads to a real 2 s sleep, which the stop must cut short.
      transport->push_failure("connect timeout 192.0.2.7:443");
    }
    // Real sleeps are needed here: a recorded sleep returns at once, and the stop would find no
    // wait to end.
    auto s = make(nullptr, /*real_sleeps=*/true);
    const IdentityMeta before = meta();
    if (row.when == When::before) s->stop();
    auto tick = std::async(std::launch::async, [&] { return s->tick({kPeer}); });
    if (row.when != When::before) {
      // The stop is raised only after the first request has reached the transport, so it lands
      // either in the call or in the sleep that follows.
      ASSERT_TRUE(testing::eventually([&] { return transport->requests().size() == 1; }));
      s->stop();
    }
    ASSERT_EQ(tick.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the stop did not end the tick";
    EXPECT_EQ(tick.get().kind, IdentityTickOutcome::Kind::Stopped);
    EXPECT_EQ(transport->requests().size(), row.calls);
    EXPECT_TRUE(shell->installed_identities().empty());
    EXPECT_FALSE(s->current_leaf());
    const IdentityMeta after = meta();
    EXPECT_EQ(after.consecutive_failures, before.consecutive_failures);
    // The attempt stamp is written before the call and survives the stop. A stop before the tick
    // leaves the stamp at 0.
    EXPECT_EQ(after.last_attempt_unix_ms, row.when == When::before ? 0 : now());
    EXPECT_TRUE(keys().empty()) << "no event: " << (keys().empty() ? "" : keys().front());
    // Once the stamp no longer spaces attempts, one is due again, and none begins.
    wall.set(static_cast<uint64_t>(now() + kHour));
    EXPECT_EQ(s->tick({kPeer}).kind, IdentityTickOutcome::Kind::Stopped) << "a stop is never undone";
    EXPECT_EQ(transport->requests().size(), row.calls);
    // Puts the wall clock back so the next row starts at the same time.
    wall.set(static_cast<uint64_t>(now() - kHour));
  }
}

// A reply read before the stop is installed and saved whole: the stop cuts only waits.
TEST_F(ServiceTest, AReplyReadBeforeTheStopIsInstalledAndSaved) {
  auto s = make();
  // The stop comes while the scripted server is answering, so the reply is already in hand when
  // the call returns.
  transport->push([&](const EnrollRequest& r) {
    s->stop();
    return issued_for(r, EnrollSettings{});
  });
  const auto out = s->tick({kPeer});
  ASSERT_EQ(out.kind, IdentityTickOutcome::Kind::Rotated);
  EXPECT_EQ(shell->installed_identities(), std::vector<Bytes>{out.leaf});
  EXPECT_EQ(s->current_leaf(), out.leaf);
  EXPECT_EQ(meta().serial, "008f12345678");
}

TEST_F(ServiceTest, AdoptionTakesAHostLeafIntoAnEmptyStoreOnly) {
  const auto& pki = testing::ControlPlanePki::get();
  const Bytes host_leaf = pki.client_rsa.cert_der;
  const auto cert = der::parse_cert(host_leaf);
  ASSERT_TRUE(cert);
  struct Case {
    const char* name;
    std::string serial_hint;
    int64_t expires_hint;
    std::string serial;
    int64_t expires;
  } cases[] = {
      {"hints win", "abc123456789", 42, "abc123456789", 42},
      {"a hint's bytes that are not UTF-8 become U+FFFD", "ab\xFF" "cd", 42, "ab\xEF\xBF\xBD" "cd", 42},
      {"the leaf fills in", "", 0, cert->serial, cert->not_after_unix_ms},
  };
  // Hints passed with the call win over the leaf's own serial and notAfter. A hint's bytes that
  // are not UTF-8 become U+FFFD (EF BF BD), and empty hints let the parsed leaf fill in.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir fresh;
    auto k = std::make_shared<KeystoreDelegate>();
    IdentityService s(fresh.path().string(), {"dev-1", "ios", "2", "17", "h"}, k, transport,
                      std::make_shared<clock::SimWallClock>(wall), std::make_shared<clock::SimClock>(boot));
    // A host whose key no longer signs is not adopted.
    EXPECT_FALSE(s.adopt_if_empty(host_leaf, c.serial_hint, c.expires_hint));
    EXPECT_EQ(k->events_with_key("identity.adopt_unsignable").size(), 1u);
    // Giving the host a key for the identity lets the probe signature succeed.
    k->set_identity_key(pki.client_rsa.key_der);
    ASSERT_TRUE(s.adopt_if_empty(host_leaf, c.serial_hint, c.expires_hint));
    const auto probe = k->sign_calls().back();
    // The probe is an RSA-PSS SHA-256 signature over 32 zero bytes.
    EXPECT_EQ(probe.scheme, SigScheme::RsaPssSha256);
    EXPECT_EQ(probe.data, Bytes(32, 0));
    EXPECT_EQ(s.current_leaf(), host_leaf);
    const auto m = store::IdentityStore(fresh.path().string()).load_meta();
    EXPECT_EQ(m.serial, c.serial);
    EXPECT_EQ(m.expires_at_unix_ms, c.expires);
    // The event names the stored serial cut to 8 characters.
    EXPECT_EQ(k->last_event("identity.adopted")->message, "serial=" + c.serial.substr(0, 8));
    EXPECT_TRUE(k->installed_identities().empty()) << "the host already holds it";

    // With a leaf stored the host is not even asked.
    const size_t signs = k->sign_calls().size();
    EXPECT_FALSE(s.adopt_if_empty(pki.client_ecdsa.cert_der, "", 0));
    EXPECT_EQ(k->sign_calls().size(), signs);
  }
  // No expiry anywhere: six hours from now.
  testing::TempDir fresh;
  auto k = std::make_shared<KeystoreDelegate>();
  k->set_identity_key(pki.client_rsa.key_der);
  IdentityService s(fresh.path().string(), {"dev-1", "ios", "2", "17", "h"}, k, transport,
                    std::make_shared<clock::SimWallClock>(wall), std::make_shared<clock::SimClock>(boot));
  EXPECT_FALSE(s.adopt_if_empty({}, "", 0)) << "nothing to adopt";
  // Two bytes that parse_cert cannot read are still adopted. With no expiry from hint or leaf, the
  // service stores now plus 6 h (21 600 000 ms) and an empty serial.
  ASSERT_TRUE(s.adopt_if_empty(Bytes{0x30, 0x00}, "", 0));
  EXPECT_EQ(s.status(), (IdentityStatus{true, "", now() + 21'600'000, false, false}));
}

TEST_F(ServiceTest, AFresherHostLeafReplacesTheStoredOneAndKeepsTheMarks) {
  auto s = make();
  const Bytes stored = enroll_first(*s, 30 * kDay);
  s->note_server_rejected();
  shell->clear_records();
  const auto& pki = testing::ControlPlanePki::get();  // its device certificates live a year
  // Rejected: an empty leaf, the leaf already stored, and bytes that are not a certificate.
  EXPECT_FALSE(s->reconcile_with_shell_leaf({}));
  EXPECT_FALSE(s->reconcile_with_shell_leaf(stored)) << "the same leaf";
  EXPECT_FALSE(s->reconcile_with_shell_leaf(Bytes{0x30, 0x00})) << "unreadable";
  // A year of validity beats the stored 30 days, so the host's leaf replaces the stored one
  // without being reinstalled and keeps the server_rejected mark.
  ASSERT_TRUE(s->reconcile_with_shell_leaf(pki.client_rsa.cert_der));
  EXPECT_EQ(s->current_leaf(), pki.client_rsa.cert_der);
  const auto m = meta();
  EXPECT_EQ(m.serial, der::parse_cert(pki.client_rsa.cert_der)->serial);
  EXPECT_TRUE(m.server_rejected);
  EXPECT_EQ(keys(), std::vector<std::string>{"identity.reconciled_from_shell"});
  // The older one does not come back.
  EXPECT_FALSE(s->reconcile_with_shell_leaf(stored));
  EXPECT_TRUE(shell->installed_identities().empty());
}

TEST_F(ServiceTest, DeleteForgetsTheIdentityHereAndInTheHost) {
  auto s = make();
  enroll_first(*s, 300 * kDay);
  // Forgets the leaf and its metadata, asks the host to delete once, and raises no event.
  s->delete_identity();
  EXPECT_FALSE(s->current_leaf());
  EXPECT_EQ(s->status(), IdentityStatus{});
  EXPECT_EQ(shell->delete_identity_count(), 1u);
  EXPECT_TRUE(shell->events().empty());
}

TEST(Serial8, CountsCharacters) {
  EXPECT_EQ(serial8(""), "");
  // serial8 counts UTF-8 characters, not bytes: nine two-byte é characters become eight (16
  // bytes), and shorter strings pass unchanged.
  EXPECT_EQ(serial8("0123456789"), "01234567");
  EXPECT_EQ(serial8("01234567"), "01234567");
  EXPECT_EQ(serial8("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"),
            "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
}

}  // namespace
}  // namespace norvale::identity::service
