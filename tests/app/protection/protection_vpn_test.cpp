// The VPN's stages and tunnel control on the protection controller: stage lines and polling, the
// tunnel restart with a WireGuard start option, waiting for the tunnel to stop, the bring-up of a
// reconnect and the texts of a session's terminal reasons.
#include <gtest/gtest.h>

#include "protection_fixture.h"

namespace norvale::app::protection {
namespace {

using namespace std::chrono_literals;
using Stage = ProtectionManager::VpnStage;
using Operation = platform::ScriptedTunnelSystem::Operation;
namespace TunnelStatus = platform::TunnelStatus;

class ProtectionVpnTest : public testing::ProtectionFixture {
 protected:
  size_t extensionAsks() {
    size_t n = 0;
    for (const std::string& m : tunnels->receivedMessages()) n += m == "getExtensionState";
    return n;
  }
  platform::Nanos now() { return p.clocks.monotonic_now(); }
};

TEST_F(ProtectionVpnTest, StageLinesAndPollingOnlyInWorkingStages) {
  const ConfigId id = connectedManager();
  (void)id;
  const struct {
    std::optional<Stage> stage;
    const char* line;
    bool polls;
  } rows[] = {
      {Stage::generatingKeys, "info VPN: stage: Generating secure keys\u2026", true},
      {Stage::requestingConfig, "info VPN: stage: Requesting VPN configuration\u2026", true},
      {Stage::startingTunnel, "info VPN: stage: Starting secure tunnel\u2026", true},
      {Stage::verifyingHandshake, "info VPN: stage: Verifying connection\u2026", true},
      {Stage::connected, "info VPN: stage: Connected", false},
      {Stage::failed, "info VPN: stage: Connection failed", false},
      {std::nullopt, nullptr, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line ? row.line : "no stage");
    pm->setVpnStage(Stage::generatingKeys);  // a poll pending from a working stage
    p.loop.advance(1s);
    const size_t mark = logMark();
    const int posts = stateChangedPosts();
    pm->setVpnStage(row.stage);
    EXPECT_EQ(pm->vpnStage.get(), row.stage);
    EXPECT_EQ(linesSince(mark), row.line ? std::vector<std::string>{row.line} : std::vector<std::string>{});
    EXPECT_EQ(stateChangedPosts(), posts + 1);
    EXPECT_EQ(pm->statePollingTimer.pending(), row.polls);

    // A fresh 2 s from the change: nothing at 1.9 s, a poll at 2 s that re-arms itself.
    const size_t asks = extensionAsks();
    p.loop.advance(1900ms);
    EXPECT_EQ(extensionAsks(), asks);
    p.loop.advance(100ms);
    // A poll asks the extension itself, and so does the status update of a connected tunnel.
    EXPECT_EQ(extensionAsks(), asks + (row.polls ? 2 : 0));
    EXPECT_EQ(pm->statePollingTimer.pending(), row.polls);
  }
}

TEST_F(ProtectionVpnTest, RestartDisarmsStopsWaitsThenStartsWithTheOptionsAndNoRule) {
  const ConfigId id = tunnels->seedConfiguration(ourConfiguration(/*armed=*/true), TunnelStatus::connected);
  makeManager();
  p.suite().set("vpnWasConnected", true);
  vpn->state = "Connected";
  trust->trusted = true;
  const size_t calls = tunnels->calls().size();
  const size_t startsBefore = tunnels->starts().size();
  const std::string text = "[Interface]\nPrivateKey = c2VjcmV0";

  auto done = startTask(pm->restartTunnel({{"wgConfig", text}}));
  p.loop.run_until_idle();
  // Disarmed and saved, then stopped; the stop is the road's own, not a drop.
  EXPECT_EQ(operationsSince(calls), std::vector<Operation>{Operation::save});
  EXPECT_FALSE(tunnels->calls().back().configuration.isOnDemandEnabled);
  EXPECT_TRUE(tunnels->calls().back().configuration.onDemandRules.empty());
  EXPECT_EQ(tunnels->stopCount(), 1u);
  EXPECT_TRUE(pm->suppressAutoReinvoke);

  EXPECT_EQ(tunnels->starts().size(), startsBefore);
  p.loop.advance(250ms);  // the tunnel is down at 200 ms, and a look every 50 ms sees it
  EXPECT_TRUE(vpn->tunnelDowns.empty());
  EXPECT_TRUE(*done);
  EXPECT_FALSE(pm->suppressAutoReinvoke);
  EXPECT_EQ(operationsSince(calls), (std::vector<Operation>{Operation::save, Operation::load}));
  ASSERT_EQ(tunnels->starts().size(), startsBefore + 1);
  const auto start = tunnels->starts().back();
  EXPECT_EQ(start.id, id);
  EXPECT_FALSE(start.onDemand);
  // The recorder keeps no secret: the WireGuard text only as its digest.
  const platform::TunnelOptions expected{
      {"wgConfig", platform::ScriptedTunnelSystem::redactedSecret(text)}, {"warningCaTrusted", true}};
  EXPECT_EQ(start.options, expected);
  EXPECT_EQ(std::get<std::string>(start.options.at("wgConfig")).find("c2VjcmV0"), std::string::npos);
  EXPECT_FALSE(tunnels->storedConfiguration(id)->onDemandArmed());

  p.loop.advance(1s);
  EXPECT_TRUE(pm->isProtected);
  EXPECT_TRUE(vpn->tunnelDowns.empty());
}

// The tunnel before a restart still stopping when the 3 s are over (a slow host): its refusal of
// the start is logged and the start made again once it has stopped, at most 10 s later; a tunnel
// that does not stop by then ends the restart failed with the refusal's text, logged and shown.
// Its stop, ending after the restart stopped waiting for it, is the application's own: logged as
// asked, not as a drop, for the VPN session (a region change) as for DNS protection.
TEST_F(ProtectionVpnTest, AStartRefusedWhileTheOldTunnelStillStopsIsMadeAgainOnceItHasStopped) {
  const std::string refusal = "The tunnel is still stopping.";
  const std::string retryLine = "warning VPN: Tunnel start refused (The tunnel is still stopping.) \u2014 starting "
                                "again once the tunnel has stopped";
  const std::string failedLine = "error VPN: Tunnel start refused: The tunnel is still stopping.";
  const std::string askedStop = "info Protection: Tunnel stopped as the application asked \u2014 re-engaging";
  const std::string askedVpnStop = "info VPN: Tunnel stopped as the application asked \u2014 handing to the session";
  const struct {
    const char* name;
    bool overVpn;                               // a region change: the session has a VPN up
    std::optional<platform::Nanos> stopsAfter;  // none: never
    int refusals;
    std::optional<std::string> result;
    std::vector<std::string> lines;
  } rows[] = {
      {"stops at 5 s", false, 5s, 1, std::nullopt, {retryLine, askedStop}},
      {"stops at 12 s", false, 12s, 1, std::nullopt, {retryLine, askedStop}},
      {"stops at 5 s, over a VPN", true, 5s, 1, std::nullopt, {retryLine, askedVpnStop}},
      {"never stops", false, std::nullopt, 2, refusal, {retryLine, failedLine}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    pm.reset();
    tunnels = platform::ScriptedTunnelSystem::create(p.bus);
    tunnels->seedConfiguration(ourConfiguration(), TunnelStatus::connected);
    if (row.overVpn) tunnels->setExtensionState("protectedVpn");
    makeManager();
    p.suite().set("vpnWasConnected", row.overVpn);
    vpn->state = row.overVpn ? "Connected" : "Idle";
    vpn->tunnelDowns.clear();
    p.loop.advance(1s);
    ASSERT_EQ(pm->tunnelRunsVpn, row.overVpn);
    std::vector<platform::ScriptedTunnelSystem::StatusStep> stop{{0s, TunnelStatus::disconnecting}};
    if (row.stopsAfter) stop.push_back({*row.stopsAfter, TunnelStatus::disconnected});
    tunnels->setStopScript(stop);
    tunnels->failNext(Operation::start,
                      platform::PlatformError{std::string(platform::tunnelErrorDomain),
                                              platform::TunnelErrorCode::connectionFailed, refusal},
                      row.refusals);
    const size_t mark = logMark();
    auto result = std::make_shared<std::optional<std::string>>();
    auto done = startTask(pm->restartTunnel({{"wgConfig", std::string("x")}}), result);
    p.loop.advance(3s);
    EXPECT_FALSE(*done) << "waiting for the old tunnel";
    EXPECT_TRUE(tunnels->starts().empty());
    p.loop.advance(13s);
    ASSERT_TRUE(*done);
    EXPECT_EQ(*result, row.result);
    std::vector<std::string> lines = linesSince(mark);
    // The tunnel's own lines (not the relays and state changes of the tunnel started again).
    std::erase_if(lines, [](const std::string& line) { return line.find(": Tunnel ") == std::string::npos; });
    EXPECT_EQ(lines, row.lines);
    // The session learns the stop of its VPN (which ends its disconnect, or its switch).
    EXPECT_EQ(vpn->tunnelDowns.size(), row.overVpn ? 1u : 0u);
    EXPECT_EQ(tunnels->starts().size(), row.result ? 0u : 1u);
    if (row.result) {
      EXPECT_EQ(pm->errorMessage.get(), row.result);
      EXPECT_EQ(pm->extensionState.get(), menubar::ExtensionState::error);
      EXPECT_FALSE(pm->isConnecting);
    } else {
      EXPECT_TRUE(tunnels->starts().back().options.contains("wgConfig"));
    }
  }
}

// DNS protection's start waits for the tunnel before as well, and starts nothing once a person
// has switched protection off meanwhile.
TEST_F(ProtectionVpnTest, ADnsStartWaitingForTheTunnelBeforeStartsNothingOnceSwitchedOff) {
  activationFinishes();
  const ConfigId id = tunnels->seedConfiguration(ourConfiguration(), TunnelStatus::connected);
  makeManager();
  tunnels->runStatusScript(id, {{0s, TunnelStatus::disconnecting}, {5s, TunnelStatus::disconnected}});
  tunnels->failNext(Operation::start, platform::PlatformError{std::string(platform::tunnelErrorDomain),
                                                              platform::TunnelErrorCode::connectionFailed,
                                                              "The tunnel is still stopping."});
  const size_t mark = logMark();
  pm->enableProtection();
  p.loop.advance(1s);
  EXPECT_EQ(linesSince(mark), std::vector<std::string>{"warning Protection: Tunnel start refused (The tunnel is still "
                                                       "stopping.) \u2014 starting again once the tunnel has stopped"});
  pm->disableProtection();
  p.loop.advance(10s);
  EXPECT_TRUE(tunnels->starts().empty());
  EXPECT_EQ(tunnels->connectionOf(id)->status(), TunnelStatus::disconnected);
}

TEST_F(ProtectionVpnTest, RestartWithoutAConfigurationCreatesOne) {
  makeManager();
  ASSERT_EQ(pm->tunnelManager, nullptr);
  const size_t calls = tunnels->calls().size();
  auto done = startTask(pm->restartTunnel({{"wgConfig", std::string("x")}}));
  p.loop.run_until_idle();
  EXPECT_TRUE(*done);
  EXPECT_EQ(tunnels->stopCount(), 0u);
  EXPECT_EQ(operationsSince(calls), (std::vector<Operation>{Operation::save, Operation::load}));
  ASSERT_EQ(tunnels->starts().size(), 1u);
  EXPECT_TRUE(tunnels->starts().back().options.contains("wgConfig"));
  EXPECT_FALSE(tunnels->calls()[calls].configuration.isOnDemandEnabled);
}

TEST_F(ProtectionVpnTest, WaitingForTheTunnelToStop) {
  // No configuration, or a tunnel already down: at once.
  makeManager();
  auto done = startTask(pm->waitForTunnelDown(3));
  p.loop.run_until_idle();
  EXPECT_TRUE(*done);
  pm.reset();
  tunnels = platform::ScriptedTunnelSystem::create(p.bus);
  const ConfigId id = tunnels->seedConfiguration(ourConfiguration(), TunnelStatus::invalid);
  makeManager();
  done = startTask(pm->waitForTunnelDown(3));
  p.loop.run_until_idle();
  EXPECT_TRUE(*done);

  // A tunnel that never stops: 3 s, looked at every 50 ms; cancelling does not end it early.
  tunnels->runStatusScript(id, {{0ns, TunnelStatus::disconnecting}});
  p.loop.run_until_idle();
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "waiting");
    auto finished = std::make_shared<bool>(false);
    const platform::TaskHandle handle =
        platform::spawn([this, finished]() -> platform::Task<void> {
          co_await pm->waitForTunnelDown(3);
          *finished = true;
        });
    p.loop.run_until_idle();
    if (cancel) handle.cancel();
    const platform::Nanos start = now();
    p.loop.advance(2950ms);
    EXPECT_FALSE(*finished);
    p.loop.advance(50ms);
    EXPECT_TRUE(*finished);
    EXPECT_EQ(now() - start, platform::Nanos(3s));
  }
}

TEST_F(ProtectionVpnTest, BringUpGoesThroughTheStagesWithoutATimeout) {
  tunnels->seedConfiguration(ourConfiguration(), TunnelStatus::connected);
  makeManager();
  const size_t mark = logMark();
  auto done = startTask(pm->bringUpVpnTunnel("[Interface]"));
  p.loop.run_until_idle();
  EXPECT_EQ(pm->vpnStage.get(), Stage::startingTunnel);
  EXPECT_TRUE(pm->isConnecting);
  p.loop.advance(250ms);
  EXPECT_TRUE(*done);
  EXPECT_EQ(pm->vpnStage.get(), Stage::verifyingHandshake);
  EXPECT_FALSE(pm->vpnConnectTimeoutTimer.pending());
  EXPECT_EQ(linesSince(mark), (std::vector<std::string>{"info VPN: stage: Starting secure tunnel\u2026",
                                                         "info VPN: stage: Verifying connection\u2026"}));
  EXPECT_EQ(tunnels->starts().back().options.count("wgConfig"), 1u);
}

TEST_F(ProtectionVpnTest, TerminalReasonsShowTheirTextsBySpelling) {
  makeManager();
  const struct {
    const char* reason;
    const char* text;
  } rows[] = {
      {"CertRejected", "Device not authorized for VPN. Please re-open the app to re-enroll."},
      {"ReconnectBudgetExhausted", "VPN couldn't reconnect after several attempts. Reverted to DNS protection."},
      {"Revoked", "The VPN was disconnected by the system. Reverted to DNS protection."},
      {"NoRegion", "VPN stopped (NoRegion). Reverted to DNS protection."},
      {"ServerRefused", "VPN stopped (ServerRefused). Reverted to DNS protection."},
      {"certrejected", "VPN stopped (certrejected). Reverted to DNS protection."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    pm->setVpnStage(Stage::verifyingHandshake);
    pm->isConnecting = true;
    const size_t mark = logMark();
    pm->handleSessionTerminal(row.reason);
    EXPECT_EQ(pm->errorMessage.get(), std::optional<std::string>(row.text));
    EXPECT_EQ(pm->vpnStage.get(), Stage::failed);
    EXPECT_FALSE(pm->isConnecting);
    EXPECT_FALSE(pm->statePollingTimer.pending());
    EXPECT_EQ(linesSince(mark), (std::vector<std::string>{std::string("warning VPN: session terminal: ") + row.reason,
                                                           "info VPN: stage: Connection failed"}));
  }
  EXPECT_EQ(activationRequests(), 0u);  // DNS protection is not resumed here
}

}  // namespace
}  // namespace norvale::app::protection
