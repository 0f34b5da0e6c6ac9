// Disabling (the disarm within its time limit and the stop), re-engaging, launch, resume, the
// toggle, the removal of every configuration, and the whole story on virtual time.
#include <gtest/gtest.h>

#include "protection_fixture.h"

namespace norvale::app::protection {
namespace {

using namespace std::chrono_literals;
using menubar::ExtensionState;
using platform::PlatformError;
namespace TunnelStatus = platform::TunnelStatus;
using Operation = platform::ScriptedTunnelSystem::Operation;

// Adds nothing to ProtectionFixture, so every test starts with a fresh TestPlatform, scripted
// tunnel system, extension service and recorders, and no manager until makeManager or create is
// called.
class ProtectionControlTest : public testing::ProtectionFixture {};

// Counts UTF-8 code points by counting every byte that is not a continuation byte. For the arrow
// U+2192, encoded as E2 86 92, only E2 counts, so it adds 1 to the result and 3 to the byte size.
size_t codePoints(std::string_view text) {
  size_t n = 0;
  // Masking with 0xC0 keeps the top two bits. A result of 0x80 marks a 10xxxxxx continuation byte,
  // so the comparison adds 1 only for ASCII and lead bytes.
  for (const char ch : text) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

// The error the manager is expected to show when disarming gives up. Its one arrow takes three
// bytes, so its byte size is two more than its code points: 151 against 149.
const std::string kNotDisarmed =
    "macOS wouldn't release the automatic-connect rule. If protection turns itself back on, remove the Norvale VPN "
    "configuration in System Settings \u2192 VPN.";

TEST_F(ProtectionControlTest, DisablingShowsOffAtOnceThenDisarmsAndAlwaysStops) {
  // Both errors share domain and code and differ only in localized description, which is what the
  // expected warning lines quote.
  const PlatformError loadFailed{"TunnelErrorDomain", 5, "Load failed."};
  const PlatformError saveFailed{"TunnelErrorDomain", 5, "Save failed."};
  struct Case {
    const char* name;
    bool stored;
    std::vector<std::pair<Operation, PlatformError>> failures;
    std::vector<std::string> lines;
    size_t stops;
    bool disarmed;
  };
  // The two closing log lines of stopProtection: the success one and the one written when it gives
  // up on disarming.
  const std::string done = "info Protection: stopProtection: on-demand disarmed, tunnel stopped";
  const std::string notDone = "error Protection: stopProtection: on-demand could NOT be disarmed; the OS may reconnect";
  // Traces: with nothing stored, the success line is still written and nothing is stopped. One
  // failed load gives one attempt-1 warning and then success, so a second attempt is made. Two
  // failed saves give two warnings and the give-up line, yet the tunnel is still stopped once.
  const Case cases[] = {
      {"no configuration", false, {}, {done}, 0, true},
      {"disarmed at once", true, {}, {done}, 1, true},
      {"the first load fails",
       true,
       {{Operation::load, loadFailed}},
       {"warning Protection: disarming on-demand failed (attempt 1): Load failed.", done},
       1,
       true},
      {"both saves fail",
       true,
       {{Operation::save, saveFailed}, {Operation::save, saveFailed}},
       {"warning Protection: disarming on-demand failed (attempt 1): Save failed.",
        "warning Protection: disarming on-demand failed (attempt 2): Save failed.", notDone},
       1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's manager before the tunnel system it uses is replaced.
    pm.reset();
    tunnels = platform::ScriptedTunnelSystem::create(p.bus);
    std::optional<ConfigId> id;
    // Seeded armed and connected, so there is both an on-demand rule to disarm and a running
    // tunnel to stop.
    if (c.stored) id = tunnels->seedConfiguration(ourConfiguration(true), TunnelStatus::connected);
    p.suite().set("v2.protectionIntent", true);
    makeManager();
    // Failures are queued after makeManager so that the creation's own configuration load cannot
    // consume them.
    for (const auto& [op, error] : c.failures) tunnels->failNext(op, error);
    // Both baselines are taken after creation, so only the disable's lines and posts are compared.
    const size_t mark = logMark();
    const int posts = stateChangedPosts();

    // The checks before any loop run show that the intent, the off state and exactly one
    // stateChanged post are applied synchronously. The disarm and the stop happen only once the
    // loop runs.
    pm->disableProtection();
    EXPECT_EQ(p.suite().boolean("v2.protectionIntent"), false);
    EXPECT_EQ(p.suite().boolean("isProtected"), false);
    EXPECT_FALSE(pm->isProtected.get());
    EXPECT_FALSE(pm->isConnecting.get());
    EXPECT_EQ(pm->statusMessage.get(), "Tap to enable DNS protection");
    EXPECT_EQ(pm->extensionState.get(), ExtensionState::disabled);
    EXPECT_EQ(stateChangedPosts(), posts + 1);

    // Baseline for the extra post that announces a disarm failure found after the stop.
    const int postsBeforeStop = stateChangedPosts();
    p.loop.run_until_idle();
    EXPECT_EQ(linesSince(mark), c.lines);
    EXPECT_EQ(tunnels->stopCount(), c.stops);
    if (id) {
      // After a successful disarm the stored rule is off; after giving up it is still armed.
      EXPECT_EQ(tunnels->storedConfiguration(*id)->onDemandArmed(), !c.disarmed);
    }
    if (c.disarmed) {
      EXPECT_EQ(pm->errorMessage.get(), std::nullopt);
    } else {
      EXPECT_EQ(pm->errorMessage.get(), kNotDisarmed);
      EXPECT_EQ(codePoints(*pm->errorMessage.get()), 149u);
      EXPECT_EQ(pm->errorMessage.get()->size(), 151u);
      // The give-up error is set after the first post, so a further post is needed for the status
      // item to show it.
      EXPECT_GT(stateChangedPosts(), postsBeforeStop) << "the late error is announced";
    }
  }
}

// The disarm save never calls back, so only the time limit can end the wait. The trace shows that
// limit is exactly 10 s after the disable.
TEST_F(ProtectionControlTest, ADisarmThatNeverCompletesStillStopsTheTunnelAtTheLimit) {
  const ConfigId id = tunnels->seedConfiguration(ourConfiguration(true), TunnelStatus::connected);
  makeManager();
  tunnels->setNeverCompletes(Operation::save, true);
  const size_t mark = logMark();
  pm->disableProtection();
  // One millisecond short of 10 s: no stop and no log line yet.
  p.loop.advance(9999ms);
  EXPECT_EQ(tunnels->stopCount(), 0u);
  EXPECT_TRUE(linesSince(mark).empty());
  // At 10 s the tunnel is stopped and the give-up line and error appear together.
  p.loop.advance(1ms);
  EXPECT_EQ(tunnels->stopCount(), 1u);
  EXPECT_EQ(linesSince(mark), std::vector<std::string>{"error Protection: stopProtection: on-demand could NOT be "
                                                       "disarmed; the OS may reconnect"});
  EXPECT_EQ(pm->errorMessage.get(), kNotDisarmed);
  // Gives the scripted tunnel time to report disconnected after the stop.
  p.loop.advance(200ms);
  EXPECT_EQ(tunnels->connectionOf(id)->status(), TunnelStatus::disconnected);
}

// Three drops within 1 s schedule one re-engage, 2 s after the first drop. The later drops raise
// the back-off but do not add requests.
TEST_F(ProtectionControlTest, DropsWhileAReengageIsScheduledEnableOnceAfterTwoSeconds) {
  // Activation completes at once, so the re-engage's enable goes straight on to a start.
  activationFinishes();
  const ConfigId id = connectedManager();
  setStatus(id, TunnelStatus::disconnected);
  for (int i = 0; i < 2; ++i) {  // two more drops within 1.5 s
    p.loop.advance(500ms);
    // Connecting followed by disconnected counts as another drop.
    setStatus(id, TunnelStatus::connecting);
    setStatus(id, TunnelStatus::disconnected);
  }
  // After the three drops the back-off reads 6 s. It is reset to 2 s only once the tunnel is seen
  // connected.
  EXPECT_EQ(pm->reinvokeBackoffSeconds, 6.0) << "the next delay";
  // The last drop was at 1 s, so this lands at 1.999 s after the first drop.
  p.loop.advance(999ms);
  EXPECT_EQ(activationRequests(), 0u);
  p.loop.advance(1ms);  // 2 s after the first drop
  EXPECT_EQ(activationRequests(), 1u);
  EXPECT_EQ(tunnels->starts().size(), 1u);
  p.loop.advance(1s);
  EXPECT_TRUE(pm->isProtected.get());
  EXPECT_EQ(pm->reinvokeBackoffSeconds, 2.0) << "seen connected again";
  // The refresh of the enable itself asks for a re-engage, but with the tunnel up it must not
  // activate again.
  p.loop.advance(10s);
  EXPECT_EQ(activationRequests(), 1u) << "the re-engage asked for by the enable's own refresh does nothing";
}

// A tunnel that ends before it is up (a host that exits at once): the error state with its retry
// from then on, not "connecting", also while the re-engage tries it again with back-off; a
// person's retry shows connecting; a tunnel up at last clears it.
TEST_F(ProtectionControlTest, ATunnelThatKeepsFailingToComeUpIsShownAsFailingWhileReengagingRetriesIt) {
  activationFinishes();
  tunnels->setOnDemandDelay(1h);  // nothing reconnects it on demand here (as on Linux)
  // Every start goes to connecting at once and disconnected 500 ms later, so the tunnel never
  // comes up.
  tunnels->setStartScript({{0s, TunnelStatus::connecting}, {500ms, TunnelStatus::disconnected}});
  const ConfigId id = tunnels->seedConfiguration(ourConfiguration(), TunnelStatus::disconnected);
  makeManager();
  const size_t mark = logMark();
  pm->enableProtection();
  // At 100 ms the first start is still in its connecting phase.
  p.loop.advance(100ms);
  ASSERT_EQ(tunnels->starts().size(), 1u);
  EXPECT_TRUE(pm->isConnecting.get()) << "a start under way";
  // The error state: neither connecting nor protected, the tunnel-failed message, and the
  // extension state error.
  const auto showsTheError = [&] {
    EXPECT_FALSE(pm->isConnecting.get());
    EXPECT_FALSE(pm->isProtected.get());
    EXPECT_EQ(pm->errorMessage.get(), std::string(ProtectionManager::tunnelFailedMessage));
    EXPECT_EQ(pm->extensionState.get(), ExtensionState::error);
  };
  // At 600 ms the scripted drop has happened.
  p.loop.advance(500ms);
  showsTheError();
  // The re-engages at 2 s and 6 s start it again without showing connecting.
  const std::pair<platform::Nanos, size_t> retries[] = {{2s, 2u}, {6s, 3u}};
  for (const auto& [wait, starts] : retries) {
    p.loop.advance(wait);
    EXPECT_EQ(tunnels->starts().size(), starts);
    showsTheError();
    p.loop.advance(500ms);
    showsTheError();
  }
  // Three failed starts still write the warning only once.
  EXPECT_EQ(linesSince(mark), std::vector<std::string>{"warning Protection: Tunnel stopped before it came up "
                                                       "\u2014 retrying with back-off"});
  // A person's retry is a start under way; the tunnel up at last clears the error.
  tunnels->setStartScript({{0s, TunnelStatus::connecting}, {1s, TunnelStatus::connected}});
  pm->enableProtection();
  p.loop.advance(100ms);
  EXPECT_TRUE(pm->isConnecting.get());
  // A retry by the user clears the earlier error as soon as its start is under way.
  EXPECT_EQ(pm->errorMessage.get(), std::nullopt);
  p.loop.advance(2s);
  EXPECT_TRUE(pm->isProtected.get());
  EXPECT_EQ(tunnels->connectionOf(id)->status(), TunnelStatus::connected);
  EXPECT_EQ(pm->errorMessage.get(), std::nullopt);
}

TEST_F(ProtectionControlTest, AtLaunchATunnelTheSystemKeptUpIsTakenOverElseProtectionStarts) {
  struct Case {
    const char* name;
    std::optional<int> stored;  // the status of a stored configuration
    std::optional<bool> intent;
    bool enables;
  };
  // A stored tunnel that is connected or connecting on demand is taken over with no activation and
  // no start. A stopped one is started if the intent is on. An absent intent counts as on through
  // its registered default. An intent that is false starts nothing.
  const Case cases[] = {
      {"kept connected by the system", TunnelStatus::connected, true, false},
      {"reconnecting on demand", TunnelStatus::connecting, true, false},
      {"stored, stopped", TunnelStatus::disconnected, true, true},
      {"nothing stored at all: the registered default intent", std::nullopt, std::nullopt, true},
      {"the user switched protection off", TunnelStatus::disconnected, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pm.reset();
    tunnels = platform::ScriptedTunnelSystem::create(p.bus);
    extensionService = platform::ScriptedSystemExtensionService::create();
    extensions = SystemExtensionManager::create(extensionService, opener, p.log);
    activationFinishes();
    // Removed first, so the case with no intent really reads the registered default.
    p.suite().remove("v2.protectionIntent");
    if (c.intent) p.suite().set("v2.protectionIntent", *c.intent);
    if (c.stored) tunnels->seedConfiguration(ourConfiguration(), *c.stored);
    // Created directly rather than through makeManager, so the launch call runs before the
    // creation's loads have settled.
    pm = ProtectionManager::create(dependencies());
    pm->startIfIntendedAtLaunch();
    p.loop.advance(1600ms);  // a creation and a launch refresh, and an enable's refresh, of up to 0.8 s each
    EXPECT_EQ(activationRequests(), c.enables ? 1u : 0u);
    EXPECT_EQ(tunnels->starts().size(), c.enables ? 1u : 0u);
    p.loop.advance(1s);
    // A tunnel that is only reconnecting on demand is not expected to be shown as protected here.
    EXPECT_EQ(pm->isProtected.get(), c.enables || c.stored == TunnelStatus::connected);
  }
}

TEST_F(ProtectionControlTest, ResumeAndToggleFollowTheIntent) {
  activationFinishes();
  makeManager();
  // Lets the creation's refresh finish before the intent is changed.
  p.loop.advance(800ms);

  p.suite().set("v2.protectionIntent", false);
  size_t mark = logMark();
  // With the intent off, resume only logs, quoting the reason it was given.
  pm->resumeIfIntended("VPN connect cancelled");
  p.loop.run_until_idle();
  EXPECT_EQ(linesSince(mark), std::vector<std::string>{
                                  "info Protection: not resuming DNS protection (VPN connect cancelled): user has it "
                                  "disabled"});
  EXPECT_EQ(activationRequests(), 0u);
  EXPECT_FALSE(pm->isConnecting.get());

  pm->toggleProtection();  // off → on
  EXPECT_EQ(p.suite().boolean("v2.protectionIntent"), true);
  // The toggle shows connecting synchronously, before the loop runs.
  EXPECT_TRUE(pm->isConnecting.get());
  p.loop.advance(2s);
  EXPECT_TRUE(pm->isProtected.get());
  EXPECT_EQ(activationRequests(), 1u);

  pm->toggleProtection();  // on → off
  EXPECT_EQ(p.suite().boolean("v2.protectionIntent"), false);
  // Off is shown at once; the stop itself is counted only after the loop runs.
  EXPECT_FALSE(pm->isProtected.get());
  EXPECT_EQ(pm->extensionState.get(), ExtensionState::disabled);
  p.loop.advance(1s);
  EXPECT_EQ(tunnels->stopCount(), 1u);

  p.suite().set("v2.protectionIntent", true);
  // With the intent on, resume starts an enable at once: connecting and initializing before any
  // loop run.
  pm->resumeIfIntended("VPN disconnected");
  EXPECT_TRUE(pm->isConnecting.get());
  EXPECT_EQ(pm->extensionState.get(), ExtensionState::initializing);
  p.loop.run_until_idle();
  EXPECT_EQ(activationRequests(), 2u);
}

// Removal asks for every configuration in one pass after one loadAll, without waiting for any
// completion, then resets the state.
TEST_F(ProtectionControlTest, RemovalAskedOfEveryConfigurationAtOnceThenTheStateIsReset) {
  // The same configuration with another protocol kind, which removal must still include.
  platform::TunnelConfiguration other = ourConfiguration();
  other.protocolConfiguration->kind = platform::TunnelProtocol::Kind::other;
  const ConfigId ours = tunnels->seedConfiguration(ourConfiguration(true), TunnelStatus::connected);
  const ConfigId foreign = tunnels->seedConfiguration(other, TunnelStatus::disconnected);
  makeManager();
  // Removals never complete, so seeing both remove calls proves the second does not wait for the
  // first.
  tunnels->setNeverCompletes(Operation::remove, true);
  const size_t mark = tunnels->calls().size();
  std::shared_ptr<bool> done = startTask(pm->removeAllConfigurations());
  p.loop.run_until_idle();
  // The task is still waiting for its removals.
  EXPECT_FALSE(*done);
  const auto calls = tunnels->calls();
  ASSERT_EQ(operationsSince(mark), (std::vector<Operation>{Operation::loadAll, Operation::remove, Operation::remove}));
  EXPECT_EQ(calls[mark + 1].id, ours);
  EXPECT_EQ(calls[mark + 2].id, foreign) << "whatever its protocol";
  // The running tunnel is stopped once during removal.
  EXPECT_EQ(tunnels->stopCount(), 1u);

  // Completions that come, one of them a failure: ignored, and the state is reset.
  pm.reset();
  tunnels = platform::ScriptedTunnelSystem::create(p.bus);
  tunnels->seedConfiguration(ourConfiguration(true), TunnelStatus::connected);
  tunnels->seedConfiguration(other, TunnelStatus::disconnected);
  makeManager();
  // One removal fails; the configuration it targeted is expected to remain.
  tunnels->failNext(Operation::remove, {"TunnelErrorDomain", 5, "Remove failed."});
  const size_t logs = logMark();
  const int posts = stateChangedPosts();
  done = startTask(pm->removeAllConfigurations());
  p.loop.run_until_idle();
  EXPECT_TRUE(*done);
  // Once all completions are in, the tunnel manager is gone and the off state is shown. The
  // failure writes no log line.
  EXPECT_EQ(pm->tunnelManager, nullptr);
  EXPECT_FALSE(pm->isProtected.get());
  EXPECT_EQ(pm->extensionState.get(), ExtensionState::disabled);
  EXPECT_EQ(p.suite().boolean("v2.protectionIntent"), true) << "the intent is left as it is";
  EXPECT_EQ(tunnels->configurationIds().size(), 1u) << "the failed removal stays";
  EXPECT_TRUE(linesSince(logs).empty());
  EXPECT_GT(stateChangedPosts(), posts);
}

// The whole story on virtual time: the user switches protection on, the tunnel drops and comes
// back through the re-engage, and the user switches it off for good.
TEST_F(ProtectionControlTest, EnableProtectedDropReengageDisable) {
  activationFinishes();
  tunnels->setOnDemandDelay(10s);  // a system slow to reconnect on demand: the re-engage comes first
  // The extension reports initializing at first and protectedDoH 1 s after connecting.
  tunnels->setConnectedStateScript({{0s, "initializing"}, {1s, "protectedDoH"}});
  // The scripted system gets the same in-process notifier that the manager receives as
  // crossProcess.
  tunnels->setCrossProcessNotifier(&crossProcess);
  // The intent is off, so creation starts nothing and, with nothing stored, has no tunnel manager.
  p.suite().set("v2.protectionIntent", false);
  makeManager();
  p.loop.advance(800ms);
  EXPECT_EQ(pm->tunnelManager, nullptr);

  pm->toggleProtection();
  // The toggle's activation and a refresh that finds nothing lead to one new configuration being
  // created and armed.
  p.loop.advance(800ms);  // activation and the refresh that finds nothing
  ASSERT_EQ(tunnels->configurationIds().size(), 1u);
  const ConfigId id = tunnels->configurationIds()[0];
  EXPECT_TRUE(tunnels->storedConfiguration(id)->onDemandArmed());
  p.loop.advance(1s);
  EXPECT_TRUE(pm->isProtected.get());
  p.loop.advance(1s);
  EXPECT_EQ(pm->extensionState.get(), ExtensionState::protectedDoH);

  // An unexpected drop, which must be shown as off at once.
  tunnels->runStatusScript(id, {{0s, TunnelStatus::disconnected}});
  p.loop.run_until_idle();
  EXPECT_FALSE(pm->isProtected.get());
  EXPECT_EQ(pm->extensionState.get(), ExtensionState::disabled);
  p.loop.advance(2s);  // the re-engage
  // The second activation request, the first having come from the toggle.
  EXPECT_EQ(activationRequests(), 2u);
  EXPECT_TRUE(pm->isConnecting.get());
  p.loop.advance(1s);
  EXPECT_TRUE(pm->isProtected.get());
  p.loop.advance(1s);
  EXPECT_EQ(pm->extensionState.get(), ExtensionState::protectedDoH);
  // Past the 10 s on-demand delay and the enable's own re-engage: neither adds a start.
  p.loop.advance(20s);  // the on-demand check and the enable's own re-engage find the tunnel up
  EXPECT_EQ(tunnels->starts().size(), 2u);
  EXPECT_EQ(activationRequests(), 2u);

  pm->toggleProtection();
  // A minute is far beyond the on-demand delay and any back-off, so a reconnect would have shown.
  p.loop.advance(60s);
  EXPECT_FALSE(tunnels->storedConfiguration(id)->onDemandArmed());
  EXPECT_EQ(tunnels->connectionOf(id)->status(), TunnelStatus::disconnected);
  EXPECT_EQ(tunnels->starts().size(), 2u) << "neither the system nor a re-engage brings it back";
  EXPECT_FALSE(pm->isProtected.get());
  EXPECT_EQ(pm->extensionState.get(), ExtensionState::disabled);
  EXPECT_EQ(pm->errorMessage.get(), std::nullopt);
  // The whole log from the start: the trust relay only once, the extension state change once per
  // connect, one drop warning, and one successful stop.
  EXPECT_EQ(linesSince(0),
            (std::vector<std::string>{
                "info RootCA: relayed warning-CA trust=false to the extension",
                "info Protection: extensionState initializing -> protectedDoH",
                "warning Protection: Tunnel disconnected unexpectedly \u2014 re-engaging",
                "info Protection: extensionState initializing -> protectedDoH",
                "info Protection: stopProtection: on-demand disarmed, tunnel stopped",
            }));
}

}  // namespace
}  // namespace norvale::app::protection
