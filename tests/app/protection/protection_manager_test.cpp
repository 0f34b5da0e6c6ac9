/*
 * Tests ProtectionManager through ProtectionFixture. Each test seeds tunnel configurations into a
 * scripted tunnel system and builds the manager with makeManager or connectedManager. It then
 * drives the connection status with setStatus and the fake loop's clock. Checks cover the
 * projected fields (isProtected, isConnecting, statusMessage, extensionState), the count of
 * state-changed posts, the messages the extension received, and the log lines written after a
 * logMark. Tests that replace the tunnel system per case reset pm between cases, so a manager
 * never outlives the system it observes.
 */
#include "protection/protection_manager.h"

#include <gtest/gtest.h>

#include "protection_fixture.h"

namespace norvale::app::protection {
namespace {

using namespace std::chrono_literals;
using menubar::ExtensionState;
namespace TunnelStatus = platform::TunnelStatus;
using Operation = platform::ScriptedTunnelSystem::Operation;

class ProtectionManagerTest : public testing::ProtectionFixture {};

// With no configuration seeded, creation writes the suite defaults, keeps tunnelManager null and
// projects the off state.
TEST_F(ProtectionManagerTest, CreationRegistersDefaultsAndProjectsNoConfigurationAsOff) {
  makeManager();
  EXPECT_EQ(p.suite().boolean("v2.protectionIntent"), true);
  EXPECT_EQ(p.suite().boolean("vpnEnabled"), false);
  EXPECT_EQ(p.suite().string("vpnRegion"), "us-east-1");
  EXPECT_EQ(pm->tunnelManager, nullptr);
  EXPECT_FALSE(pm->isProtected.get());
  EXPECT_EQ(pm->extensionState.get(), ExtensionState::disabled);
  EXPECT_EQ(pm->statusMessage.get(), "Tap to enable DNS protection");
  EXPECT_EQ(pm->providerBundleID, "com.norvale.Norvale.network-extension");
  // The first post comes from the projection made during creation, before any load has finished.
  EXPECT_EQ(stateChangedPosts(), 1) << "the first projection";
  // The loads run 400 ms apart (at 0, 400 and 800 ms, as the refresh test below shows), so 800 ms
  // lets the third one finish and the projection run once more.
  p.loop.advance(800ms);  // three loads that find nothing, then the projection again
  EXPECT_EQ(stateChangedPosts(), 2);
  // With no configuration there is no connection to send getExtensionState over, and none of these
  // steps logs anything.
  EXPECT_TRUE(tunnels->receivedMessages().empty());
  EXPECT_TRUE(linesSince(0).empty());

  // Without a configuration the projection still resets what an earlier state left.
  pm->isProtected = true;
  pm->extensionState = ExtensionState::protectedDoH;
  pm->statusMessage = std::string("Protected");
  const int before = stateChangedPosts();
  // updateStatus recomputes every field from the absent configuration, so the values set by hand
  // are overwritten rather than kept, and one more post follows.
  pm->updateStatus();
  EXPECT_FALSE(pm->isProtected.get());
  EXPECT_EQ(pm->extensionState.get(), ExtensionState::disabled);
  EXPECT_EQ(pm->statusMessage.get(), "Tap to enable DNS protection");
  EXPECT_EQ(stateChangedPosts(), before + 1);
}

// Each case builds its own memory store, so values written by one case cannot reach the next.
TEST_F(ProtectionManagerTest, TheIntentOfTheFirstGenerationIsMigratedOnce) {
  struct Case {
    const char* name;
    std::optional<platform::PrefValue> v1;  // in the standard preferences
    std::optional<bool> suiteHas;           // already in the suite
    bool suiteUnavailable;
    bool wantIntent;
    bool wantLine;
  };
  // A Bool in the old key is copied and logged. A non-Bool or absent value leaves the default true
  // and logs nothing. A value already in the suite wins. An unavailable suite still logs the line,
  // but its writes are not checked.
  const Case cases[] = {
      {"false", false, std::nullopt, false, false, true},
      {"true", true, std::nullopt, false, true, true},
      {"not a Bool", platform::PrefValue(int64_t{0}), std::nullopt, false, true, false},
      {"absent", std::nullopt, std::nullopt, false, true, false},
      {"already migrated", false, true, false, true, false},
      {"suite unavailable", false, std::nullopt, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::MemoryPreferencesStore store;
    platform::Preferences suite = store.open("K7Q2XV9LMP.com.norvale.Norvale");
    // A marker key: the expectation below requires it gone exactly when a migration took effect.
    suite.set("routerDns", "192.168.1.1");
    if (c.suiteHas) suite.set("v2.protectionIntent", *c.suiteHas);
    if (c.v1) store.open("com.norvale.Norvale").set("com.norvale.Norvale.protectionIntent", *c.v1);
    // The suite is made unavailable only around creation and is restored afterwards, so the test
    // can read it back.
    store.set_unavailable("K7Q2XV9LMP.com.norvale.Norvale", c.suiteUnavailable);
    const size_t mark = logMark();
    auto deps = dependencies();
    deps.preferences = &store;
    auto manager = ProtectionManager::create(deps);
    // Creation finishes its work on the loop, so the loop is drained before anything is read.
    p.loop.run_until_idle();
    store.set_unavailable("K7Q2XV9LMP.com.norvale.Norvale", false);
    // When the suite was unavailable during creation, its intent is not checked.
    if (!c.suiteUnavailable) {
      EXPECT_EQ(suite.flag("v2.protectionIntent"), c.wantIntent);
    }
    // For example, the "suite unavailable" case logs the line yet leaves routerDns in place,
    // because wantLine is true but the suite could not be written.
    const bool migrated = c.wantLine && !c.suiteUnavailable;
    EXPECT_EQ(suite.object("routerDns").has_value(), !migrated);
    // Migration copies the old value and never deletes the old key.
    EXPECT_TRUE(store.open("com.norvale.Norvale").object("com.norvale.Norvale.protectionIntent").has_value() ==
                c.v1.has_value()) << "the old key stays";
    // The logged value is the v1 Bool: for the "true" case the line ends in "true", for the
    // "false" and "suite unavailable" cases in "false".
    const std::vector<std::string> want =
        c.wantLine ? std::vector<std::string>{std::string("info Protection: migrated v1 protection intent: ") +
                                              (c.v1 == platform::PrefValue(true) ? "true" : "false")}
                   : std::vector<std::string>{};
    EXPECT_EQ(linesSince(mark), want);
  }
}

// One projection per connection status, from a state that tells changed from unchanged apart.
TEST_F(ProtectionManagerTest, TheStatusProjection) {
  struct Case {
    int status;
    bool isProtected;
    bool isConnecting;
    std::string_view statusMessage;
    ExtensionState extensionState;
    bool backoffReset;
    bool asksTheExtension;
  };
  // Each case starts from these sentinel values, so a field that still holds "before" or kept
  // afterwards is one the projection left unchanged.
  const ExtensionState kept = ExtensionState::protectedDoH;
  // Connected leaves the message and extension state alone, resets the back-off and asks the
  // extension. Disconnecting keeps the extension state but sets its own message. The unknown
  // statuses 7 and -1 clear both flags and keep the extension state.
  const Case cases[] = {
      {TunnelStatus::invalid, false, false, "Tap to enable DNS protection", ExtensionState::disabled, false, false},
      {TunnelStatus::disconnected, false, false, "Tap to enable DNS protection", ExtensionState::disabled, false, false},
      {TunnelStatus::connecting, true, true, "Connecting...", ExtensionState::initializing, false, false},
      {TunnelStatus::connected, true, false, "before", kept, true, true},
      {TunnelStatus::reasserting, true, true, "Connecting...", ExtensionState::initializing, false, false},
      {TunnelStatus::disconnecting, true, true, "Disconnecting...", kept, false, false},
      {7, false, false, "Unknown state", kept, false, false},
      {-1, false, false, "Unknown state", kept, false, false},
  };
  p.suite().set("v2.protectionIntent", false);  // no drop handling here
  tunnels->setNeverCompletes(Operation::message, true);  // the extension's reply would change the state
  // Seeded as connecting, so creation does not send getExtensionState before the cases run.
  const ConfigId id = tunnels->seedConfiguration(ourConfiguration(), TunnelStatus::connecting);
  makeManager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case first goes back to connecting; the fields set just after overwrite what that step
    // projected.
    setStatus(id, TunnelStatus::connecting);
    pm->isProtected = true;
    pm->isConnecting = false;
    pm->statusMessage = std::string("before");
    pm->extensionState = kept;
    // Sentinels 18 and 99 survive unless the case resets the back-off to 2 s with no earliest time
    // (0).
    pm->reinvokeBackoffSeconds = 18;
    pm->nextReinvokeAllowedAt = 99;
    // Both counters are taken after the reset, so only the case's own status change is measured.
    const size_t asked = tunnels->receivedMessages().size();
    const int posts = stateChangedPosts();
    setStatus(id, c.status);
    EXPECT_EQ(pm->isProtected.get(), c.isProtected);
    EXPECT_EQ(pm->isConnecting.get(), c.isConnecting);
    EXPECT_EQ(pm->statusMessage.get(), c.statusMessage);
    EXPECT_EQ(pm->extensionState.get(), c.extensionState);
    EXPECT_EQ(pm->reinvokeBackoffSeconds, c.backoffReset ? 2.0 : 18.0);
    EXPECT_EQ(pm->nextReinvokeAllowedAt, c.backoffReset ? 0.0 : 99.0);
    const auto messages = tunnels->receivedMessages();
    // Only the messages added after the mark are counted.
    EXPECT_EQ(std::count(messages.begin() + static_cast<std::ptrdiff_t>(asked), messages.end(), "getExtensionState"),
              c.asksTheExtension ? 1 : 0);
    // Every status, the unknown ones included, posts exactly one state change.
    EXPECT_EQ(stateChangedPosts(), posts + 1);
  }
}

// A stopped tunnel: what happens depends on the intent, the VPN road's own stops, and the VPN. A
// stop the application asked for that ends after the asker stopped waiting is no drop: it is
// logged as asked (the session learns it as before).
TEST_F(ProtectionManagerTest, TheDropHandling) {
  // nothing schedules no re-engage and leaves the back-off at 2 s; reengage advances it to 6 s;
  // sessionLadder calls the VPN's tunnelDown with (generation, false) and leaves the back-off at 2
  // s.
  enum class Outcome { nothing, reengage, sessionLadder };
  struct Case {
    const char* name;
    std::optional<bool> intent;  // none: the suite cannot be opened
    bool suppress;
    std::string driverState;
    bool vpnWasConnected;
    bool wasProtected;
    Outcome outcome;
    bool protectionLine;
    bool asked = false;  // the application asked the tunnel to stop
    bool lookedFirst = false;  // the state was projected again before the stop began (the stage poll)
  };
  // Only a connected VPN session (VPN up and vpnWasConnected) goes to the session ladder. Intent
  // off, the suppression flag or an unreadable suite do nothing. Every other case re-engages.
  const Case cases[] = {
      {"protected, no VPN", true, false, "Idle", false, true, Outcome::reengage, true},
      {"never protected", true, false, "Idle", false, false, Outcome::reengage, false},
      {"VPN session up", true, false, "Connected", true, true, Outcome::sessionLadder, false},
      {"VPN session dialing, VPN never connected", true, false, "Dialing", false, true, Outcome::reengage, true},
      {"VPN session failed", true, false, "Failed", true, true, Outcome::reengage, true},
      {"VPN session idle", true, false, "Idle", true, true, Outcome::reengage, true},
      {"intent off", false, false, "Connected", true, true, Outcome::nothing, false},
      {"the VPN road stops the tunnel", true, true, "Connected", true, true, Outcome::nothing, false},
      {"suite unavailable", std::nullopt, false, "Connected", true, true, Outcome::nothing, false},
      {"asked to stop, VPN session up", true, false, "Connected", true, true, Outcome::sessionLadder, false, true},
      {"asked to stop, no VPN", true, false, "Idle", false, true, Outcome::reengage, false, true},
      // The tunnel still up when looked at again is the one asked to stop, not a new one.
      {"asked to stop, looked at again while still up", true, false, "Idle", false, true, Outcome::reengage, false,
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing the system requires the previous manager to have been reset at the end of the last
    // case.
    tunnels = platform::ScriptedTunnelSystem::create(p.bus);  // a fresh system and manager per case
    const ConfigId id = tunnels->seedConfiguration(ourConfiguration(), c.wasProtected ? TunnelStatus::connected
                                                                                       : TunnelStatus::connecting);
    // With no intent the stored value is still true, but the suite is made unreadable below, so
    // the manager cannot see it.
    p.suite().set("v2.protectionIntent", c.intent.value_or(true));
    p.suite().set("vpnWasConnected", c.vpnWasConnected);
    vpn->state = c.driverState;
    // The generation the ladder case expects to see passed to tunnelDown.
    vpn->generation = 7;
    vpn->tunnelDowns.clear();
    makeManager();
    ASSERT_EQ(pm->isProtected.get(), c.wasProtected);
    // Both flags are set after creation, so creation's own work cannot clear them before the drop.
    pm->suppressAutoReinvoke = c.suppress;
    pm->tunnelStopAsked = c.asked;
    p.preferences.set_unavailable("K7Q2XV9LMP.com.norvale.Norvale", !c.intent.has_value());
    // Projects again while the tunnel is still up, as the stage poll does, before the stop
    // arrives.
    if (c.lookedFirst) {
      pm->updateStatus();
      p.loop.run_until_idle();
    }
    const size_t mark = logMark();
    const int posts = stateChangedPosts();
    setStatus(id, TunnelStatus::disconnected);
    // The suite becomes readable again right after the drop, for the checks and for the next case.
    p.preferences.set_unavailable("K7Q2XV9LMP.com.norvale.Norvale", false);

    // Whatever the outcome, a drop projects the off state and posts exactly once.
    EXPECT_FALSE(pm->isProtected.get());
    EXPECT_FALSE(pm->isConnecting.get());
    EXPECT_EQ(pm->statusMessage.get(), "Tap to enable DNS protection");
    EXPECT_EQ(pm->extensionState.get(), ExtensionState::disabled);
    EXPECT_EQ(stateChangedPosts(), posts + 1);
    // Re-engaging uses the 2 s delay and leaves 6 s for the next drop; the other outcomes schedule
    // nothing and keep 2 s.
    EXPECT_EQ(pm->reinvokeBackoffSeconds, c.outcome == Outcome::reengage ? 6.0 : 2.0);
    // The ladder case hands exactly one (7, false) call to the VPN driver; every other outcome
    // hands none.
    const std::vector<std::pair<uint64_t, bool>> wantDowns =
        c.outcome == Outcome::sessionLadder ? std::vector<std::pair<uint64_t, bool>>{{7, false}}
                                            : std::vector<std::pair<uint64_t, bool>>{};
    EXPECT_EQ(vpn->tunnelDowns, wantDowns);
    // The ladder line differs for an asked stop and a real drop. An asked stop that re-engages
    // logs an info line. A drop after real protection adds the re-engaging warning.
    std::vector<std::string> want;
    if (c.outcome == Outcome::sessionLadder) {
      want.push_back(c.asked ? "info VPN: Tunnel stopped as the application asked \u2014 handing to the session"
                             : "warning VPN: Tunnel dropped unexpectedly \u2014 handing to the session ladder");
    } else if (c.asked) {
      want.push_back("info Protection: Tunnel stopped as the application asked \u2014 re-engaging");
    }
    if (c.protectionLine) want.push_back("warning Protection: Tunnel disconnected unexpectedly \u2014 re-engaging");
    EXPECT_EQ(linesSince(mark), want);
    // Resets the manager before the next iteration replaces the tunnel system.
    pm.reset();
  }
}

TEST_F(ProtectionManagerTest, ReengagingWaitsOutItsBackOff) {
  // Drops while a re-engage is scheduled schedule nothing; without a connected state between
  // them the delays grow 2, 6, 18, 54, 60, 60 s.
  const ConfigId id = connectedManager();
  // Seconds on the monotonic clock, the same scale nextReinvokeAllowedAt uses.
  const double droppedAt = std::chrono::duration<double>(p.clocks.monotonic_now()).count();
  setStatus(id, TunnelStatus::disconnected);
  EXPECT_EQ(pm->reinvokeBackoffSeconds, 6.0);
  const double firstDue = pm->nextReinvokeAllowedAt;
  // The first re-engage is due 2 s after the drop, while the stored back-off has already moved on
  // to 6 s.
  EXPECT_EQ(firstDue - droppedAt, 2.0);
  // Both repeat drops fall before the first re-engage is due at 2 s, so neither changes the due
  // time or the back-off.
  for (int i = 0; i < 2; ++i) {
    p.loop.advance(500ms);
    setStatus(id, TunnelStatus::connecting);
    setStatus(id, TunnelStatus::disconnected);
  }
  EXPECT_EQ(pm->reinvokeBackoffSeconds, 6.0);
  EXPECT_EQ(pm->nextReinvokeAllowedAt, firstDue);

  std::vector<double> delays;
  double due = firstDue;
  // Each pass advances exactly to the due time and drops again. The new delay is three times the
  // last, capped at 60: 6, 18, 54, then 162 becomes 60.
  for (int i = 0; i < 5; ++i) {
    // loop.advance takes Nanos, so the remaining seconds are converted from double.
    p.loop.advance(std::chrono::duration_cast<platform::Nanos>(std::chrono::duration<double>(
        due - std::chrono::duration<double>(p.clocks.monotonic_now()).count())));
    setStatus(id, TunnelStatus::connecting);
    setStatus(id, TunnelStatus::disconnected);
    delays.push_back(pm->nextReinvokeAllowedAt - due);
    due = pm->nextReinvokeAllowedAt;
  }
  EXPECT_EQ(delays, (std::vector<double>{6, 18, 54, 60, 60}));

  // Seeing the tunnel connected starts the back-off over.
  setStatus(id, TunnelStatus::connected);
  EXPECT_EQ(pm->reinvokeBackoffSeconds, 2.0);
  EXPECT_EQ(pm->nextReinvokeAllowedAt, 0.0);
}

TEST_F(ProtectionManagerTest, TheDriverQueueMayNeverWaitForTheMainLoop) {
  // The drop handling reads the driver's state with a synchronous call on its queue; a driver that
  // waited on the main loop there would deadlock the application. The runtime stops it loudly.
  class WaitingDriver final : public VpnSessionLink {
   public:
    // The driver's own serial queue, on which driverState blocks.
    platform::SerialQueue queue{"com.norvale.v2.vpnsession"};
    std::string driverState() override {
      std::string s;
      // The nested main-loop sync, issued from inside the driver queue, is what the runtime
      // detects and aborts on with "would deadlock".
      queue.sync([&] { platform::main_loop().sync([] {}); });
      return s;
    }
    uint64_t driverGeneration() override { return 0; }
    void tunnelDown(uint64_t, bool) override {}
  };
  // EXPECT_DEATH runs the block in a child process, so building the manager and causing the drop
  // both happen inside the statement that must die.
  EXPECT_DEATH(
      {
        const ConfigId id = tunnels->seedConfiguration(ourConfiguration(), TunnelStatus::connected);
        auto deps = dependencies();
        deps.vpnSession = std::make_shared<WaitingDriver>();
        pm = ProtectionManager::create(deps);
        p.loop.run_until_idle();
        setStatus(id, TunnelStatus::disconnected);
      },
      "would deadlock");
}

TEST_F(ProtectionManagerTest, ExtensionStateReplies) {
  // Without authorization, the notification expectations below would see nothing delivered.
  authorizeNotifications();
  const ConfigId id = connectedManager();
  // Scripts the extension's answer, asks the question and drains the loop so the reply is handled
  // before the checks.
  auto reply = [&](std::string_view state) {
    tunnels->setExtensionState(std::string(state));
    pm->getExtensionState();
    p.loop.run_until_idle();
  };
  reply("protectedDoH");
  ASSERT_EQ(pm->extensionState.get(), ExtensionState::protectedDoH);
  // The status text comes from ExtensionState::statusMessage for the new state, not from a string
  // held by the manager.
  EXPECT_EQ(pm->statusMessage.get(), ExtensionState(ExtensionState::protectedDoH).statusMessage());

  // A captive portal: one line naming both states, one sign-in notification.
  size_t mark = logMark();
  // Set beforehand so the captive-portal reply can be seen to clear it.
  pm->errorMessage = std::string("old error");
  reply("captivePortal");
  EXPECT_EQ(linesSince(mark), std::vector<std::string>{"info Protection: extensionState protectedDoH -> captivePortal"});
  ASSERT_EQ(center->delivered().size(), 1u);
  EXPECT_EQ(center->delivered()[0].content.title, "Wi-Fi sign-in required");
  EXPECT_EQ(pm->statusMessage.get(), ExtensionState(ExtensionState::captivePortal).statusMessage());
  EXPECT_EQ(pm->errorMessage.get(), std::nullopt);

  // Setup needed twice: one reminder; leaving the state removes it.
  reply("awaitingSetup");
  // A repeated awaitingSetup adds no second reminder: after two replies two notifications exist,
  // the sign-in one and one reminder.
  reply("awaitingSetup");
  ASSERT_EQ(center->delivered().size(), 2u);
  EXPECT_EQ(center->delivered()[1].identifier, "awaitingSetup");
  // Leaving awaitingSetup removes the reminder, so the delivered count falls from 2 to 1.
  reply("protectedDoH");
  EXPECT_EQ(center->delivered().size(), 1u);

  // An error while protected shows a text; while not protected no text changes.
  reply("error");
  // The text is set because the tunnel is protected; the next protectedDoH reply clears it again.
  EXPECT_EQ(pm->errorMessage.get(), "The network extension encountered an error");
  reply("protectedDoH");
  EXPECT_EQ(pm->errorMessage.get(), std::nullopt);
  // Intent off, so the disconnecting status below starts no drop handling.
  p.suite().set("v2.protectionIntent", false);
  setStatus(id, TunnelStatus::disconnecting);
  pm->isProtected = false;
  // Passing the reply in directly records the error state, but with isProtected false neither
  // statusMessage nor errorMessage changes.
  pm->handleExtensionStateReply(platform::messageBytes("error"));
  EXPECT_EQ(pm->extensionState.get(), ExtensionState::error);
  EXPECT_EQ(pm->statusMessage.get(), "Disconnecting...");
  EXPECT_EQ(pm->errorMessage.get(), std::nullopt);
}

TEST_F(ProtectionManagerTest, TheVpnStateEndsTheConnectTimeOutAndStartsTheCheckOnce) {
  connectedManager();
  bool timedOut = false;
  // A timer planted by the test: 31 s later it has not fired, which shows the reply cancelled it
  // and cleared the handle.
  pm->vpnConnectTimeoutTimer = p.loop.post_after(30s, [&] { timedOut = true; });
  pm->handleExtensionStateReply(platform::messageBytes("protectedVpn"));
  // The repeated reply starts the check no second time.
  pm->handleExtensionStateReply(platform::messageBytes("protectedVpn"));
  p.loop.advance(31s);
  EXPECT_FALSE(timedOut);
  EXPECT_FALSE(pm->vpnConnectTimeoutTimer);
  EXPECT_EQ(check->started, 1);
}

TEST_F(ProtectionManagerTest, RepliesThatAreNoStateNameChangeNothing) {
  connectedManager();
  // A known state is set first, so any change made by the odd replies would be visible.
  pm->handleExtensionStateReply(platform::messageBytes("protectedDoH"));
  const int posts = stateChangedPosts();
  const size_t mark = logMark();
  // State names are matched exactly: case, trailing whitespace, empty bytes, no reply and invalid
  // UTF-8 are all ignored, with no post and no log line.
  const std::optional<platform::Bytes> replies[] = {
      std::nullopt,
      platform::Bytes{},
      platform::messageBytes("ProtectedDoH"),
      platform::messageBytes("protectedDoH "),
      platform::messageBytes("captivePortal\n"),
      platform::Bytes{'e', 'r', 'r', 'o', 'r', 0xFF},
  };
  for (const auto& r : replies) pm->handleExtensionStateReply(r);
  EXPECT_EQ(pm->extensionState.get(), ExtensionState::protectedDoH);
  EXPECT_EQ(stateChangedPosts(), posts);
  EXPECT_TRUE(linesSince(mark).empty());
}

TEST_F(ProtectionManagerTest, AStateQueryThatCannotBeSentIsLoggedAndChangesNothing) {
  connectedManager();
  // Makes only the next message fail; the failure text is logged as a warning and the state stays
  // as it was.
  tunnels->failNext(Operation::message, {"TunnelErrorDomain", 3, "The VPN session is not connected."});
  const size_t mark = logMark();
  pm->getExtensionState();
  p.loop.run_until_idle();
  EXPECT_EQ(linesSince(mark),
            std::vector<std::string>{"warning Protection: getExtensionState threw: The VPN session is not connected."});
}

// A state question the tunnel host does not answer (on a loaded machine it may accept on its socket
// too late) is asked again: the state does not stay unknown for as long as the tunnel runs. A host
// that never answers is asked a bounded number of times.
TEST_F(ProtectionManagerTest, AnUnansweredStateQuestionIsAskedAgainAFewTimes) {
  const platform::PlatformError notConnected{"TunnelErrorDomain", 3, "The VPN session is not connected."};
  // With 2 failures both of creation's questions fail and a later retry within 10 s succeeds. With
  // 20, retries must stop on their own.
  for (const int failures : {2, 20}) {
    SCOPED_TRACE(failures);
    tunnels = platform::ScriptedTunnelSystem::create(p.bus);
    tunnels->setExtensionState("protectedDoH");
    // Creation asks twice (the first projection and its own question).
    tunnels->failNext(Operation::message, notConnected, failures);
    connectedManager();
    const size_t mark = logMark();
    p.loop.advance(10s);
    // Each failed question logs one line, so the lines after the mark count the questions asked
    // again.
    const size_t asked = linesSince(mark).size();
    if (failures == 2) {
      EXPECT_EQ(pm->extensionState.get(), ExtensionState::protectedDoH);
    } else {
      EXPECT_NE(pm->extensionState.get(), ExtensionState::protectedDoH);
      EXPECT_LE(asked, 5u) << "asked again without end";
    }
    pm.reset();
  }
}

TEST_F(ProtectionManagerTest, TheExtensionsAnnouncementReprojectsAndAsksAgain) {
  connectedManager();
  // With the notifier set, changing the scripted state posts the cross-process stateChanged name,
  // which the manager reacts to.
  tunnels->setCrossProcessNotifier(&crossProcess);
  tunnels->setExtensionState("awaitingSetup");
  p.loop.run_until_idle();
  EXPECT_EQ(crossProcess.posts(), std::vector<std::string>{"com.norvale.Norvale.stateChanged"});
  EXPECT_EQ(pm->extensionState.get(), ExtensionState::awaitingSetup);
  EXPECT_EQ(pm->statusMessage.get(), ExtensionState(ExtensionState::awaitingSetup).statusMessage());
}

TEST_F(ProtectionManagerTest, ItFollowsATunnelThatTheSystemConnectsOnDemand) {
  // After connecting, the extension reports initializing at once and protectedDoH 1 s later.
  tunnels->setConnectedStateScript({{0s, "initializing"}, {1s, "protectedDoH"}});
  tunnels->setCrossProcessNotifier(&crossProcess);
  const ConfigId id = tunnels->seedConfiguration(ourConfiguration(true));
  makeManager();
  // Before the on-demand connect, the projection is off.
  EXPECT_EQ(pm->extensionState.get(), ExtensionState::disabled);
  tunnels->connectOnDemand(id);
  p.loop.run_until_idle();
  EXPECT_TRUE(pm->isConnecting.get());
  EXPECT_EQ(pm->statusMessage.get(), "Connecting...");
  EXPECT_EQ(pm->extensionState.get(), ExtensionState::initializing);
  // After 1 s the tunnel is connected and isProtected is true, while the extension still reports
  // initializing; 1 s later it reports protectedDoH.
  p.loop.advance(1s);
  EXPECT_TRUE(pm->isProtected.get());
  EXPECT_EQ(pm->extensionState.get(), ExtensionState::initializing);
  p.loop.advance(1s);
  EXPECT_EQ(pm->extensionState.get(), ExtensionState::protectedDoH);
  EXPECT_EQ(pm->statusMessage.get(), ExtensionState(ExtensionState::protectedDoH).statusMessage());
  // The trust relay runs on connect; the state change is logged once, and the earlier
  // disabled-to-initializing step writes no line.
  EXPECT_EQ(linesSince(0), (std::vector<std::string>{
                               "info RootCA: relayed warning-CA trust=false to the extension",
                               "info Protection: extensionState initializing -> protectedDoH",
                           }));
}

// A configuration of another kind is never touched. Among the ones that qualify, the connected one
// is kept and the others are removed; a failed removal is logged and the configuration stays.
TEST_F(ProtectionManagerTest, RefreshKeepsTheBestConfigurationAndRemovesTheOthers) {
  platform::TunnelConfiguration other = ourConfiguration();
  other.protocolConfiguration->kind = platform::TunnelProtocol::Kind::other;
  other.localizedDescription = "Someone's IKEv2";
  platform::TunnelConfiguration nameless = ourConfiguration();
  nameless.localizedDescription.reset();
  nameless.isEnabled = false;
  const ConfigId foreign = tunnels->seedConfiguration(other, TunnelStatus::connected);
  const ConfigId first = tunnels->seedConfiguration(nameless, TunnelStatus::disconnected);
  const ConfigId up = tunnels->seedConfiguration(ourConfiguration(), TunnelStatus::connected);
  const ConfigId third = tunnels->seedConfiguration(ourConfiguration(), TunnelStatus::disconnected);
  tunnels->failNext(Operation::remove, {"TunnelErrorDomain", 5, "The configuration could not be removed."});
  // Extension replies never arrive, so only the configuration status drives the projection here.
  tunnels->setNeverCompletes(Operation::message, true);
  p.suite().set("v2.protectionIntent", false);
  makeManager();
  EXPECT_TRUE(pm->isProtected.get());
  EXPECT_EQ(pm->tunnelManager->connection(), tunnels->connectionOf(up));
  // The nameless configuration stays because its removal failed; third is removed and logged by
  // its description. The failure line shows "?" where the nameless one has no description.
  EXPECT_EQ(tunnels->configurationIds(), (std::vector<ConfigId>{foreign, first, up}));
  EXPECT_EQ(linesSince(0),
            (std::vector<std::string>{"warning Protection: failed to remove duplicate NE config ?: The configuration "
                                      "could not be removed.",
                                      "info Protection: removed duplicate NE config Norvale Fraud Protection"}));
  (void)third;

  // The kept configuration is observed: its status changes reach the projection.
  setStatus(up, TunnelStatus::reasserting);
  EXPECT_EQ(pm->statusMessage.get(), "Connecting...");
}

// The first load fails; the next comes 400 ms later.
TEST_F(ProtectionManagerTest, RefreshLoadsUpToThreeTimesWhileTheSystemReturnsNothing) {
  tunnels->failNext(Operation::loadAll, {"TunnelErrorDomain", 5, "Read failed"});
  makeManager();
  EXPECT_EQ(pm->tunnelManager, nullptr);
  // The configuration appears 1 ms before the second load.
  p.loop.advance(399ms);
  const ConfigId id = tunnels->seedConfiguration(ourConfiguration(), TunnelStatus::connecting);
  p.loop.advance(1ms);  // the second load finds it
  ASSERT_NE(pm->tunnelManager, nullptr);
  EXPECT_EQ(pm->tunnelManager->connection(), tunnels->connectionOf(id));
  EXPECT_TRUE(pm->isConnecting.get());

  // Nothing at all: three loads, then no configuration.
  pm.reset();
  tunnels = platform::ScriptedTunnelSystem::create(p.bus);
  makeManager();
  bool done = false;
  // Calls refreshManagers directly; its result arrives only after the third empty load at 800 ms,
  // not at 799 ms.
  platform::spawn([&]() -> platform::Task<void> {
    auto kept = co_await pm->refreshManagers();
    EXPECT_EQ(kept, nullptr);
    done = true;
  });
  p.loop.advance(799ms);
  EXPECT_FALSE(done);
  p.loop.advance(1ms);
  EXPECT_TRUE(done);
}

// A configuration without a connection is kept as tunnelManager, yet it projects off and no
// message is sent.
TEST_F(ProtectionManagerTest, AConfigurationWithoutConnectionCountsAsNone) {
  const ConfigId id = tunnels->seedConfiguration(ourConfiguration(), TunnelStatus::connected);
  tunnels->setConnectionless(id, true);
  makeManager();
  ASSERT_NE(pm->tunnelManager, nullptr);
  EXPECT_FALSE(pm->isProtected.get());
  EXPECT_EQ(pm->extensionState.get(), ExtensionState::disabled);
  EXPECT_TRUE(tunnels->receivedMessages().empty());
}

}  // namespace
}  // namespace norvale::app::protection
