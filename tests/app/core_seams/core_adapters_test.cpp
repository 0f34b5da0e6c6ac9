// The adapters end to end: cores made by CoreFactory through the binding's real exports, on
// stand-in transports and a still clock. The core's internals are reached only to build those
// cores, to read what reached the engine and to call the application back as the core does.
#include "core_adapters.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "api.h"
#include "binding.h"
#include "clock.h"
#include "core_seams/recording_core_delegate.h"
#include "dns.h"
#include "harness/temp_dir.h"
#include "platform/runtime.h"
#include "platform/task.h"
#include "support/dns_table.h"
#include "support/engine_inspector.h"
#include "support/scripted_transport.h"

namespace norvale::app {
namespace {

using testing::RecordingCoreDelegate;
constexpr std::array<uint8_t, 4> kAnswerAddress{192, 0, 2, 1};

// Replaces the binding's core factory, so each CoreFactory::makeCore lands in the lambda below.
// The lambda records the config it was given and builds a real core on scripted transports.
// TearDown shuts every core down before it clears the factory.
class CoreAdaptersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every core made through the binding answers from its own stand-in transports: DNS over
    // QUIC answers each query at once with one A record.
    binding::set_core_factory([this](norvale::CoreConfig config, SharedDelegate delegate) {
      {
        // configs_ is appended under mu_. The tests read it only after makeCore has returned.
        std::lock_guard lock(mu_);
        configs_.push_back(config);
      }
      api::CoreHooks hooks;
      // The core's clock is a simulated one with a fixed start value, so time in the core does not
      // move on its own during a test.
      hooks.clock = std::make_shared<clock::SimClock>(1'000'000);
      auto set = std::make_shared<norvale::testing::ScriptedSet>();
      // Each query sent over DoQ is answered at once under its own id, with a TTL-300 A response
      // for kAnswerAddress. The dereference assumes build_a_response succeeds for the queries
      // these tests send.
      set->doq->set_on_send([](norvale::testing::Script& s, const norvale::testing::SentQuery& q) {
        s.answer(q.id, *dns::build_a_response(q.query, 300, kAnswerAddress));
      });
      // install wires the scripted transports into hooks. It has to run before hooks is moved into
      // make_core below.
      set->install(hooks);
      // The scripted set is kept in the fixture so it stays reachable after this lambda returns.
      sets_.push_back(set);
      norvale::CoreSettings settings;
      settings.public_resolvers = {"127.0.0.1:9"};
      return api::make_core(std::move(config), std::move(delegate), std::move(settings), std::move(hooks));
    });
  }

  void TearDown() override {
    // Cores are shut down first, while the factory lambda's captured this, sets_ and configs_ are
    // still alive.
    for (const auto& core : cores_) core->shutdown();
    cores_.clear();
    // Clearing the factory keeps later code from reaching a lambda that captures this destroyed
    // fixture.
    binding::set_core_factory({});
  }

  // The minimal config: one loopback anycast server, a test discovery domain and no device id.
  CoreConfig config() const {
    CoreConfig c;
    c.anycastServers = {"127.0.0.1"};
    c.discoveryDomain = "dns.test";
    return c;
  }

  // Goes through CoreFactory as the application does. The dynamic_cast throws std::bad_cast if the
  // factory hands back a binding that is not a NativeCoreAdapter. Keeping the binding in cores_ is
  // what lets TearDown shut it down.
  NativeCoreAdapter& make(const CoreConfig& c) {
    cores_.push_back(CoreFactory::makeCore(c, delegate));
    return dynamic_cast<NativeCoreAdapter&>(*cores_.back());
  }

  // Runs f(api::Inner&) under the lock of the core behind the adapter.
  template <class F>
  static auto withInner(NativeCoreAdapter& adapter, F&& f) {
    // clonePointer hands out an extra reference to the binding's core object, and the CoreRef
    // below releases it. The release comes after with_inner has returned, so the core stays alive
    // while f runs.
    void* p = adapter.core().clonePointer();
    norvale::Core& core = static_cast<binding::CoreObject*>(p)->core;
    // with_inner runs f under the core's lock, so reading engine state here does not race the
    // core's own work.
    auto result = api::CoreAccess::with_inner(core, std::forward<F>(f));
    binding::CoreRef release(p);
    return result;
  }

  // The core's own callback interface, as the engine and the transports call it.
  static SharedDelegate coreSideDelegate(NativeCoreAdapter& adapter) {
    // The shared pointer is copied out under the lock and stays usable afterwards. Calls on it
    // pass through the adapter's translation before reaching the RecordingCoreDelegate.
    return withInner(adapter, [](api::Inner& inner) { return inner.delegate; });
  }

  // A manual main loop: resolve continuations run only while run_until pumps it.
  platform::ManualMainLoop loop;
  // The application-side delegate given to every core. The tests read states, events and
  // signatures back from it.
  std::shared_ptr<RecordingCoreDelegate> delegate = std::make_shared<RecordingCoreDelegate>();
  std::mutex mu_;
  std::vector<norvale::CoreConfig> configs_;
  std::vector<std::shared_ptr<norvale::testing::ScriptedSet>> sets_;
  std::vector<std::shared_ptr<CoreBinding>> cores_;
};

// Builds four cores from one config, one per platform. The configs captured by the factory show
// each mirror field reaching its snake_case counterpart and each platform case mapping to the
// core's.
TEST_F(CoreAdaptersTest, HandsTheCoreItsConfigurationFieldByField) {
  CoreConfig c;
  c.anycastServers = {"192.0.2.53", "[2001:db8::53]:443"};
  c.discoveryDomain = "dns.example";
  c.clientCertDer = {0x30, 0x01, 0x00};
  c.persistDir = "/tmp/persist";
  c.caCertsDer = {{0x30, 0x02}, {0x30, 0x03}};
  c.deviceId = "device-1";
  c.appVersion = "2.0.0";
  c.osVersion = "13.6";
  c.apiHost = "api.example";
  c.warningCaTrusted = true;
  const std::pair<CorePlatform, norvale::Platform> platforms[] = {
      {CorePlatform::android, norvale::Platform::Android},
      {CorePlatform::ios, norvale::Platform::Ios},
      {CorePlatform::macos, norvale::Platform::Macos},
      {CorePlatform::windows, norvale::Platform::Windows},
  };
  // Only the platform changes between iterations, so configs_[i] pairs with platforms[i].
  for (const auto& [mirror, core] : platforms) {
    c.platform = mirror;
    // No device id keeps the identity service out of the picture.
    make(c);
  }
  ASSERT_EQ(configs_.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const norvale::CoreConfig& got = configs_[i];
    EXPECT_EQ(got.platform, platforms[i].second);
    EXPECT_EQ(got.anycast_servers, c.anycastServers);
    EXPECT_EQ(got.discovery_domain, c.discoveryDomain);
    EXPECT_EQ(got.client_cert_der, c.clientCertDer);
    EXPECT_EQ(got.persist_dir, c.persistDir);
    EXPECT_EQ(got.ca_certs_der, c.caCertsDer);
    EXPECT_EQ(got.device_id, c.deviceId);
    EXPECT_EQ(got.app_version, c.appVersion);
    EXPECT_EQ(got.os_version, c.osVersion);
    EXPECT_EQ(got.api_host, c.apiHost);
    EXPECT_TRUE(got.warning_ca_trusted);
  }
}

// The mirror PathSnapshot has no interface index, so the adapter must supply one. The core's
// snapshot carries it as its eighth field.
TEST_F(CoreAdaptersTest, HandsTheCoreEveryPathWithInterfaceIndexZero) {
  NativeCoreAdapter& adapter = make(config());
  EXPECT_TRUE(adapter.isNative());
  const PathSnapshot paths[] = {
      {"wifi:home", true, true, false, true, false, "en0|v4v6", {"192.0.2.1", "2001:db8::1"}, {"lan", "home.arpa"}},
      {"cell:1", true, false, true, false, true, "pdp_ip0|v4", {}, {}},
  };
  for (const PathSnapshot& p : paths) {
    // The path reaches the engine before onPathUpdate returns, since the state is read right after
    // with no loop turn.
    adapter.onPathUpdate(p);
    const std::optional<norvale::PathSnapshot> got =
        withInner(adapter, [](api::Inner& inner) { return EngineInspector::state(inner.engine).network.path; });
    ASSERT_TRUE(got);
    // The expected value puts 0 as the interface index, between the signature and the DNS servers.
    EXPECT_EQ(*got, (norvale::PathSnapshot{p.networkId, p.satisfied, p.validated, p.captivePortal, p.expensive,
                                           p.constrained, p.interfaceSignature, 0, p.dnsServers, p.searchDomains}));
  }
}

// Texts from outside (an interface's name, a stored hint) may hold any bytes; the binding stops
// the process on text that is not UTF-8, so the adapter hands the core U+FFFD in their place,
// except in a path.
TEST_F(CoreAdaptersTest, TextsThatAreNotUtf8ReachTheCoreWithReplacementCharacters) {
  // 0xFF never appears in UTF-8. The "0" is a separate literal so the compiler does not read \xFF0
  // as one longer hex escape.
  const std::string bad = "br\xFF" "0";
  // EF BF BD is the UTF-8 encoding of U+FFFD, here one replacement for the single bad byte.
  const std::string replaced = "br\xEF\xBF\xBD" "0";
  CoreConfig c = config();
  c.anycastServers.push_back(bad);
  c.osVersion = bad;
  // A path is never replaced: the core gets none rather than a folder nobody named.
  const testing::TempDir dir;
  // The folder name ends in bytes FF FE, which are not UTF-8. persist_dir therefore arrives empty,
  // and nothing is created under dir.
  c.persistDir = (dir / "pers\xFF\xFE").string();
  c.deviceId = "device-1";
  NativeCoreAdapter& adapter = make(c);
  ASSERT_EQ(configs_.size(), 1u);
  EXPECT_EQ(configs_[0].anycast_servers.back(), replaced);
  EXPECT_EQ(configs_[0].os_version, replaced);
  EXPECT_EQ(configs_[0].persist_dir, "");

  const PathSnapshot path{"wired:" + bad, true, true, false, false, false, "wired:" + bad, {bad}, {bad}};
  adapter.onPathUpdate(path);
  adapter.notePortalHost(bad);
  // Even with a non-UTF-8 server text, identityTick returns the same 3 as a core without identity
  // in AnswersIdentityCallsOfACoreWithoutIdentity.
  EXPECT_EQ(adapter.identityTick({bad}), 3u);
  EXPECT_FALSE(adapter.identityAdopt(Bytes{0x30, 0x00}, bad, 0));
  const std::optional<norvale::PathSnapshot> got =
      withInner(adapter, [](api::Inner& inner) { return EngineInspector::state(inner.engine).network.path; });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->network_id, "wired:" + replaced);
  EXPECT_EQ(got->interface_signature, "wired:" + replaced);
  EXPECT_EQ(got->dns_servers, std::vector<std::string>{replaced});
  EXPECT_EQ(got->search_domains, std::vector<std::string>{replaced});
  // Checked last, after every call that could have written under a persist directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing written under a path nobody named";
}

// Each switch is read back from engine state, showing that the mirror enum cases map one to one
// onto the core's.
TEST_F(CoreAdaptersTest, ForwardsTheSwitchesWithTheirCases) {
  NativeCoreAdapter& adapter = make(config());
  adapter.setMode(CoreMode::fullVpnActive);
  adapter.setWarningCaTrusted(true);
  adapter.onTlsInterceptionAdvisory(true);
  auto switches = withInner(adapter, [](api::Inner& inner) { return EngineInspector::state(inner.engine).switches; });
  EXPECT_EQ(switches.mode, norvale::CoreMode::FullVpnActive);
  EXPECT_TRUE(switches.warning_ca_trusted);
  EXPECT_TRUE(switches.tls_advisory);

  adapter.setMode(CoreMode::dnsOnly);
  adapter.setProtectionEnabled(false);
  switches = withInner(adapter, [](api::Inner& inner) { return EngineInspector::state(inner.engine).switches; });
  EXPECT_EQ(switches.mode, norvale::CoreMode::DnsOnly);
  EXPECT_FALSE(switches.protection_enabled);
  // Turning protection off also reports ProtectionState::disabled back through the application
  // delegate.
  ASSERT_FALSE(delegate->states().empty());
  EXPECT_EQ(delegate->states().back(), ProtectionState::disabled);
}

// Each core TelemetryEvent arrives as its name, message and suppressed attributes, plus a time.
// The extreme values 4294967295 and UINT64_MAX show that neither number is narrowed or printed as
// signed.
TEST_F(CoreAdaptersTest, DeliversEventsAsNameAttributesAndTime) {
  NativeCoreAdapter& adapter = make(config());
  const SharedDelegate core = coreSideDelegate(adapter);
  core->emit_event(norvale::TelemetryEvent{"x", "m", 0, 5});
  core->emit_event(norvale::TelemetryEvent{"dial.breaker_skip", "breaker open: doq", 4'294'967'295u, UINT64_MAX});

  std::vector<TelemetryEvent> ours;
  // Filtered by name, since the core may emit its own events during start-up.
  for (const TelemetryEvent& e : delegate->events()) {
    if (e.name == "x" || e.name == "dial.breaker_skip") ours.push_back(e);
  }
  EXPECT_EQ(ours, (std::vector<TelemetryEvent>{
                      {"x", {{"message", "m"}, {"suppressed", "0"}}, 5},
                      {"dial.breaker_skip", {{"message", "breaker open: doq"}, {"suppressed", "4294967295"}}, UINT64_MAX},
                  }));
}

TEST_F(CoreAdaptersTest, AppliesStatesAndSignsCaseForCase) {
  NativeCoreAdapter& adapter = make(config());
  const SharedDelegate core = coreSideDelegate(adapter);
  delegate->clear();
  // Walks every core ProtectionState by underlying value 0 to 5. The expected list fixes the order
  // of the mapping.
  for (uint8_t i = 0; i < 6; ++i) core->apply_state(static_cast<norvale::ProtectionState>(i));
  EXPECT_EQ(delegate->states(),
            (std::vector<ProtectionState>{ProtectionState::protected_, ProtectionState::portalPassthrough,
                                          ProtectionState::failOpen, ProtectionState::disabled,
                                          ProtectionState::noInternet, ProtectionState::awaitingSetup}));

  // The recording delegate signs with the raw text of the scheme it was asked for.
  const std::pair<norvale::SigScheme, std::string_view> schemes[] = {
      {norvale::SigScheme::RsaPssSha256, "RsaPssSha256"},       {norvale::SigScheme::RsaPssSha384, "RsaPssSha384"},
      {norvale::SigScheme::EcdsaP256Sha256, "EcdsaP256Sha256"}, {norvale::SigScheme::EcdsaP384Sha384, "EcdsaP384Sha384"},
      {norvale::SigScheme::Ed25519, "Ed25519"},                 {norvale::SigScheme::Pkcs1Sha256, "Pkcs1Sha256"},
  };
  // Each core scheme reaches the application as the matching mirror case, which shows in the raw
  // text returned as the signature.
  for (const auto& [scheme, text] : schemes) EXPECT_EQ(core->sign_tls(Bytes{1, 2, 3}, scheme), platform::bytes_of(text));
}

// A thrown std::exception and a thrown int are both caught at the delegate boundary. Each becomes
// an empty signature instead of escaping into the core.
TEST_F(CoreAdaptersTest, AThrowingSignerGivesAnEmptySignature) {
  NativeCoreAdapter& adapter = make(config());
  const SharedDelegate core = coreSideDelegate(adapter);
  std::vector<Bytes> seen;
  delegate->setSigner([&](const Bytes& data, SigScheme) -> Bytes {
    seen.push_back(data);
    throw std::runtime_error("the keystore is locked");
  });
  EXPECT_EQ(core->sign_tls(Bytes{0xAA, 0xBB}, norvale::SigScheme::EcdsaP256Sha256), Bytes{});
  delegate->setSigner([](const Bytes&, SigScheme) -> Bytes { throw 42; });
  EXPECT_EQ(core->sign_tls(Bytes{0xCC}, norvale::SigScheme::Ed25519), Bytes{});
  // Only the first signer records what it sees, so one entry shows it was called exactly once,
  // with the data as passed.
  EXPECT_EQ(seen, std::vector<Bytes>{(Bytes{0xAA, 0xBB})});
}

// resolve is a coroutine. It is spawned onto the manual loop, which is pumped until the answer is
// set.
TEST_F(CoreAdaptersTest, ResolvesOnTheMainLoop) {
  NativeCoreAdapter& adapter = make(config());
  std::optional<Bytes> answer;
  platform::spawn([&]() -> platform::Task<void> {
    answer = co_await adapter.resolve(norvale::testing::dns_query(0x4242, "www.example.com", 1));
    // The code after co_await must run on the main actor, and the assertion checks that it does.
    platform::assert_main_actor("the resolve's continuation");
  });
  // run_until returns false when it gives up without the predicate coming true, which fails the
  // test instead of letting it hang.
  ASSERT_TRUE(loop.run_until([&] { return answer.has_value(); }));
  // The first byte is the high byte of query id 0x4242, so the answer keeps the query's id.
  EXPECT_EQ((*answer)[0], 0x42);
  EXPECT_EQ(dns::first_a_record(*answer), kAnswerAddress);

  // After shutdown the core answers at once, with SERVFAIL.
  adapter.shutdown();
  answer.reset();
  platform::spawn([&]() -> platform::Task<void> {
    answer = co_await adapter.resolve(norvale::testing::dns_query(0x4343, "www.example.org", 1));
  });
  ASSERT_TRUE(loop.run_until([&] { return answer.has_value(); }));
  ASSERT_GE(answer->size(), 4u);
  // The low nibble of DNS header byte 3 is the RCODE, and 2 there means SERVFAIL.
  EXPECT_EQ((*answer)[3] & 0x0F, 2);
}

// config() sets no device id, so this core has no identity. Each identity call still answers:
// healthy, tick 3, a default status, and adopt refused.
TEST_F(CoreAdaptersTest, AnswersIdentityCallsOfACoreWithoutIdentity) {
  NativeCoreAdapter& adapter = make(config());
  EXPECT_TRUE(adapter.isHealthy());
  EXPECT_EQ(adapter.identityTick({"192.0.2.10"}), 3u);
  EXPECT_EQ(adapter.identityStatus(), IdentityStatus{});
  adapter.identityNoteServerRejected();
  EXPECT_FALSE(adapter.identityAdopt(Bytes{0x30, 0x00}, "01", 1'900'000'000'000));
}

}  // namespace
}  // namespace norvale::app
