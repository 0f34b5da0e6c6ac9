// The core object's identity calls around its identity service: creation, the keystore-wedge
// check before a tick, the new leaf pushed into every transport, and the fixed answers of a core
// without a service. Scripted transports and enrollment, virtual clocks, real keys.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "consts.h"
#include "identity/store.h"
#include "support/engine_inspector.h"
#include "support/eventually.h"
#include "support/keystore_delegate.h"
#include "support/scripted_enroll.h"
#include "support/scripted_transport.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/tunnel_packet.h"

namespace norvale::api {
namespace {

using namespace std::chrono_literals;
using testing::KeystoreDelegate;

struct IdentityCore {
  testing::TempDir dir;
  clock::SimClock clock{1'000};
  clock::SimWallClock wall{static_cast<uint64_t>(time(nullptr)) * 1000};
  std::shared_ptr<KeystoreDelegate> shell;
  testing::ScriptedSet scripts;
  std::shared_ptr<testing::ScriptedEnroll> enroll = std::make_shared<testing::ScriptedEnroll>();
  std::vector<std::string> api_hosts;  // what the enrollment client was made for
  std::vector<Bytes> presented;        // the client certificate the encrypted transports were built with
  // Declared last so that every member make() uses (dir, clock, wall, shell, scripts, enroll) is
  // already constructed when the initializer list calls it.
  Core core;

  // The default config carries a device id and persist directory, so a service is made; a test can
  // pass a KeystoreDelegate subclass as the host.
  explicit IdentityCore(CoreConfig config = with_identity(),
                        std::shared_ptr<KeystoreDelegate> host = std::make_shared<KeystoreDelegate>())
      : shell(std::move(host)), core(make(std::move(config))) {}
  // Ends the core while every member its hooks captured through `this` is still alive.
  ~IdentityCore() { core.shutdown(); }

  // A device id, and the fixture's folder as the persist directory ("<dir>").
  static CoreConfig with_identity() {
    // The literal "<dir>" is swapped for the fixture's temporary folder in make(), since this
    // static function cannot see an instance's dir.
    CoreConfig c;
    c.device_id = "dev-7";
    c.platform = Platform::Windows;
    c.persist_dir = "<dir>";
    return c;
  }

  Core make(CoreConfig config) {
    if (config.persist_dir == "<dir>") config.persist_dir = dir.path().string();
    CoreHooks hooks;
    hooks.clock = std::make_shared<clock::SimClock>(clock);
    scripts.install(hooks);
    auto encrypted = hooks.encrypted;
    // Wraps the transport hook that install() just set, captured by value because hooks.encrypted
    // is overwritten here; each build records the client certificate it was given, so `presented`
    // shows what the core handed to the transports at creation.
    hooks.encrypted = [this, encrypted](const CoreConfig& c, SharedDelegate d, channel::WakeSender w) {
      presented.push_back(c.client_cert_der);
      return encrypted(c, std::move(d), std::move(w));
    };
    // Records which API host the core asked for and always returns the one shared scripted
    // enrollment, so tests can queue its replies through `enroll`; the certificate list and
    // delegate are ignored.
    hooks.enroll = [this](const std::string& host, const std::vector<Bytes>&, SharedDelegate) {
      api_hosts.push_back(host);
      return enroll;
    };
    hooks.wall_clock = std::make_shared<clock::SimWallClock>(wall);
    // Any wait the core asks of this hook returns at once, so no identity step blocks the test's
    // thread on real time.
    hooks.identity_sleep = [](uint64_t) {};
    return make_core(std::move(config), shell, CoreSettings{}, std::move(hooks));
  }

  template <typename F>
  auto engine(F&& f) {
    return CoreAccess::with_inner(core, [&](Inner& inner) { return f(inner.engine); });
  }
  // Sums the leaf pushes recorded by the three scripted transports; one rotation pushed to every
  // transport gives 3.
  size_t identity_updates() const {
    size_t n = 0;
    for (auto* s : {scripts.doq.get(), scripts.doh.get(), scripts.udp.get()}) n += s->identity_updates().size();
    return n;
  }
};

// A leaf stored in the folder "identity" of `dir` before any core runs.
Bytes store_leaf(const testing::TempDir& dir) {
  // The RSA client certificate of the control-plane test PKI; EXPECT_TRUE reports a failed save
  // without ending the calling test.
  const Bytes leaf = testing::ControlPlanePki::get().client_rsa.cert_der;
  EXPECT_TRUE(identity::store::IdentityStore(dir.path().string()).save_identity(leaf, {}));
  return leaf;
}

// Each case drops one of the two settings a service needs, so the core is built without an
// identity service.
TEST(CoreIdentity, WithoutAServiceTheCallsAnswerFixedResultsWithoutTheLock) {
  testing::TempDir disk;
  store_leaf(disk);
  struct Case {
    const char* name;
    std::string device_id;
    std::string persist_dir;
  } cases[] = {{"no device id", "", disk.path().string()}, {"no persist directory", "dev-7", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreConfig config;
    config.device_id = c.device_id;
    config.persist_dir = c.persist_dir;
    IdentityCore f(config);
    EXPECT_TRUE(f.api_hosts.empty()) << "no enrollment client";
    // One transport build with an empty client certificate, even though store_leaf put a leaf in
    // the persist directory.
    EXPECT_EQ(f.presented, std::vector<Bytes>{Bytes{}}) << "a leaf on disk is not read without a service";
    EXPECT_FALSE(f.engine([](Engine& e) { return e.has_identity(); }));
    // While another thread holds the core's lock, every identity call still answers.
    CoreAccess::with_inner(f.core, [&](Inner&) {
      auto calls = std::async(std::launch::async, [&] {
        // 3 is the fixed tick answer of a core without a service; the same value appears in
        // CoreCreation below.
        EXPECT_EQ(f.core.identity_tick({"192.0.2.1"}), 3u);
        EXPECT_FALSE(f.core.identity_adopt(testing::ControlPlanePki::get().client_rsa.cert_der, "01", 5));
        EXPECT_EQ(f.core.identity_status(), IdentityStatus{});
        f.core.identity_note_server_rejected();
      });
      EXPECT_EQ(calls.wait_for(10s), std::future_status::ready) << "an identity call took the core's lock";
    });
    // The keystore was never asked to generate, sign or report anything.
    EXPECT_EQ(f.shell->generate_keypair_count(), 0u);
    EXPECT_TRUE(f.shell->sign_calls().empty());
    EXPECT_TRUE(f.shell->events().empty());
  }
}

TEST(CoreIdentity, CreationMakesTheServiceAndPresentsTheStoredLeafUnlessOneIsConfigured) {
  {
    // Default config: no api_host set, and no leaf stored in the fresh folder.
    IdentityCore f;
    EXPECT_EQ(f.api_hosts, std::vector<std::string>{std::string(consts::kApiHost)}) << "the built-in API host";
    EXPECT_EQ(f.presented, std::vector<Bytes>{Bytes{}});
    EXPECT_FALSE(f.engine([](Engine& e) { return e.has_identity(); }));
    const auto& service = CoreAccess::identity(f.core);
    ASSERT_TRUE(service);
    EXPECT_EQ(service->settings().platform, "windows");
    // The store lives in the subfolder "identity" of the persist directory.
    EXPECT_EQ(service->store().folder(), (f.dir / "identity").string());
  }
  // One folder with a stored leaf serves both cases; the configured certificate comes from a
  // different PKI so the two can be told apart.
  testing::TempDir dir;
  const Bytes stored = store_leaf(dir);
  const Bytes configured = testing::TestPki::get().client_rsa.cert_der;
  struct Case {
    const char* name;
    Bytes client_cert;
    Bytes presented;
  } cases[] = {{"the stored leaf", {}, stored}, {"the configured certificate", configured, configured}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreConfig config = IdentityCore::with_identity();
    config.persist_dir = dir.path().string();
    config.api_host = "api.norvale.test";
    config.client_cert_der = c.client_cert;
    IdentityCore f(config);
    EXPECT_EQ(f.api_hosts, std::vector<std::string>{"api.norvale.test"});
    // A configured certificate wins over the stored leaf; with none configured, the stored leaf is
    // read at creation and presented.
    EXPECT_EQ(f.presented, std::vector<Bytes>{c.presented});
    EXPECT_TRUE(f.engine([](Engine& e) { return e.has_identity(); }));
    EXPECT_TRUE(f.core.identity_status().has_identity);
  }
}

TEST(CoreIdentity, ANewLeafGoesToEveryTransportOnceWithOneReopen) {
  IdentityCore f;
  // Sets the virtual time that the leaf push and reopen are stamped with (7,000).
  f.clock.set(7'000);
  // A streak of 2 is below the wedge threshold tested below, so this tick enrolls normally; the
  // check after it shows a rotation resets the streak to 0.
  f.engine([](Engine& e) { EngineInspector::state(e).activity.sign_fail_streak = 2; });
  const uint64_t ticks = f.core.driver_tick_count();
  // No leaf is stored yet, so the tick enrolls and returns 1.
  ASSERT_EQ(f.core.identity_tick({"192.0.2.1"}), 1u);
  const Bytes leaf = CoreAccess::identity(f.core)->current_leaf().value_or(Bytes{});
  ASSERT_FALSE(leaf.empty());
  for (auto* s : {f.scripts.doq.get(), f.scripts.doh.get(), f.scripts.udp.get()}) {
    EXPECT_EQ(s->identity_updates(), (std::vector<testing::IdentityUpdate>{{leaf, 7'000}}));
    EXPECT_EQ(s->reopens(), std::vector<uint64_t>{7'000});
  }
  f.engine([](Engine& e) {
    EXPECT_TRUE(e.has_identity());
    EXPECT_EQ(e.signing_failure_streak(), 0u);
    EXPECT_EQ(e.counter("identity.rotated"), 1u);
    return 0;
  });
  // Installing the new leaf wakes the driver, which shows as a later tick count.
  EXPECT_TRUE(testing::eventually([&] { return f.core.driver_tick_count() > ticks; })) << "one wake";
  EXPECT_EQ(f.shell->events_with_key("identity.enrolled").size(), 1u);

  // Nothing due, then a failed attempt: neither touches the transports or wakes the driver.
  struct Case {
    const char* name;
    uint32_t result;
  } cases[] = {{"idle", 0}, {"attempt failed", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Marking the server as rejected makes an attempt due, and the scripted 403 makes it fail,
    // giving 2.
    if (c.result == 2) {
      f.core.identity_note_server_rejected();
      f.enroll->push_status(403);
    }
    const uint64_t before = f.core.driver_tick_count();
    EXPECT_EQ(f.core.identity_tick({"192.0.2.1"}), c.result);
    // Gives a wake the time to show before the tick count is compared.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(f.core.driver_tick_count(), before);
    // Still the 3 pushes of the first rotation: one per transport.
    EXPECT_EQ(f.identity_updates(), 3u);
    EXPECT_EQ(f.engine([](Engine& e) { return e.counter("identity.rotated"); }), 1u);
  }
}

TEST(CoreIdentity, ThreeSigningFailuresInARowMarkTheKeystoreWedgedBeforeTheTick) {
  IdentityCore f;
  ASSERT_EQ(f.core.identity_tick({"192.0.2.1"}), 1u);
  // Drops the first enrollment's events so the loop sees only its own.
  f.shell->clear_records();
  for (uint32_t streak : {2u, 3u}) {
    SCOPED_TRACE(streak);
    f.engine([&](Engine& e) { EngineInspector::state(e).activity.sign_fail_streak = streak; });
    const uint32_t result = f.core.identity_tick({"192.0.2.1"});
    std::vector<std::string> keys;
    for (const auto& e : f.shell->events()) keys.push_back(e.key);
    // At 2 the leaf just enrolled is kept and nothing is noted: the tick returns 0.
    if (streak == 2) {
      EXPECT_EQ(result, 0u);
      EXPECT_TRUE(keys.empty());
    } else {
      // Noted first, so this very tick recovers (without presenting the unusable leaf).
      EXPECT_EQ(result, 1u);
      EXPECT_EQ(keys, (std::vector<std::string>{"identity.keystore_wedged", "identity.recovered"}));
      // The recovery request carries no current leaf.
      EXPECT_FALSE(f.enroll->requests().back().current_leaf);
      EXPECT_EQ(f.engine([](Engine& e) { return e.signing_failure_streak(); }), 0u);
    }
  }
}

// While one thread's tick waits for the network, another thread's wedge note waits for the
// service; the core's lock stays free for DNS meanwhile.
TEST(CoreIdentity, AWedgeNoteWaitingForAnotherTickLeavesTheCoreFree) {
  IdentityCore f;
  // First enrollment, so a leaf exists and a later note of server rejection makes the next tick
  // attempt again.
  ASSERT_EQ(f.core.identity_tick({"192.0.2.1"}), 1u);
  f.core.identity_note_server_rejected();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  // The scripted reply blocks inside the enrollment call until released; `entered` tells the test
  // the first tick has reached it.
  f.enroll->push([&](const identity::client::EnrollRequest& r) {
    entered.set_value();
    released.wait();
    return testing::issue_for(r);
  });
  auto recovering = std::async(std::launch::async, [&] { return f.core.identity_tick({"192.0.2.1"}); });
  entered.get_future().wait();
  // A streak of 3 makes the second tick want to note a wedged keystore, which needs the identity
  // service held by the first tick.
  f.engine([](Engine& e) { EngineInspector::state(e).activity.sign_fail_streak = 3; });
  auto noting = std::async(std::launch::async, [&] { return f.core.identity_tick({"192.0.2.1"}); });
  // 50 ms without an answer shows the second tick is blocked.
  EXPECT_EQ(noting.wait_for(50ms), std::future_status::timeout) << "the note waits for the service";
  // detach_tun takes the core's lock, so its completion shows neither waiting tick holds it.
  auto dns = std::async(std::launch::async, [&] { f.core.detach_tun(); });
  EXPECT_EQ(dns.wait_for(10s), std::future_status::ready) << "the core's lock was held while waiting";
  release.set_value();
  EXPECT_EQ(recovering.get(), 1u);
  // The first tick recovered and returns 1.
  EXPECT_EQ(noting.get(), 0u) << "a recovery just ran: the next waits 10 minutes";
  // The wedge noted by the second tick is still in the status.
  EXPECT_TRUE(f.core.identity_status().keystore_wedged);
}

// A host whose tunnel write throws once, which leaves the core's lock poisoned.
class FaultyKeystore : public KeystoreDelegate {
 public:
  // Every tunnel write throws; submit_packet wraps the fault in InternalFault and leaves the
  // core's lock poisoned.
  void write_packet(const Bytes&) override { throw std::runtime_error("tunnel gone"); }
};

TEST(CoreIdentity, APoisonedLockSkipsTheLeafPushButNotTheEnrollment) {
  IdentityCore f(IdentityCore::with_identity(), std::make_shared<FaultyKeystore>());
  // A TCP packet to port 853 of the tunnel's DNS address is answered with a reset written during
  // the call, which reaches write_packet.
  EXPECT_THROW(
      f.core.submit_packet(testing::tcp_packet(testing::endpoint("10.0.0.2", 50000), testing::endpoint("10.255.255.254", 853))),
      InternalFault);
  // Enrollment needs only the identity service, so it still succeeds and returns 1.
  EXPECT_EQ(f.core.identity_tick({"192.0.2.1"}), 1u);
  EXPECT_TRUE(f.core.identity_status().has_identity);
  // Pushing the leaf into the transports needs the poisoned lock, so no transport receives it.
  EXPECT_EQ(f.identity_updates(), 0u);
  EXPECT_THROW(f.core.shutdown(), InternalFault) << "the engine's lock stays refused";
}

// Shutdown reaches a tick that waits for the network first: it ends at once (the host joins the
// thread that runs it after shutdown), installs nothing, and no later tick begins an attempt.
TEST(CoreIdentity, ShutdownEndsATickThatWaitsForTheNetwork) {
  IdentityCore f;
  // The scripted enrollment waits on the request's stop signal, if any, then reports a cancelled
  // call.
  f.enroll->push([](const identity::client::EnrollRequest& r) -> identity::client::EnrollResult {
    if (r.stop) r.stop->wait_for(30'000);  // as the real client waits for its reply
    return identity::client::EnrollError{identity::client::CallFailed{"enroll call cancelled"}};
  });
  auto tick = std::async(std::launch::async, [&] { return f.core.identity_tick({"192.0.2.1"}); });
  // Waits until the tick is inside the enrollment call.
  ASSERT_TRUE(testing::eventually([&] { return f.enroll->requests().size() == 1; }));
  f.core.shutdown();
  ASSERT_EQ(tick.wait_for(10s), std::future_status::ready) << "shutdown left the tick waiting";
  // The stopped attempt counts as failed: 2.
  EXPECT_EQ(tick.get(), 2u);
  EXPECT_TRUE(f.shell->installed_identities().empty());
  EXPECT_FALSE(f.core.identity_status().has_identity);
  // Moves the wall clock one hour (3,600,000 ms) ahead.
  f.wall.set(f.wall.now_unix_ms() + 3'600'000);  // past the spacing of the stopped attempt
  // Even with the attempt's spacing passed, a tick after shutdown returns 2 without calling
  // enrollment.
  EXPECT_EQ(f.core.identity_tick({"192.0.2.1"}), 2u);
  EXPECT_EQ(f.enroll->requests().size(), 1u) << "a tick after shutdown began an attempt";
}

TEST(CoreIdentity, AdoptingAHostLeafLeavesTheRunningTransportsAlone) {
  IdentityCore f;
  const auto& pki = testing::ControlPlanePki::get();
  // The keystore now holds the RSA leaf's key, so that leaf can be adopted.
  f.shell->set_identity_key(pki.client_rsa.key_der);
  EXPECT_TRUE(f.core.identity_adopt(pki.client_rsa.cert_der, "", 0)) << "into the empty store";
  // The ECDSA certificate is refused because the stored RSA leaf is at least as fresh.
  EXPECT_FALSE(f.core.identity_adopt(pki.client_ecdsa.cert_der, "", 0)) << "not fresher than the stored one";
  // Adoption changes only the stored identity: no transport push, and the engine still has no
  // identity.
  EXPECT_EQ(f.identity_updates(), 0u);
  EXPECT_FALSE(f.engine([](Engine& e) { return e.has_identity(); }));
  const IdentityStatus status = f.core.identity_status();
  EXPECT_TRUE(status.has_identity);
  EXPECT_FALSE(status.server_rejected);
  f.core.identity_note_server_rejected();
  EXPECT_TRUE(f.core.identity_status().server_rejected);
}

}  // namespace
}  // namespace norvale::api
