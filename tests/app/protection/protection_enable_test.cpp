// Enabling protection: activation, the choice of the one configuration, creating, arming and
// starting it, and every way the road ends in the error state.
#include <gtest/gtest.h>

#include "protection_fixture.h"

namespace norvale::app::protection {
namespace {

using namespace std::chrono_literals;
using menubar::ExtensionState;
using platform::PlatformError;
using platform::TunnelOptions;
namespace TunnelStatus = platform::TunnelStatus;
using Operation = platform::ScriptedTunnelSystem::Operation;
using Callback = platform::ScriptedSystemExtensionService::Callback;

class EnableProtectionTest : public testing::ProtectionFixture {
 protected:
  // Fresh system stand-ins for the next case of a table.
  void freshSystem() {
    pm.reset();
    tunnels = platform::ScriptedTunnelSystem::create(p.bus);
    extensionService = platform::ScriptedSystemExtensionService::create();
    extensions = SystemExtensionManager::create(extensionService, opener, p.log);
    // Without these keys, the intent reads as its default and isProtected reads as absent, which
    // the error-state table checks as nullopt.
    p.suite().remove("isProtected");
    p.suite().remove("v2.protectionIntent");
  }
};

// The one rule an armed configuration is expected to carry: connect on any interface type.
const platform::OnDemandRule kConnectAny{platform::OnDemandRule::Action::connect, platform::InterfaceTypeMatch::any};

TEST_F(EnableProtectionTest, WithoutAConfigurationOneIsCreatedArmedAndStartedWithOneOption) {
  activationFinishes();
  // Trusted, so the start options are expected to carry warningCaTrusted true.
  trust->trusted = true;
  makeManager();
  p.loop.advance(800ms);  // the creation's loads find nothing
  // Set after creation, so the enable has an intent to switch on.
  p.suite().set("v2.protectionIntent", false);
  // A stale error that the enable must clear synchronously.
  pm->errorMessage = std::string("an earlier failure");
  const size_t mark = tunnels->calls().size();
  const int posts = stateChangedPosts();

  pm->enableProtection();
  EXPECT_EQ(p.suite().boolean("v2.protectionIntent"), true);
  EXPECT_TRUE(pm->isConnecting.get());
  EXPECT_EQ(pm->errorMessage.get(), std::nullopt);
  EXPECT_EQ(pm->extensionState.get(), ExtensionState::initializing);
  EXPECT_EQ(stateChangedPosts(), posts + 1);

  p.loop.advance(800ms);  // activation, then three loads that find nothing
  EXPECT_EQ(activationRequests(), 1u);
  // Three loadAll calls that find nothing, then a save of the new configuration, a load, and a
  // second save that arms it. That puts the created configuration at mark+3 and the armed one at
  // mark+5.
  EXPECT_EQ(operationsSince(mark), (std::vector<Operation>{Operation::loadAll, Operation::loadAll, Operation::loadAll,
                                                           Operation::save, Operation::load, Operation::save}));
  const auto calls = tunnels->calls();
  const platform::TunnelConfiguration created = calls[mark + 3].configuration;
  EXPECT_EQ(created.localizedDescription, "Norvale Fraud Protection");
  EXPECT_EQ(created.protocolConfiguration,
            (platform::TunnelProtocol{platform::TunnelProtocol::Kind::tunnelProvider,
                                      "com.norvale.Norvale.network-extension", "Norvale"}));
  EXPECT_TRUE(created.isEnabled);
  // The configuration is created unarmed; the rule arrives only with the second save.
  EXPECT_FALSE(created.isOnDemandEnabled);
  EXPECT_TRUE(created.onDemandRules.empty());
  const platform::TunnelConfiguration armed = calls[mark + 5].configuration;
  EXPECT_TRUE(armed.isOnDemandEnabled);
  EXPECT_EQ(armed.onDemandRules, std::vector<platform::OnDemandRule>{kConnectAny});

  ASSERT_EQ(tunnels->starts().size(), 1u);
  EXPECT_EQ(tunnels->starts()[0].options, (TunnelOptions{{"warningCaTrusted", true}}));
  // The start is an explicit one with a single option, not one triggered on demand.
  EXPECT_FALSE(tunnels->starts()[0].onDemand);
  // isProtected is written once the start is issued, while the UI still shows connecting.
  EXPECT_EQ(p.suite().boolean("isProtected"), true);
  EXPECT_TRUE(pm->isConnecting.get());
  EXPECT_FALSE(pm->isProtected.get());

  p.loop.advance(1s);  // the tunnel comes up; the projection of the observed connection follows
  EXPECT_TRUE(pm->isProtected.get());
  EXPECT_FALSE(pm->isConnecting.get());
  EXPECT_EQ(pm->tunnelManager->connection(), tunnels->connectionOf(tunnels->configurationIds().at(0)));
  EXPECT_EQ(linesSince(0), std::vector<std::string>{"info RootCA: relayed warning-CA trust=true to the extension"});
}

TEST_F(EnableProtectionTest, TheChoiceOfTheConfigurationToKeep) {
  struct Seed {
    int status;
    bool enabled = true;
    bool ours = true;  // a tunnel-provider configuration, else another protocol
  };
  struct Case {
    const char* name;
    std::vector<Seed> seeds;
    size_t kept;
  };
  // Order of choice: the first connected one, else the first connecting or reasserting one, else
  // the first enabled one, else the first. Other configurations of ours are removed; those of
  // another protocol are left and never chosen.
  const Case cases[] = {
      {"connected before an earlier connecting one", {{TunnelStatus::connecting}, {TunnelStatus::connected}}, 1},
      {"the first connecting or reasserting",
       {{TunnelStatus::disconnected}, {TunnelStatus::reasserting}, {TunnelStatus::connecting}},
       1},
      {"the first enabled",
       {{TunnelStatus::disconnected, false}, {TunnelStatus::disconnected}, {TunnelStatus::invalid}},
       1},
      {"else the first", {{TunnelStatus::disconnected, false}, {TunnelStatus::invalid, false}}, 0},
      {"another protocol is neither chosen nor removed",
       {{TunnelStatus::connected, true, false}, {TunnelStatus::disconnected, false}, {TunnelStatus::disconnected, false}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshSystem();
    p.suite().set("v2.protectionIntent", false);
    std::vector<ConfigId> ids;
    std::vector<ConfigId> remaining;
    for (size_t i = 0; i < c.seeds.size(); ++i) {
      platform::TunnelConfiguration config = ourConfiguration();
      config.isEnabled = c.seeds[i].enabled;
      if (!c.seeds[i].ours) config.protocolConfiguration->kind = platform::TunnelProtocol::Kind::other;
      ids.push_back(tunnels->seedConfiguration(config, c.seeds[i].status));
      // The expected survivors: the kept index plus every configuration of another protocol, in
      // seeding order.
      if (i == c.kept || !c.seeds[i].ours) remaining.push_back(ids.back());
    }
    makeManager();
    // makeManager alone performs the choice and the pruning.
    ASSERT_NE(pm->tunnelManager, nullptr);
    EXPECT_EQ(pm->tunnelManager->connection(), tunnels->connectionOf(ids[c.kept]));
    EXPECT_EQ(tunnels->configurationIds(), remaining);
  }
}

TEST_F(EnableProtectionTest, AConfigurationFoundByTheThirdLoadIsChosenAfterTwoWaits) {
  makeManager();
  // By 500 ms two loads have found nothing; the configuration is seeded only now.
  p.loop.advance(500ms);  // the second load has found nothing
  const ConfigId id = tunnels->seedConfiguration(ourConfiguration(), TunnelStatus::disconnected);
  // The third load comes at 800 ms, so at 799 ms nothing is chosen yet.
  p.loop.advance(299ms);
  EXPECT_EQ(pm->tunnelManager, nullptr);
  p.loop.advance(1ms);
  ASSERT_NE(pm->tunnelManager, nullptr);
  EXPECT_EQ(pm->tunnelManager->connection(), tunnels->connectionOf(id));
}

TEST_F(EnableProtectionTest, SwitchedOffWhileTheActivationRunsNothingIsCreatedOrStarted) {
  // The activation takes 5 s, so the disable at 1 s lands while it is still running.
  activationFinishes(5s);
  makeManager();
  p.loop.advance(800ms);
  const size_t mark = logMark();
  pm->enableProtection();
  p.loop.advance(1s);
  pm->disableProtection();
  p.loop.advance(10s);
  // The stop line comes at the disable, and the approval line only when the activation ends at 5
  // s.
  EXPECT_EQ(linesSince(mark), (std::vector<std::string>{
                                  "info Protection: stopProtection: on-demand disarmed, tunnel stopped",
                                  "info Protection: extension approved, but protection was disabled meanwhile",
                              }));
  EXPECT_FALSE(pm->isConnecting.get());
  EXPECT_EQ(pm->extensionState.get(), ExtensionState::disabled);
  EXPECT_TRUE(tunnels->configurationIds().empty());
  EXPECT_TRUE(tunnels->starts().empty());
  EXPECT_EQ(p.suite().boolean("v2.protectionIntent"), false);
}

TEST_F(EnableProtectionTest, ApprovalNeededShowsTheTextsAndTheAlertThenTheErrorState) {
  // The extension service answers that approval is needed, after 1 s.
  extensionService->scriptActivation({Callback::needsApproval(1s)});
  makeManager();
  p.loop.advance(800ms);
  ui::Alert want;
  want.style = ui::AlertStyle::informational;
  want.messageText = "Allow the Norvale network extension";
  want.informativeText =
      "Norvale needs your permission to filter DNS and protect you.\n\n"
      "1. Click \u201cOpen System Settings\u201d below\n"
      "2. Under Login Items & Extensions (or Privacy & Security), click Allow for Norvale\n"
      "3. Return here and click Enable Protection again";
  want.buttons = {"Open System Settings", "Later"};
  want.activatesApplication = true;

  // Both buttons end in the error state; only the first tries to open a URL.
  for (const char* button : {"Open System Settings", "Later"}) {
    SCOPED_TRACE(button);
    // Cleared so that each button's pass checks only its own open attempts.
    opener->tried.clear();
    pm->enableProtection();
    p.loop.advance(1s);
    ASSERT_EQ(alerts->waiting(), 1u);
    EXPECT_EQ(alerts->oldestWaiting(), want);
    EXPECT_FALSE(pm->isConnecting.get());
    EXPECT_EQ(pm->extensionState.get(), ExtensionState::initializing) << "still, while the alert shows";
    EXPECT_EQ(pm->statusMessage.get(), "Approve Norvale in System Settings \u2192 Login Items & Extensions");
    EXPECT_EQ(pm->errorMessage.get(),
              "The Norvale system extension needs approval. Open System Settings \u2192 Login Items & Extensions, "
              "click Allow, then enable protection again.");
    const int posts = stateChangedPosts();
    ASSERT_TRUE(alerts->press(button));
    p.loop.run_until_idle();
    EXPECT_EQ(pm->extensionState.get(), ExtensionState::error);
    EXPECT_EQ(stateChangedPosts(), posts + 1);
    // The opener accepts nothing, yet pressing Open System Settings still ends in error.
    EXPECT_EQ(opener->tried.empty(), std::string(button) == "Later");
    EXPECT_TRUE(tunnels->configurationIds().empty());
  }
}

TEST_F(EnableProtectionTest, TheWaysTheRoadEndsInTheErrorState) {
  const PlatformError failure{"TunnelErrorDomain", 5, "The operation could not be completed."};
  const std::string text = failure.localizedDescription;
  struct Case {
    const char* name;
    bool stored;  // a configuration exists before
    std::function<void()> arrange;
    bool enable;             // else loadAndStartTunnel without options
    platform::Nanos settle;  // until the road has ended (a stored tunnel's drop re-engages after 2 s)
    std::optional<std::string> error;
    std::string status;
    bool started;
  };
  const std::string idle = "Tap to enable DNS protection";
  const std::string notActivated = "Could not activate the network extension";
  // Failing to load a stored configuration shows the idle text, while a refused start or a failed
  // save shows "Failed: " with the error. With nothing to load there is no error message at all. A
  // failed arming save does not stop the start.
  const Case cases[] = {
      {"activation failed", false,
       [&] {
         extensionService->scriptActivation({Callback::fail({"SystemExtensionErrorDomain", 2, "Missing entitlement."})});
       },
       true, 0s, "Missing entitlement.", notActivated, false},
      {"activation timed out", false, [&] { extensionService->scriptActivation({}); }, true, 60s,
       std::string(SystemExtensionManager::activationTimeoutText), notActivated, false},
      {"saving the new configuration", false, [&] { tunnels->failNext(Operation::save, failure); }, true, 800ms, text,
       "Failed: " + text, false},
      {"no configuration to load", false, [] {}, false, 0s, std::nullopt, "Failed to create tunnel", false},
      {"loading the configuration", true, [&] { tunnels->failNext(Operation::load, failure); }, true, 0s, text, idle,
       false},
      {"the start refused", true, [&] { tunnels->failNext(Operation::start, failure); }, true, 0s, text,
       "Failed: " + text, false},
      {"saving the armed rule failed: the start goes on", true, [&] { tunnels->failNext(Operation::save, failure); },
       true, 0s, std::nullopt, "Connecting...", true},
  };
  // What the status item would show at the last announcement.
  std::optional<ExtensionState> stateAtLastPost;
  // Records the extension state at each announcement, so the last one seen can be compared with
  // the final state.
  platform::Subscription watch = p.bus.add_observer(
      "com.norvale.Norvale.stateChanged", nullptr, nullptr,
      [&](const platform::Notification&) {
        // pm is null between cases, after freshSystem resets it.
        if (pm) stateAtLastPost = pm->extensionState.get();
      });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshSystem();
    activationFinishes();
    if (c.stored) tunnels->seedConfiguration(ourConfiguration(), TunnelStatus::disconnected);
    makeManager();
    // Creation settles before the failures are queued, so its own loads cannot consume them.
    p.loop.advance(800ms);
    c.arrange();
    if (c.enable) {
      pm->enableProtection();
    } else {
      pm->loadAndStartTunnel(std::nullopt);
    }
    p.loop.advance(c.settle);
    EXPECT_EQ(pm->errorMessage.get(), c.error);
    EXPECT_EQ(pm->statusMessage.get(), c.status);
    EXPECT_EQ(tunnels->starts().size(), c.started ? 1u : 0u);
    // isProtected is written only when a start happens; otherwise it stays absent after
    // freshSystem.
    EXPECT_EQ(p.suite().boolean("isProtected"), c.started ? std::optional<bool>(true) : std::nullopt);
    EXPECT_EQ(p.suite().boolean("v2.protectionIntent"), true) << "the intent stays on";
    if (!c.started) {
      EXPECT_FALSE(pm->isConnecting.get());
      EXPECT_EQ(pm->extensionState.get(), ExtensionState::error);
      EXPECT_EQ(stateAtLastPost, ExtensionState::error) << "the failure is announced";
    }
  }
}

// Explicit VPN options keep their wgConfig, but warningCaTrusted is replaced by the local trust,
// false by default here, and no rule is armed.
TEST_F(EnableProtectionTest, TheVpnsStartOptionsGetTheTrustAndLeaveTheRuleAlone) {
  const TunnelOptions vpn{{"wgConfig", std::string("[Interface]\nPrivateKey = x\n")}, {"warningCaTrusted", true}};
  for (const bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "stored configuration" : "new configuration");
    freshSystem();
    if (stored) tunnels->seedConfiguration(ourConfiguration(), TunnelStatus::disconnected);
    p.suite().set("v2.protectionIntent", false);
    makeManager();
    p.loop.advance(800ms);
    const size_t mark = tunnels->calls().size();
    if (stored) {
      pm->loadAndStartTunnel(vpn);
    } else {
      pm->createTunnelManager(vpn);
    }
    p.loop.run_until_idle();
    // A stored configuration needs only a load; a new one is saved and loaded, with no arming save
    // after it.
    EXPECT_EQ(operationsSince(mark), (stored ? std::vector<Operation>{Operation::load}
                                             : std::vector<Operation>{Operation::save, Operation::load}));
    ASSERT_EQ(tunnels->starts().size(), 1u);
    // The recorder keeps the WireGuard text only as its digest.
    EXPECT_EQ(tunnels->starts()[0].options,
              (TunnelOptions{{"wgConfig", platform::ScriptedTunnelSystem::redactedSecret("[Interface]\nPrivateKey = x\n")},
                             {"warningCaTrusted", false}}));
    // Either way exactly one configuration exists, so index 0 is the one that was started.
    const auto config = tunnels->storedConfiguration(tunnels->configurationIds().at(0));
    EXPECT_FALSE(config->isOnDemandEnabled);
    EXPECT_TRUE(config->onDemandRules.empty());
  }
}

}  // namespace
}  // namespace norvale::app::protection
