// The user's VPN connect road on the virtual clock, with the VPN API on the loopback control plane,
// the real session machine, the scripted tunnel and extension, and the post-connect check over a
// scripted resolver: the stages, the failure exits, the time-out, cancel and disconnect, the
// launch auto-connect, and the whole story from a connect through a drop and a redial.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app_delegate.h"
#include "harness/fake_workspace.h"
#include "lifecycle_adapters.h"
#include "menubar/vpn_progress_window.h"
#include "platform/application_watch.h"
#include "platform/login_items.h"
#include "vpn/post_connect_check.h"
#include "vpn/vpn_connect_road.h"
#include "vpn_session_fixture.h"

namespace norvale::app::vpn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using norvale::testing::ApiReply;
using menubar::ExtensionState;
using Stage = protection::ProtectionManager::VpnStage;
namespace TunnelStatus = platform::TunnelStatus;

// A gate the test closes to hold a step that runs on another thread (the keystore behind the key
// step, the VPN API's answer) and opens to let it go on.
class Hold {
 public:
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      closed_ = false;
    }
    cv_.notify_all();
  }
  // Waits while closed (at most 20 s, so that a failing test still ends).
  void pass() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return !closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class VpnConnectRoadTest : public testing::SentinelFixture {
 protected:
  void SetUp() override {
    SentinelFixture::SetUp();
    // DNS protection can start: the system extension activates at once.
    extensionService->scriptActivation(
        {platform::ScriptedSystemExtensionService::Callback::finish(platform::SystemExtensionResult::completed)});
    road = VpnConnectRoad::create({.protection = pm,
                                   .session = link,
                                   .api = client(),
                                   .keys = keys,
                                   .certs = certs,
                                   .core = corePolicy,
                                   .preferences = p.preferences,
                                   .clocks = p.loop.shared_virtual_clocks(),
                                   .log = p.log});
  }

  std::vector<std::string> stageLines() {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      if (line.rfind("info VPN: stage: ", 0) == 0) out.push_back(line.substr(17));
    }
    return out;
  }
  size_t stageCount(const std::string& label) {
    const std::vector<std::string> all = stageLines();
    return static_cast<size_t>(std::count(all.begin(), all.end(), label));
  }
  // Waits for the `n`th line of the stage `label` since the test began.
  void waitForStage(const std::string& label, size_t n) {
    waitFor([&] { return stageCount(label) >= n; });
  }
  bool logged(const std::string& line) {
    const std::vector<std::string> all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // How often the whole log holds `line`.
  size_t loggedTimes(const std::string& line) {
    size_t n = 0;
    for (const auto& e : p.log.snapshot(support::SupportLogBuffer::capacity)) {
      n += e.level + " " + e.component + ": " + e.message == line;
    }
    return n;
  }
  void waitForStage(Stage stage) {
    waitFor([&] { return protection().vpnStage.get() == stage; });
  }
  // The restart first waits for the tunnel running now to stop (200 ms); with none running it
  // passes its stage at once.
  void waitForVerifying() {
    waitFor([&] {
      const std::optional<Stage> stage = protection().vpnStage.get();
      return stage == Stage::startingTunnel || stage == Stage::verifyingHandshake;
    });
    advance(500ms);
    ASSERT_EQ(protection().vpnStage.get(), Stage::verifyingHandshake);
  }
  // The same, and the restarted tunnel up (its extension answering as scripted).
  void waitForVerifyingOnTheNewTunnel() {
    waitForVerifying();
    advance(1s);
  }
  // The session's events since `mark`, without the ticks of its own timer.
  std::vector<std::string> eventsSince(size_t mark) {
    std::vector<std::string> out = kindsSince(mark);
    std::erase(out, "tick");
    return out;
  }
  bool startedWithVpn(const platform::ScriptedTunnelSystem::StartRecord& start) {
    return start.options.contains("wgConfig");
  }
  // A connect to "eu-west-1" that ends verified; a tunnel started after it runs DNS protection.
  void connectToTheVpn() {
    tunnels->setConnectedStateScript({{0s, "initializing"}, {1s, "protectedVpn"}});
    road->connectVpn("eu-west-1");
    waitForVerifying();
    advance(3s);
    tunnels->setConnectedStateScript({{0s, "initializing"}, {1s, "protectedDoH"}});
  }
  // DNS protection running, its tunnel reporting so.
  void startDnsProtection() {
    tunnels->setConnectedStateScript({{0s, "initializing"}, {1s, "protectedDoH"}});
    protection().enableProtection();
    advance(3s);
    ASSERT_EQ(protection().extensionState.get(), ExtensionState::protectedDoH);
  }

  // The connected VPN's tunnel drops: DNS protection comes back while the session waits (the new
  // tunnel a DNS one, reported so), and the session's redial ends connected 30 s later.
  void dropAndRedial() {
    tunnels->setConnectedStateScript({{0s, "initializing"}, {1s, "protectedDoH"}});
    const size_t mark = core.steps();
    tunnels->runStatusScript(tunnels->configurationIds().front(), {{0s, TunnelStatus::disconnected}});
    advance(5s);
    EXPECT_EQ(state(), "Connecting");
    EXPECT_EQ(protection().extensionState.get(), ExtensionState::protectedDoH) << "DNS protection is back";
    EXPECT_TRUE(protection().isProtected);
    tunnels->setConnectedStateScript({{0s, "initializing"}, {1s, "protectedVpn"}});
    advance(30s);
    EXPECT_EQ(kindsSince(mark), (std::vector<std::string>{"tunnel_down", "tick", "config_fetched", "tunnel_up"}));
    EXPECT_EQ(state(), "Connected");
    EXPECT_EQ(protection().extensionState.get(), ExtensionState::protectedVpn);
    EXPECT_EQ(protection().vpnStage.get(), Stage::connected);
  }
  // DNS protection started and turned off again, then a connect to "eu-west-1" whose configuration
  // answer waits at `configHold`; `enableMeanwhile`: a person's Enable, held back for the connect.
  void connectWithProtectionOff(Hold& configHold, bool enableMeanwhile) {
    startDnsProtection();
    protection().disableProtection();
    advance(3s);
    ASSERT_EQ(pm->tunnelManager->connection()->status(), TunnelStatus::disconnected);
    configHold.close();
    road->connectVpn("eu-west-1");
    waitForStage(Stage::requestingConfig);
    if (!enableMeanwhile) return;
    protection().enableProtection();
    waitFor([&] { return logged("info Protection: DNS protection not started: a VPN is being connected"); });
  }

  std::shared_ptr<VpnConnectRoad> road;
};

// A keychain whose every call waits at the hold.
class HeldItemStore final : public platform::ItemStore {
 public:
  explicit HeldItemStore(Hold& hold) : hold_(hold) {}
  Begun begin(bool create) override {
    hold_.pass();
    return inner_.begin(create);
  }

 private:
  Hold& hold_;
  platform::MemoryItemStore inner_;
};

// Holds the VPN API's configuration answers at the returned gate, then gives `reply`. A request can
// reach the server after the test has ended (a connect ended before its request went out), so the
// gate lives as long as the route that passes through it. The reply is fixed here, before any
// request can arrive: one scripted later would miss a request the route already holds.
std::shared_ptr<Hold> holdConfigAnswers(norvale::testing::ControlPlaneServer& api,
                                        ApiReply reply = ApiReply::json(200, testing::configBody())) {
  auto hold = std::make_shared<Hold>();
  api.route("POST", testing::kConfigPath, [hold, reply](const norvale::testing::ApiRequest&) {
    hold->pass();
    return reply;
  });
  return hold;
}

TEST_F(VpnConnectRoadTest, AConnectADropAndTheLaddersRedialEndConnectedWithDnsResumedBetween) {
  road->connectVpn("eu-west-1");
  EXPECT_TRUE(p.suite().flag("v2.protectionIntent"));
  EXPECT_TRUE(protection().isConnecting);
  EXPECT_EQ(protection().extensionState.get(), ExtensionState::initializing);
  waitForStage("Verifying connection\u2026", 1);
  advance(3s);  // the tunnel is up a second later, the extension reports the VPN a second after
  EXPECT_EQ(stageLines(), (std::vector<std::string>{"Generating secure keys\u2026", "Requesting VPN configuration\u2026",
                                                    "Starting secure tunnel\u2026", "Verifying connection\u2026",
                                                    "Connected"}));
  EXPECT_TRUE(logged("info VPN: Connect requested: region=eu-west-1"));
  EXPECT_TRUE(logged("info VPN: Tunnel connectivity verified (attempt 1)"));
  EXPECT_EQ(state(), "Connected");
  EXPECT_EQ(p.suite().string("vpnRegion"), "eu-west-1");
  EXPECT_TRUE(p.suite().flag("vpnWasConnected"));
  EXPECT_EQ(core.eventKinds(), (std::vector<std::string>{"user_connect", "config_fetched", "tunnel_up"}));
  advance(60s);
  EXPECT_FALSE(logged("warning VPN: Connect to eu-west-1 timed out (30s) \u2014 falling back to DNS"))
      << "the VPN report stopped the time-out";

  // The tunnel drops: the protection controller hands it to the ladder, which gives DNS protection
  // back while it waits to redial, and the redial connects again.
  dropAndRedial();
  EXPECT_TRUE(logged("warning VPN: Tunnel dropped unexpectedly \u2014 handing to the session ladder"));
  EXPECT_EQ(configRequests().size(), 2u);
  EXPECT_EQ(std::get<std::string>(tunnels->starts().back().options.at("wgConfig")),
            platform::ScriptedTunnelSystem::redactedSecret(*coordinator().lastWgConfig()));
}

// Whatever ends the session while it dials again after a drop (Disable Protection, Disconnect,
// Cancel, the session giving up), before its bring-up or while the bring-up waits for the tunnel
// before it to stop, ends the dial: no VPN comes up after it, and no stage or polling is left
// behind.
TEST_F(VpnConnectRoadTest, WhateverEndsTheSessionWhileItRedialsEndsItsBringUp) {
  const std::vector<platform::ScriptedTunnelSystem::StatusStep> normalStop{{0s, TunnelStatus::disconnecting},
                                                                           {200ms, TunnelStatus::disconnected}};
  const auto disable = [&] { protection().disableProtection(); };
  const auto disconnect = [&] { road->disconnectVpn(); };
  const auto cancel = [&] { road->cancelVpnConnect(); };
  // The core's answer to the next step: the reconnect budget is spent, DNS protection comes back.
  const auto givesUp = [&] {
    const uint64_t g = coordinator().driverGeneration();
    json session = core.lastAnswer().value()["session"];
    session["state"] = "Failed";
    core.script(json{{"session", session},
                     {"state", "Failed"},
                     {"generation", g},
                     {"actions", json::array({json{{"ResumeDnsProtection", {{"generation", g}}}},
                                              json{{"ReportTerminal",
                                                    {{"generation", g}, {"reason", "ReconnectBudgetExhausted"}}}}})},
                     {"awaiting_network", false},
                     {"next_tick_due_ms", nullptr}}
                    .dump());
    coordinator().tunnelDown(g, false);
  };
  const struct {
    const char* name;
    bool duringBringUp;  // else 5 s after the drop, before the redial's configuration
    std::function<void()> act;
    bool turnsOff;
    const char* sessionAfter;
  } rows[] = {
      {"Disable before the bring-up", false, disable, true, "Idle"},
      {"Disable during the bring-up", true, disable, true, "Idle"},
      {"Disconnect during the bring-up", true, disconnect, false, "Idle"},
      {"Cancel during the bring-up", true, cancel, false, "Idle"},
      // Last: the session is left failed, as the core left it.
      {"The session gives up during the bring-up", true, givesUp, false, "Failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    connectToTheVpn();
    ASSERT_EQ(state(), "Connected");
    tunnels->runStatusScript(tunnels->configurationIds().front(), {{0s, TunnelStatus::disconnected}});
    advance(5s);
    ASSERT_EQ(state(), "Connecting");
    tunnels->setConnectedStateScript({{0s, "initializing"}, {1s, "protectedVpn"}});
    if (row.duringBringUp) {
      // The DNS tunnel the bring-up stops takes 2 s to go.
      tunnels->setStopScript({{0s, TunnelStatus::disconnecting}, {2s, TunnelStatus::disconnected}});
      for (int i = 0; i < 120 && protection().vpnStage.get() != Stage::startingTunnel; ++i) advance(500ms);
      ASSERT_EQ(protection().vpnStage.get(), Stage::startingTunnel);
    }
    const size_t starts = tunnels->starts().size();
    // A tunnel started from here on runs DNS protection.
    tunnels->setConnectedStateScript({{0s, "initializing"}, {1s, "protectedDoH"}});
    row.act();
    advance(60s);
    tunnels->setStopScript(normalStop);
    const std::vector<platform::ScriptedTunnelSystem::StartRecord> all = tunnels->starts();
    EXPECT_TRUE(std::none_of(all.begin() + static_cast<std::ptrdiff_t>(starts), all.end(),
                             [&](const auto& start) { return startedWithVpn(start); }))
        << "a VPN was started after the session ended";
    EXPECT_EQ(state(), row.sessionAfter);
    const std::optional<Stage> stage = protection().vpnStage.get();
    EXPECT_TRUE(!stage || *stage == Stage::failed) << "a stage says a VPN is connected or coming";
    EXPECT_FALSE(protection().statePollingTimer.pending());
    EXPECT_FALSE(logged("info VPN: A VPN reported after its connect ended \u2014 ignored"));
    EXPECT_EQ(p.suite().flag("v2.protectionIntent"), !row.turnsOff);
    EXPECT_EQ(protection().isProtected.get(), !row.turnsOff);
    EXPECT_EQ(protection().extensionState.get(),
              row.turnsOff ? ExtensionState::disabled : ExtensionState::protectedDoH);
    if (row.turnsOff) {
      EXPECT_EQ(pm->tunnelManager->connection()->status(), TunnelStatus::disconnected) << "protection is off";
      protection().enableProtection();
      advance(3s);
      ASSERT_EQ(protection().extensionState.get(), ExtensionState::protectedDoH);
    }
  }
}

TEST_F(VpnConnectRoadTest, FailureExitsShowTheirTextAndEndTheSession) {
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string text;
    int enrollments;
  } rows[] = {
      {"no keys",
       [&] {
         keys->purge();
         keystore->inject(platform::KeystoreOperation::add, platform::sec_status::io);
       },
       "Failed to generate VPN keys.", 0},
      {"no DNS servers", [&] { api().script("POST", testing::kConfigPath, ApiReply::json(200, testing::configBody("[]"))); },
       "VPN server did not provide any DNS servers.", 0},
      {"a configuration error",
       [&] { api().script("POST", testing::kConfigPath, ApiReply::json(404, R"({"message":"No such region"})")); },
       "VPN configuration error: No such region", 0},
      {"unauthorized", [&] { api().script("POST", testing::kConfigPath, ApiReply::json(403, "")); },
       "Device not authorized for VPN. Please re-open the app to re-enroll.", 1},
  };
  size_t failures = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    const size_t mark = core.steps();
    const int enrolledBefore = enrollments;
    road->connectVpn("eu-west-1");
    waitForStage("Connection failed", ++failures);
    EXPECT_EQ(protection().errorMessage.get(), row.text);
    EXPECT_EQ(protection().extensionState.get(), ExtensionState::error);
    EXPECT_FALSE(protection().isConnecting);
    EXPECT_FALSE(protection().vpnConnectTimeoutTimer.pending());
    EXPECT_EQ(kindsSince(mark), (std::vector<std::string>{"user_connect", "user_disconnect"}));
    EXPECT_EQ(enrollments - enrolledBefore, row.enrollments);
    EXPECT_TRUE(tunnels->starts().empty()) << "DNS protection is left as it was";
    advance(11s);  // the session's disconnect ends
    EXPECT_EQ(state(), "Idle");
  }
}

TEST_F(VpnConnectRoadTest, TheTimeOutActsOnlyForTheNewestConnectAndNotOverTheVpn) {
  const std::string timedOut = "warning VPN: Connect to eu-west-1 timed out (30s) \u2014 falling back to DNS";
  api().route("POST", testing::kConfigPath, [](const norvale::testing::ApiRequest&) {
    return ApiReply::json(200, testing::configBody(R"(["10.64.0.1"])", -5));
  });
  // A tunnel that never comes up; a second connect 10 s after the first.
  tunnels->setStartScript({{0s, TunnelStatus::connecting}});
  road->connectVpn("eu-west-1");
  waitForStage("Verifying connection\u2026", 1);
  EXPECT_EQ(core.events()[1]["keepalive_secs"], 0) << "a negative keep-alive is sent as 0";
  advance(10s);
  road->connectVpn("eu-west-1");
  waitForStage("Starting secure tunnel\u2026", 2);
  advance(1s);  // the restart waits for the old tunnel to stop
  EXPECT_EQ(stageCount("Verifying connection\u2026"), 2u);
  advance(20s);
  EXPECT_FALSE(logged(timedOut)) << "the first timer was replaced";
  const size_t mark = core.steps();
  advance(10s);
  EXPECT_TRUE(logged(timedOut));
  EXPECT_EQ(kindsSince(mark).front(), "user_disconnect");
  EXPECT_EQ(protection().vpnStage.get(), Stage::failed);
  // The VPN's tunnel was stopped, then DNS protection resumed, which cleared the text.
  EXPECT_EQ(protection().errorMessage.get(), std::nullopt);
  EXPECT_EQ(protection().extensionState.get(), ExtensionState::initializing);
  EXPECT_FALSE(tunnels->starts().back().options.contains("wgConfig"));

}

TEST(VpnCannotStartText, SaysTheReasonOnceWithoutTheToolsOutput) {
  const struct {
    const char* reason;
    const char* text;
  } rows[] = {
      {"The tunnel is still stopping.",
       "VPN couldn\u2019t start (The tunnel is still stopping). Reverted to DNS protection."},
      {"the VPN cannot start: WireGuard needs both ip and wg, and wg was not found",
       "VPN couldn\u2019t start (WireGuard needs both ip and wg, and wg was not found). Reverted to DNS protection."},
      {"the VPN cannot start: kernel WireGuard: ip link add dev wg0 type wireguard: exit status 2 (RTNETLINK "
       "answers: Operation not permitted)",
       "VPN couldn\u2019t start (kernel WireGuard: ip link add dev wg0 type wireguard: exit status 2). Reverted to "
       "DNS protection."},
      // A text cut inside the tool's output, and one that is nothing but output.
      {"the VPN cannot start: the kernel has no WireGuard (ip link add dev wg0: exit status 2 (Error:",
       "VPN couldn\u2019t start (the kernel has no WireGuard). Reverted to DNS protection."},
      {"(exit status 1)", "VPN couldn\u2019t start ((exit status 1)). Reverted to DNS protection."},
  };
  for (const auto& row : rows) EXPECT_EQ(VpnConnectRoad::cannotStartText(row.reason), row.text) << row.reason;
}

// A tunnel host that ends every start before it is up (one that cannot make its interface, or
// whose link another application holds): the connect ends at once with the host's reason, and its
// window says that DNS protection is back only once it is.
TEST_F(VpnConnectRoadTest, AConnectOverATunnelHostThatEndsAtOnceEndsWithTheHostsReason) {
  startDnsProtection();
  tunnels->setStartScript({{0s, TunnelStatus::connecting}, {1s, TunnelStatus::disconnected}});
  road->connectVpn("eu-west-1");
  waitForVerifying();
  // The tunnel system tells why the host ended before its status shows it.
  const std::string problem = "the tunnel host ended with exit status 3: cannot open /dev/net/tun: No such device";
  protection().noteTunnelProblem(problem);
  const size_t vpnStarts = tunnels->starts().size();
  advance(1s);
  EXPECT_EQ(protection().vpnStage.get(), Stage::failed) << "at once, not at the time-out";
  const std::string failure = "VPN couldn\u2019t start (" + problem + ").";
  ASSERT_EQ(protection().vpnFailureText.get(), failure + " Reverted to DNS protection.");
  const auto shown = [&] { return menubar::VpnConnectionProgressView::failureShown(*protection().vpnFailureText.get(), protection()); };

  // DNS protection is started again, and its tunnel ends before it is up as well.
  advance(3s);
  EXPECT_TRUE(logged("warning Protection: Tunnel stopped before it came up \u2014 retrying with back-off"));
  const std::vector<platform::ScriptedTunnelSystem::StartRecord> starts = tunnels->starts();
  EXPECT_TRUE(std::any_of(starts.begin() + static_cast<std::ptrdiff_t>(vpnStarts), starts.end(),
                          [&](const auto& start) { return !startedWithVpn(start); }))
      << "DNS protection was started again";
  EXPECT_FALSE(protection().isProtected);
  EXPECT_EQ(shown(), failure + " Protection is not running.");

  // The host comes up at a later try: now DNS protection is back.
  tunnels->setStartScript({{0s, TunnelStatus::connecting}, {1s, TunnelStatus::connected}});
  advance(120s);
  ASSERT_EQ(protection().extensionState.get(), ExtensionState::protectedDoH);
  EXPECT_EQ(shown(), failure + " Reverted to DNS protection.");
  EXPECT_FALSE(logged("warning VPN: Connect to eu-west-1 timed out (30s) \u2014 falling back to DNS"));
  EXPECT_TRUE(protection().vpnConnectTask->done());
}

TEST_F(VpnConnectRoadTest, ATimeOutWhileTheOldTunnelStillReportsTheVpnDoesNothing) {
  road->connectVpn("eu-west-1");
  waitForStage("Verifying connection\u2026", 1);
  advance(3s);
  ASSERT_EQ(state(), "Connected");
  // A region change while connected, whose configuration answer is slow: the connected tunnel
  // still reports the VPN when the time-out fires.
  api().script("POST", testing::kConfigPath, ApiReply::stalled());
  const size_t mark = core.steps();
  const size_t verified = loggedTimes("info VPN: Post-connect sentinel verified \u2014 declaring Connected");
  road->connectVpn("us-east-1");
  waitForStage("Requesting VPN configuration\u2026", 2);
  advance(31s);
  EXPECT_EQ(protection().extensionState.get(), ExtensionState::protectedVpn) << "the old tunnel reports";
  EXPECT_FALSE(logged("warning VPN: Connect to us-east-1 timed out (30s) \u2014 falling back to DNS"));
  EXPECT_EQ(protection().vpnStage.get(), Stage::requestingConfig);
  EXPECT_EQ(protection().errorMessage.get(), std::nullopt);
  EXPECT_EQ(eventsSince(mark), std::vector<std::string>{"user_connect"}) << "neither confirmed nor ended";
  EXPECT_EQ(loggedTimes("info VPN: Post-connect sentinel verified \u2014 declaring Connected"), verified);
  EXPECT_TRUE(protection().vpnConnectTimeoutTimer.pending()) << "the stage still has a time-out";
  api().release_stalled();
}

TEST_F(VpnConnectRoadTest, ARegionChangeWhileConnectedIsConfirmedOnlyByTheNewTunnel) {
  const std::shared_ptr<Hold> configHold = holdConfigAnswers(api());
  road->connectVpn("eu-west-1");
  waitForStage("Verifying connection\u2026", 1);
  advance(3s);
  ASSERT_EQ(state(), "Connected");

  // The old tunnel goes on reporting the VPN while the new region's configuration is requested.
  configHold->close();
  const size_t mark = core.steps();
  road->connectVpn("us-east-1");
  waitForStage(Stage::requestingConfig);
  advance(10s);
  EXPECT_EQ(protection().extensionState.get(), ExtensionState::protectedVpn);
  EXPECT_EQ(eventsSince(mark), std::vector<std::string>{"user_connect"}) << "no confirmation by the old tunnel";
  EXPECT_EQ(protection().vpnStage.get(), Stage::requestingConfig);
  EXPECT_TRUE(protection().vpnConnectTimeoutTimer.pending());

  // The new tunnel reports that it cannot run the VPN (giving no reason): the connect ends failed
  // at once, and DNS protection takes over.
  tunnels->setConnectedStateScript({{0s, "initializing"}, {1s, "error"}});
  configHold->open();
  waitForVerifying();
  advance(1s);  // the new tunnel is up
  tunnels->setConnectedStateScript({{0s, "initializing"}, {1s, "protectedDoH"}});
  advance(2s);
  EXPECT_EQ(protection().vpnStage.get(), Stage::failed);
  EXPECT_TRUE(logged("error VPN: the tunnel reports that the VPN cannot run"));
  advance(30s);
  EXPECT_FALSE(logged("warning VPN: Connect to us-east-1 timed out (30s) \u2014 falling back to DNS"));
  // The stopped tunnel completes the session's disconnect.
  EXPECT_EQ(eventsSince(mark),
            (std::vector<std::string>{"user_connect", "config_fetched", "user_disconnect", "tunnel_down"}));
  EXPECT_EQ(state(), "Idle");
  EXPECT_EQ(protection().extensionState.get(), ExtensionState::protectedDoH) << "DNS protection resumed";
  EXPECT_FALSE(startedWithVpn(tunnels->starts().back()));
  EXPECT_EQ(protection().errorMessage.get(), std::nullopt);
}

// A region the session would refuse is refused before anything is asked of it, so nothing that
// runs changes: with DNS protection alone, and with the VPN, whose owner stays and whose drop the
// session dials again. The window names the refused region once.
TEST_F(VpnConnectRoadTest, ARegionTheSessionWouldRefuseChangesNothingThatRuns) {
  startDnsProtection();
  p.suite().set("v2.protectionIntent", false);  // as a connect that asked nothing leaves it
  const size_t dnsStarts = tunnels->starts().size();
  road->connectVpn("EU-Central");
  advance(1s);
  EXPECT_EQ(state(), "Idle");
  EXPECT_TRUE(core.eventKinds().empty()) << "the session was asked";
  EXPECT_EQ(protection().vpnFailureText.get(), "The VPN can\u2019t use the region \u201cEU-Central\u201d.");
  EXPECT_EQ(protection().extensionState.get(), ExtensionState::protectedDoH);
  EXPECT_FALSE(protection().isConnecting.get());
  EXPECT_FALSE(p.suite().flag("v2.protectionIntent"));
  EXPECT_EQ(tunnels->starts().size(), dnsStarts);
  p.suite().set("v2.protectionIntent", true);

  connectToTheVpn();
  ASSERT_EQ(state(), "Connected");
  const std::shared_ptr<protection::VpnAttempt> owner = protection().vpnAttempt;
  const size_t steps = core.steps();
  const size_t starts = tunnels->starts().size();
  const size_t requests = configRequests().size();
  road->connectVpn("EU-Central");
  advance(5s);
  EXPECT_EQ(core.steps(), steps);
  EXPECT_TRUE(protection().owns(owner)) << "the running VPN lost its owner";
  EXPECT_EQ(protection().extensionState.get(), ExtensionState::protectedVpn);
  EXPECT_EQ(protection().vpnStage.get(), Stage::failed);
  EXPECT_EQ(protection().vpnFailureText.get(),
            "The VPN can\u2019t use the region \u201cEU-Central\u201d. Still connected to eu-west-1.");
  EXPECT_EQ(protection().errorMessage.get(), std::nullopt) << "told in the window, not over the menu";
  EXPECT_EQ(loggedTimes("warning VPN: region \"EU-Central\" refused: not a region id the VPN can use \u2014 the "
                        "running VPN stays"),
            1u);
  EXPECT_EQ(p.suite().string("vpnRegion"), "eu-west-1");
  EXPECT_EQ(tunnels->starts().size(), starts);
  EXPECT_EQ(configRequests().size(), requests);

  // The tunnel drops: the session dials eu-west-1 again.
  dropAndRedial();
  EXPECT_EQ(json::parse(configRequests().back().body)["region"], "eu-west-1");
}

TEST_F(VpnConnectRoadTest, EveryWayOutOfAConnectEndsInItsOwnState) {
  // Held steps: the keystore behind the key step, and the VPN API's configuration answer.
  Hold keyHold;
  road = VpnConnectRoad::create({.protection = pm,
                                 .session = link,
                                 .api = client(),
                                 .keys = std::make_shared<WireGuardKeyManager>(std::make_shared<platform::Keystore>(
                                     std::make_shared<HeldItemStore>(keyHold),
                                     std::make_shared<platform::MemoryItemStore>(), nullptr)),
                                 .certs = certs,
                                 .core = corePolicy,
                                 .preferences = p.preferences,
                                 .clocks = p.loop.shared_virtual_clocks(),
                                 .log = p.log});
  const std::shared_ptr<Hold> configHold = holdConfigAnswers(api());
  const std::vector<platform::ScriptedTunnelSystem::StatusStep> normalStart{{0s, TunnelStatus::connecting},
                                                                            {1s, TunnelStatus::connected}};
  const std::vector<platform::ScriptedTunnelSystem::StatusStep> normalStop{{0s, TunnelStatus::disconnecting},
                                                                           {200ms, TunnelStatus::disconnected}};
  const std::vector<platform::ScriptedSystemExtensionService::Callback> activation{
      platform::ScriptedSystemExtensionService::Callback::finish(platform::SystemExtensionResult::completed)};
  startDnsProtection();

  const std::string cancelled = "info VPN: Connect cancelled by user \u2014 reverting to DNS";
  const std::string timedOut = "warning VPN: Connect to eu-west-1 timed out (30s) \u2014 falling back to DNS";
  const std::string checkFailed =
      "error VPN: Post-connect sentinel failed \u2014 WireGuard handshake was up but DNS did not resolve through the "
      "tunnel; reverting to DNS-only";
  const std::string verifiedLine = "info VPN: Post-connect sentinel verified \u2014 declaring Connected";
  // The host of a kernel without WireGuard keeps DNS protection and notes why the VPN cannot run,
  // with the output of the tool that told it.
  const std::string hostReason =
      "the VPN cannot start: the kernel has no WireGuard (ip link add dev norvale-wg type wireguard: exit status 2 "
      "(Error: Unknown device type.)) and wireguard-go was not found";
  const std::string cannotStartLine = "error VPN: " + hostReason;
  const std::string refusedLine = "error VPN: Tunnel start refused: The tunnel is still stopping.";
  const auto cannotRunTheVpn = [&] {
    tunnels->setConnectedStateScript({{0s, "initializing"}, {1s, "error"}});
    tunnels->setEvents(platform::bytes_of("1200 vpn.unavailable: " + hostReason + "\n"));
  };
  const auto stillStopping = [&] {
    // The tunnel before stops only at 20 s, after the restart's 3 s and its 10 s more.
    tunnels->setStopScript({{0s, TunnelStatus::disconnecting}, {20s, TunnelStatus::disconnected}});
    tunnels->failNext(platform::ScriptedTunnelSystem::Operation::start,
                      platform::PlatformError{std::string(platform::tunnelErrorDomain),
                                              platform::TunnelErrorCode::connectionFailed,
                                              "The tunnel is still stopping."},
                      2);
  };
  const std::string failedLine = "info VPN: stage: Connection failed";
  // Disable Protection: the connect ends as Cancel ends it, and protection stays off.
  const std::string turnedOff = "info VPN: Connect stopped: protection turned off";
  const auto disable = [&] { protection().disableProtection(); };
  // The extension's answer to a question asked before the way out, as it reaches the controller
  // after it: the VPN is still up, its tunnel not yet stopped.
  const auto vpnReportedLate = [&] { protection().handleExtensionStateReply(platform::bytes_of("protectedVpn")); };
  // What the progress window says once DNS protection has resumed: the way out's own text, the
  // reason said once and without the tool's output.
  const std::optional<std::string> noFailure;
  const std::optional<std::string> timedOutText(VpnConnectRoad::timedOutText);
  const std::optional<std::string> checkFailedText(PostConnectSentinel::failureText);
  const std::optional<std::string> noWireGuardText(
      "VPN couldn\u2019t start (the kernel has no WireGuard and wireguard-go was not found). Reverted to DNS "
      "protection.");
  const std::optional<std::string> configErrorText("VPN configuration error: Try again later");
  const std::optional<std::string> turnedOffText(VpnConnectRoad::protectionOffText);
  const std::optional<std::string> refusedText(
      "VPN couldn\u2019t start (The tunnel is still stopping). Reverted to DNS protection.");
  ui::Desktop desktop;
  const auto progress = std::make_shared<menubar::VpnProgressWindowController>(pm, desktop, [] {});
  // The failure text the window shows; none while it shows no failure.
  const auto windowFailureText = [&]() -> std::optional<std::string> {
    if (!progress->window) return std::nullopt;  // a cancel closes it
    const std::string screen = ui::render(progress->window->contentView->body());
    const std::string warning = "\u26A0\n";
    const size_t at = screen.find(warning);
    if (at == std::string::npos) return std::nullopt;
    const size_t from = at + warning.size();
    return screen.substr(from, screen.find('\n', from) - from);
  };
  // Every failure text the window shows, in order, each once: read after each published change.
  const auto shownTexts = std::make_shared<std::vector<std::string>>();
  const platform::Subscription recording = pm->objectWillChange.observe([shownTexts, progress] {
    platform::main_loop().post([shownTexts, progress] {
      if (!progress->window) return;
      const std::string screen = ui::render(progress->window->contentView->body());
      const size_t at = screen.find("\u26A0\n");
      if (at == std::string::npos) return;
      const std::string text = screen.substr(at + 4, screen.find('\n', at + 4) - at - 4);
      if (shownTexts->empty() || shownTexts->back() != text) shownTexts->push_back(text);
    });
  });
  const std::vector<std::string> beforeConfig{"user_connect", "user_disconnect"};
  const std::vector<std::string> afterConfig{"user_connect", "config_fetched", "user_disconnect"};
  // Over the VPN of another region, the stop of that VPN completes the session's disconnect.
  const std::vector<std::string> overVpnBeforeConfig{"user_connect", "user_disconnect", "tunnel_down"};
  const std::vector<std::string> overVpnAfterConfig{"user_connect", "config_fetched", "user_disconnect", "tunnel_down"};
  const auto none = [] {};
  size_t requestsBefore = 0;
  const auto cancel = [&] { road->cancelVpnConnect(); };
  const auto reach = [&](Stage stage) { return [&, stage] { waitForStage(stage); }; };
  const struct {
    const char* name;
    bool overVpn;                   // the connect changes the region of a connected VPN
    std::function<void()> arrange;  // before the connect
    std::function<void()> reach;    // from the connect to the moment of the way out
    std::function<void()> act;
    const std::string& exitLine;
    std::optional<Stage> stage;
    const std::vector<std::string>& events;
    const std::optional<std::string>& shown;  // by the progress window at the end
  } rows[] = {
      {"Cancel while generating keys", false, [&] { keyHold.close(); }, reach(Stage::generatingKeys), cancel,
       cancelled, std::nullopt, beforeConfig, noFailure},
      {"Cancel while requesting the configuration", false, [&] { configHold->close(); },
       reach(Stage::requestingConfig), cancel, cancelled, std::nullopt, beforeConfig, noFailure},
      {"Cancel while restarting the tunnel, the start of DNS protection first", false, none,
       reach(Stage::startingTunnel), cancel, cancelled, std::nullopt, afterConfig, noFailure},
      {"Cancel while restarting the tunnel, with a slow extension activation", false,
       [&] {
         extensionService->scriptActivation({platform::ScriptedSystemExtensionService::Callback::finish(
             platform::SystemExtensionResult::completed, 10s)});
       },
       reach(Stage::startingTunnel), cancel, cancelled, std::nullopt, afterConfig, noFailure},
      {"Cancel while verifying", false, none, [&] { waitForVerifying(); }, cancel, cancelled, std::nullopt,
       afterConfig, noFailure},
      {"Cancel while verifying, the VPN reported after", false, none, [&] { waitForVerifyingOnTheNewTunnel(); },
       [&] {
         cancel();
         vpnReportedLate();
       },
       cancelled, std::nullopt, afterConfig, noFailure},
      {"Time-out while generating keys", false, [&] { keyHold.close(); }, reach(Stage::generatingKeys),
       [&] { advance(30s); }, timedOut, Stage::failed, beforeConfig, timedOutText},
      {"Time-out while requesting the configuration", false, [&] { configHold->close(); },
       reach(Stage::requestingConfig), [&] { advance(30s); }, timedOut, Stage::failed, beforeConfig, timedOutText},
      {"Time-out while restarting the tunnel", false, [&] { keyHold.close(); },
       [&] {
         // The keys come at 28 s; the old tunnel then takes its whole 3 s to stop.
         waitForStage(Stage::generatingKeys);
         advance(28s);
         tunnels->setStopScript({{0s, TunnelStatus::disconnecting}});
         keyHold.open();
         waitForStage(Stage::startingTunnel);
       },
       [&] { advance(2s); }, timedOut, Stage::failed, afterConfig, timedOutText},
      {"Time-out while verifying", false, [&] { tunnels->setStartScript({{0s, TunnelStatus::connecting}}); },
       [&] {
         waitForVerifying();
         tunnels->setStartScript(normalStart);
       },
       [&] { advance(30s); }, timedOut, Stage::failed, afterConfig, timedOutText},
      // Over DNS protection, which runs on as it was: the failure is the VPN's, not the DNS's.
      {"A configuration error", false,
       [&] { api().script("POST", testing::kConfigPath, ApiReply::json(500, R"({"message":"Try again later"})")); },
       reach(Stage::failed), none, failedLine, Stage::failed, beforeConfig, configErrorText},
      {"Disable while requesting the configuration, answered later", false, [&] { configHold->close(); },
       reach(Stage::requestingConfig), disable, turnedOff, Stage::failed, beforeConfig, turnedOffText},
      {"Disable while requesting the configuration, never answered", false,
       [&] {
         api().script("POST", testing::kConfigPath, ApiReply::stalled());
         requestsBefore = api().requests().size();
       },
       [&] {
         // Sent before the way out: a stalled answer left unused would hold the next row's request.
         waitForStage(Stage::requestingConfig);
         ASSERT_TRUE(api().wait_for_requests(requestsBefore + 1));
       },
       [&] {
         disable();
         advance(31s);
       },
       turnedOff, Stage::failed, beforeConfig, turnedOffText},
      {"Disable while verifying, the VPN reported after", false, none, [&] { waitForVerifyingOnTheNewTunnel(); },
       [&] {
         disable();
         vpnReportedLate();
       },
       turnedOff, Stage::failed, afterConfig, turnedOffText},
      {"A failed post-connect check", false, [&] { resolver->fallback = {0s, {"10.9.9.9"}}; },
       [&] {
         waitForVerifying();
         advance(3s);  // the tunnel is up and reports the VPN: the check runs
       },
       [&] { advance(10s); }, checkFailed, Stage::failed, afterConfig, checkFailedText},
      // Ended at once with the reason: by the row's end the time-out has not come.
      {"The tunnel cannot run the VPN", false, cannotRunTheVpn, [&] { waitForVerifyingOnTheNewTunnel(); },
       [&] { advance(2s); }, cannotStartLine, Stage::failed, afterConfig, noWireGuardText},
      {"The start refused while the tunnel before still stops", false, stillStopping,
       reach(Stage::startingTunnel), [&] { advance(14s); }, refusedLine, Stage::failed, afterConfig, refusedText},
      // A region change: the tunnel runs the VPN of the region before until the restart.
      {"Cancel while requesting the configuration, over a VPN", true, [&] { configHold->close(); },
       reach(Stage::requestingConfig), cancel, cancelled, std::nullopt, overVpnBeforeConfig, noFailure},
      {"A configuration error, over a VPN", true,
       [&] { api().script("POST", testing::kConfigPath, ApiReply::json(500, R"({"message":"Try again later"})")); },
       reach(Stage::failed), none, failedLine, Stage::failed, overVpnBeforeConfig, configErrorText},
      {"Time-out while requesting the configuration, over a VPN that no longer reports itself", true,
       [&] {
         configHold->close();
         tunnels->setExtensionState("error");
       },
       reach(Stage::requestingConfig), [&] { advance(30s); }, timedOut, Stage::failed, overVpnBeforeConfig,
       timedOutText},
      {"The tunnel cannot run the VPN, over a VPN", true, cannotRunTheVpn, [&] { waitForVerifyingOnTheNewTunnel(); },
       [&] { advance(2s); }, cannotStartLine, Stage::failed, overVpnAfterConfig, noWireGuardText},
      {"A failed post-connect check, over a VPN", true, [&] { resolver->fallback = {0s, {"10.9.9.9"}}; },
       [&] {
         waitForVerifying();
         advance(3s);
       },
       [&] { advance(10s); }, checkFailed, Stage::failed, overVpnAfterConfig, checkFailedText},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    tunnels->setConnectedStateScript({{0s, "initializing"}, {1s, "protectedVpn"}});
    if (row.overVpn) {
      road->connectVpn("us-east-1");
      waitForVerifying();
      advance(3s);
      ASSERT_EQ(state(), "Connected");
      ASSERT_EQ(protection().extensionState.get(), ExtensionState::protectedVpn);
    }
    row.arrange();
    const size_t mark = core.steps();
    const size_t exits = loggedTimes(row.exitLine);
    const size_t verified = loggedTimes(verifiedLine);
    progress->showVpnProgressWindow([] {});  // as the menu's Connect VPN does
    shownTexts->clear();
    road->connectVpn("eu-west-1");
    row.reach();
    const size_t startsBefore = tunnels->starts().size();
    // A tunnel started from here on runs DNS protection.
    tunnels->setConnectedStateScript({{0s, "initializing"}, {1s, "protectedDoH"}});
    row.act();
    keyHold.open();
    configHold->open();
    advance(15s);
    waitFor([&] { return protection().vpnConnectTask->done(); });
    tunnels->setStartScript(normalStart);
    tunnels->setStopScript(normalStop);
    extensionService->scriptActivation(activation);
    resolver->fallback = {0s, {"127.0.0.254"}};
    tunnels->setEvents(std::nullopt);

    api().release_stalled();

    // Protection turned off during the connect stays off; every other way out ends in DNS protection.
    const bool turnedOffRow = row.exitLine == turnedOff;
    EXPECT_EQ(loggedTimes(row.exitLine), exits + 1);
    EXPECT_EQ(protection().vpnStage.get(), row.stage);
    EXPECT_FALSE(protection().statePollingTimer.pending());
    EXPECT_FALSE(protection().vpnConnectTimeoutTimer.pending());
    EXPECT_EQ(protection().errorMessage.get(), std::nullopt);
    EXPECT_EQ(windowFailureText(), row.shown);
    EXPECT_TRUE(std::none_of(shownTexts->begin(), shownTexts->end(),
                             [](const std::string& text) { return text.ends_with("Protection is not running."); }))
        << "on its way back to DNS protection the window said it was not running";
    EXPECT_EQ(protection().extensionState.get(),
              turnedOffRow ? ExtensionState::disabled : ExtensionState::protectedDoH)
        << "DNS protection is back, unless it was turned off";
    EXPECT_EQ(protection().isProtected.get(), !turnedOffRow);
    EXPECT_EQ(eventsSince(mark), row.events);
    EXPECT_EQ(state(), "Idle");
    const std::vector<platform::ScriptedTunnelSystem::StartRecord> starts = tunnels->starts();
    EXPECT_TRUE(std::none_of(starts.begin() + static_cast<std::ptrdiff_t>(startsBefore), starts.end(),
                             [&](const auto& start) { return startedWithVpn(start); }))
        << "a VPN configuration was started after the way out";
    if (turnedOffRow) {
      EXPECT_EQ(pm->tunnelManager->connection()->status(), TunnelStatus::disconnected) << "protection is off";
    } else {
      EXPECT_FALSE(startedWithVpn(starts.back()));
    }
    EXPECT_EQ(loggedTimes(verifiedLine), verified);
    EXPECT_EQ(p.suite().flag("vpnWasConnected"), row.overVpn) << "kept from the VPN before";
    p.suite().set("vpnWasConnected", false);
    if (turnedOffRow) {
      // Protection on again for the rows after.
      protection().enableProtection();
      advance(3s);
      ASSERT_EQ(protection().extensionState.get(), ExtensionState::protectedDoH);
    }
  }
}

// Two region changes in a row: the earlier connect's answer comes after the newer connect has
// connected. The earlier task runs to its end, but acts on nothing the newer one owns.
// The complete uninstall's first step ends a connect under way, as Disable Protection does: the
// configuration that answers after it starts no VPN in the middle of the removal.
TEST_F(VpnConnectRoadTest, AnUninstallEndsAConnectUnderWayAtItsFirstStep) {
  const std::shared_ptr<Hold> configHold = holdConfigAnswers(api());
  startDnsProtection();
  configHold->close();
  road->connectVpn("eu-west-1");
  waitForStage(Stage::requestingConfig);
  const size_t startsBefore = tunnels->starts().size();
  protection().beginRemoval();
  configHold->open();
  // A report of a VPN that reaches the controller after the removal began starts no check.
  protection().handleExtensionStateReply(platform::bytes_of("protectedVpn"));
  advance(15s);
  waitFor([&] { return protection().vpnConnectTask->done(); });
  EXPECT_EQ(protection().vpnStage.get(), Stage::failed);
  EXPECT_TRUE(logged("info VPN: Connect stopped: protection turned off"));
  EXPECT_FALSE(protection().vpnConnectTimeoutTimer.pending());
  EXPECT_EQ(tunnels->starts().size(), startsBefore) << "a tunnel was started after the uninstall began";
  EXPECT_FALSE(logged("info VPN: Post-connect sentinel verified \u2014 declaring Connected"));
  EXPECT_FALSE(p.suite().flag("vpnWasConnected"));
}

// Once the uninstall has begun nothing starts DNS protection or asks for the extension again,
// whatever armed it before: a re-engage armed while a connect waited, or a person's Enable that
// waited for the connect.
TEST_F(VpnConnectRoadTest, NothingStartsProtectionOnceTheUninstallHasBegun) {
  const struct {
    const char* name;
    bool enableWaitsForTheConnect;
  } rows[] = {{"a re-engage armed while the connect waits", false},
              {"a person's Enable held back for the connect", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::shared_ptr<Hold> configHold = holdConfigAnswers(api());
    connectWithProtectionOff(*configHold, row.enableWaitsForTheConnect);
    advance(2500ms);  // the stage poll finds the tunnel down
    const size_t starts = tunnels->starts().size();
    const size_t activations = extensionService->submitted().size();
    protection().beginRemoval();
    configHold->open();
    advance(30s);
    EXPECT_EQ(tunnels->starts().size(), starts) << "a tunnel was started during the removal";
    EXPECT_EQ(extensionService->submitted().size(), activations) << "the extension was asked to activate";
    EXPECT_FALSE(protection().isConnecting.get());
    EXPECT_EQ(pm->tunnelManager->connection()->status(), TunnelStatus::disconnected);
    // The uninstall given up: protection comes back as it was wanted.
    protection().endRemoval();
    advance(10s);
    EXPECT_TRUE(protection().isProtected.get());
  }
}

TEST_F(VpnConnectRoadTest, AConnectOvertakenByANewerOneChangesNothingWhenItsAnswerComesLate) {
  road->connectVpn("eu-west-1");
  waitForStage("Verifying connection\u2026", 1);
  advance(3s);
  ASSERT_EQ(state(), "Connected");
  const struct {
    const char* name;
    ApiReply late;
  } rows[] = {
      {"a late configuration", ApiReply::json(200, testing::configBody())},
      {"a late error", ApiReply::json(500, R"({"message":"Try again later"})")},
  };
  for (auto row : rows) {
    SCOPED_TRACE(row.name);
    // The earlier region's answer is held until released; the other is answered at once.
    row.late.stall = true;
    api().route("POST", testing::kConfigPath, [&](const norvale::testing::ApiRequest& request) {
      const bool earlier = std::string(request.body.begin(), request.body.end()).find("us-east-1") != std::string::npos;
      return earlier ? row.late : ApiReply::json(200, testing::configBody());
    });
    const size_t requests = api().requests().size();
    const size_t mark = core.steps();
    const size_t starts = tunnels->starts().size();
    const size_t failed = stageCount("Connection failed");
    road->connectVpn("us-east-1");
    const std::optional<platform::TaskHandle> earlier = protection().vpnConnectTask;
    waitForStage(Stage::requestingConfig);
    ASSERT_TRUE(api().wait_for_requests(requests + 1));
    road->connectVpn("ap-south-1");
    waitForVerifying();
    advance(3s);
    ASSERT_EQ(state(), "Connected");

    api().release_stalled();
    waitFor([&] { return earlier->done(); });
    advance(10s);
    EXPECT_EQ(p.suite().string("vpnRegion"), "ap-south-1") << "the last choice";
    EXPECT_EQ(tunnels->starts().size(), starts + 1) << "one restart, the newer connect's";
    EXPECT_EQ(stageCount("Connection failed"), failed);
    EXPECT_EQ(protection().vpnStage.get(), Stage::connected);
    EXPECT_EQ(protection().errorMessage.get(), std::nullopt);
    EXPECT_EQ(protection().extensionState.get(), ExtensionState::protectedVpn);
    EXPECT_EQ(eventsSince(mark),
              (std::vector<std::string>{"user_connect", "user_connect", "config_fetched", "tunnel_up"}));
    EXPECT_EQ(state(), "Connected");
  }

  // Overtaken while it restarts the tunnel (waiting for the old one to stop): only the newer
  // configuration is started. The two regions' configurations differ in their keep-alive.
  api().route("POST", testing::kConfigPath, [](const norvale::testing::ApiRequest& request) {
    const bool earlier = std::string(request.body.begin(), request.body.end()).find("us-east-1") != std::string::npos;
    return ApiReply::json(200, testing::configBody(R"(["10.64.0.1"])", earlier ? 21 : 25));
  });
  const size_t mark = core.steps();
  const size_t starts = tunnels->starts().size();
  const size_t restarts = stageCount("Starting secure tunnel\u2026");
  road->connectVpn("us-east-1");
  waitForStage("Starting secure tunnel\u2026", restarts + 1);
  road->connectVpn("ap-south-1");
  waitForStage("Starting secure tunnel\u2026", restarts + 2);
  advance(1s);
  advance(3s);
  ASSERT_EQ(tunnels->starts().size(), starts + 1);
  ASSERT_TRUE(coordinator().lastWgConfig());
  EXPECT_NE(coordinator().lastWgConfig()->find("PersistentKeepalive = 25"), std::string::npos);
  EXPECT_EQ(std::get<std::string>(tunnels->starts().back().options.at("wgConfig")),
            platform::ScriptedTunnelSystem::redactedSecret(*coordinator().lastWgConfig()))
      << "the newer connect's configuration";
  EXPECT_EQ(p.suite().string("vpnRegion"), "ap-south-1");
  EXPECT_EQ(protection().vpnStage.get(), Stage::connected);
  EXPECT_EQ(eventsSince(mark), (std::vector<std::string>{"user_connect", "config_fetched", "user_connect",
                                                         "config_fetched", "tunnel_up"}));
  EXPECT_EQ(state(), "Connected");
}

// A newer connect whose VPN is reported while the check of an earlier one still runs (its first
// resolution takes 20 s) is checked once that one ends, and ends Connected.
TEST_F(VpnConnectRoadTest, ANewerConnectWhileAnEarlierCheckRunsEndsConnected) {
  const struct {
    const char* name;
    bool cancelFirst;  // else another region while verifying
  } rows[] = {{"Cancel, then Connect again", true}, {"another region while verifying", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    tunnels->setConnectedStateScript({{0s, "initializing"}, {1s, "protectedVpn"}});
    resolver->script = {{20s, {"127.0.0.254"}}};
    road->connectVpn("eu-west-1");
    waitForVerifyingOnTheNewTunnel();
    advance(1s);
    ASSERT_TRUE(protection().vpnSentinelCheckInFlight()) << "the first check resolves for 20 s";
    if (row.cancelFirst) {
      tunnels->setConnectedStateScript({{0s, "initializing"}, {1s, "protectedDoH"}});
      road->cancelVpnConnect();
      advance(3s);
      ASSERT_EQ(protection().extensionState.get(), ExtensionState::protectedDoH);
      tunnels->setConnectedStateScript({{0s, "initializing"}, {1s, "protectedVpn"}});
      road->connectVpn("eu-west-1");
    } else {
      road->connectVpn("us-east-1");
    }
    // The keys and the configuration come in real time: the clock moves on once the tunnel restarts.
    waitForVerifying();
    for (int i = 0; i < 120; ++i) advance(1s);
    EXPECT_EQ(protection().vpnStage.get(), Stage::connected);
    EXPECT_EQ(state(), "Connected");
    EXPECT_FALSE(protection().vpnConnectTimeoutTimer.pending());
    EXPECT_FALSE(protection().statePollingTimer.pending());
    EXPECT_FALSE(protection().vpnSentinelCheckInFlight());
  }
}

// Disconnect does not stop a connect that is still waiting, but the person chose DNS protection:
// a configuration that comes later starts no VPN and reports nothing.
TEST_F(VpnConnectRoadTest, AConnectStillWaitingAtADisconnectActsOnNothingAfterIt) {
  ApiReply late = ApiReply::json(200, testing::configBody());
  late.stall = true;
  api().route("POST", testing::kConfigPath, [&](const norvale::testing::ApiRequest&) { return late; });
  const size_t requests = api().requests().size();
  road->connectVpn("eu-west-1");
  const std::optional<platform::TaskHandle> connect = protection().vpnConnectTask;
  waitForStage(Stage::requestingConfig);
  ASSERT_TRUE(api().wait_for_requests(requests + 1));
  // What the tunnel reports once DNS protection is back.
  tunnels->setConnectedStateScript({{0s, "initializing"}, {1s, "protectedDoH"}});
  const size_t mark = core.steps();
  road->disconnectVpn();
  advance(3s);
  ASSERT_EQ(protection().extensionState.get(), ExtensionState::protectedDoH);
  const size_t starts = tunnels->starts().size();

  api().release_stalled();
  waitFor([&] { return connect->done(); });
  advance(40s);
  EXPECT_EQ(tunnels->starts().size(), starts) << "no VPN after the disconnect";
  EXPECT_EQ(protection().vpnStage.get(), std::nullopt);
  EXPECT_EQ(protection().extensionState.get(), ExtensionState::protectedDoH);
  EXPECT_EQ(eventsSince(mark), std::vector<std::string>{"user_disconnect"});
  EXPECT_FALSE(p.suite().flag("vpnWasConnected"));
}

TEST_F(VpnConnectRoadTest, CancelAndDisconnectReturnToDnsProtection) {
  road->connectVpn("eu-west-1");
  waitForStage("Verifying connection\u2026", 1);
  size_t mark = core.steps();
  road->cancelVpnConnect();
  EXPECT_EQ(kindsSince(mark), std::vector<std::string>{"user_disconnect"}) << "told before returning";
  EXPECT_EQ(protection().vpnStage.get(), std::nullopt);
  EXPECT_FALSE(protection().statePollingTimer.pending());
  EXPECT_TRUE(logged("info VPN: Connect cancelled by user \u2014 reverting to DNS"));
  EXPECT_EQ(protection().extensionState.get(), ExtensionState::initializing) << "DNS protection starts";
  advance(40s);
  EXPECT_FALSE(logged("warning VPN: Connect to eu-west-1 timed out (30s) \u2014 falling back to DNS"));

  // A disconnect stops the tunnel and waits for it before resuming; without a configuration at
  // once.
  p.suite().set("vpnWasConnected", true);
  mark = core.steps();
  const size_t stops = tunnels->stopCount();
  road->disconnectVpn();
  EXPECT_EQ(kindsSince(mark), std::vector<std::string>{"user_disconnect"});
  EXPECT_FALSE(p.suite().flag("vpnWasConnected"));
  EXPECT_TRUE(protection().suppressAutoReinvoke);
  advance(1s);
  EXPECT_EQ(tunnels->stopCount(), stops + 1);
  EXPECT_FALSE(protection().suppressAutoReinvoke);
  EXPECT_TRUE(logged("info VPN: Disconnecting VPN \u2014 returning to DNS protection"));

  pm->tunnelManager = nullptr;
  p.suite().set("v2.protectionIntent", false);
  road->disconnectVpn();
  p.loop.run_until_idle();
  EXPECT_FALSE(protection().suppressAutoReinvoke);
  EXPECT_TRUE(logged("info Protection: not resuming DNS protection (VPN disconnected): user has it disabled"));
}

// Whatever still waits from before the newest connect (a failed check's stop, DNS protection's
// return, a start that did not know of the connect), the newest connect owns the tunnel: it ends
// Connected on its own VPN, started once, its session holds it, and a later drop dials again.
TEST_F(VpnConnectRoadTest, TheNewestConnectOwnsTheTunnelWhateverWaitedBeforeIt) {
  using Steps = std::vector<platform::ScriptedTunnelSystem::StatusStep>;
  const Steps normalStop{{0s, TunnelStatus::disconnecting}, {200ms, TunnelStatus::disconnected}};
  const auto reportVpn = [&] { tunnels->setConnectedStateScript({{0s, "initializing"}, {1s, "protectedVpn"}}); };
  const auto reportDns = [&] { tunnels->setConnectedStateScript({{0s, "initializing"}, {1s, "protectedDoH"}}); };
  // A connect whose post-connect check fails while its tunnel takes `stop` to stop; Retry comes
  // `after` the failure.
  const auto failedCheck = [&](platform::Nanos stop, platform::Nanos after) {
    return [&, stop, after] {
      resolver->fallback = {0s, {"10.9.9.9"}};
      reportVpn();
      road->connectVpn("eu-west-1");
      waitForVerifying();
      tunnels->setStopScript({{0s, TunnelStatus::disconnecting}, {stop, TunnelStatus::disconnected}});
      for (int i = 0; i < 200 && protection().vpnStage.get() != Stage::failed; ++i) advance(100ms);
      ASSERT_EQ(protection().vpnStage.get(), Stage::failed);
      resolver->fallback = {0s, {"127.0.0.254"}};
      advance(after);
    };
  };
  // DNS protection running (the rows before leave a VPN), its tunnel stopping as `stop` says.
  const auto dnsRuns = [&](Steps stop) {
    return [&, stop] {
      reportDns();
      road->disconnectVpn();
      advance(3s);
      ASSERT_EQ(protection().extensionState.get(), ExtensionState::protectedDoH);
      tunnels->setStopScript(stop);
    };
  };
  const std::string notStarted = "info Protection: DNS protection not started: a VPN is being connected";
  const auto none = [] {};
  const struct {
    const char* name;
    std::function<void()> before;  // up to the connect
    std::function<void()> during;  // once the connect restarts the tunnel
  } rows[] = {
      {"Retry at once on a failed check whose stop takes 2.5 s", failedCheck(2500ms, 0s), none},
      {"Retry 300 ms into a failed check's 600 ms stop", failedCheck(600ms, 300ms), none},
      // DNS protection's start after the disconnect is refused while the VPN's tunnel still stops,
      // and waits for the stop, which ends only once the connect's restart waits for it too.
      {"Connect after Disconnect, DNS protection's start waiting for the VPN's slow stop",
       [&] {
         tunnels->setStopScript({{0s, TunnelStatus::disconnecting}});
         tunnels->failNext(platform::ScriptedTunnelSystem::Operation::start,
                           platform::PlatformError{std::string(platform::tunnelErrorDomain),
                                                   platform::TunnelErrorCode::connectionFailed,
                                                   "The tunnel is still stopping."});
         road->disconnectVpn();
         advance(4s);
         ASSERT_TRUE(logged("warning Protection: Tunnel start refused (The tunnel is still stopping.) \u2014 "
                            "starting again once the tunnel has stopped"));
       },
       [&] {
         advance(500ms);
         tunnels->runStatusScript(tunnels->configurationIds().front(), {{0s, TunnelStatus::disconnected}});
       }},
      // A return to DNS protection asked for before the connect (the session's, a re-engage) whose
      // start comes while the connect's restart waits for the tunnel to stop.
      {"DNS protection's start lands while the connect stops the tunnel",
       dnsRuns({{0s, TunnelStatus::disconnecting}, {1s, TunnelStatus::disconnected}}),
       [&] {
         const size_t starts = tunnels->starts().size();
         protection().enableProtection();
         waitFor([&] { return tunnels->starts().size() > starts || logged(notStarted); });
       }},
      // The same while the VPN's start still loads its configuration: the old tunnel has stopped,
      // and DNS protection's own load answers first.
      {"DNS protection's start lands while the VPN's start loads its configuration",
       [&] {
         dnsRuns(normalStop)();
         tunnels->setLoadDelay(1s);
       },
       [&] {
         protection().enableProtection();
         settle();
       }},
      {"A start that did not know of the connect lands as the tunnel stops",
       dnsRuns({{0s, TunnelStatus::disconnecting}}),
       [&] {
         const std::shared_ptr<platform::TunnelConnection> connection = pm->tunnelManager->connection();
         tunnels->runStatusScript(tunnels->configurationIds().front(), {{0s, TunnelStatus::disconnected}});
         waitFor([&] { return connection->status() == TunnelStatus::disconnected; });
         ASSERT_FALSE(connection->startTunnel({}));
       }},
  };
  connectToTheVpn();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.before();
    reportVpn();
    const size_t starts = tunnels->starts().size();
    const size_t asked = configRequests().size();
    road->connectVpn("eu-west-1");
    waitForStage(Stage::startingTunnel);
    row.during();
    tunnels->setStopScript(normalStop);
    for (int i = 0; i < 120 && protection().vpnStage.get() != Stage::connected; ++i) advance(500ms);
    EXPECT_EQ(protection().vpnStage.get(), Stage::connected);
    EXPECT_EQ(state(), "Connected");
    EXPECT_FALSE(protection().returningToDns.get());
    EXPECT_EQ(protection().extensionState.get(), ExtensionState::protectedVpn);
    EXPECT_FALSE(protection().statePollingTimer.pending());
    EXPECT_FALSE(protection().vpnConnectTimeoutTimer.pending());
    EXPECT_EQ(configRequests().size(), asked + 1);
    const std::vector<platform::ScriptedTunnelSystem::StartRecord> all = tunnels->starts();
    ASSERT_GT(all.size(), starts);
    EXPECT_EQ(std::count_if(all.begin() + static_cast<std::ptrdiff_t>(starts), all.end(),
                            [&](const auto& start) { return startedWithVpn(start); }),
              1);
    EXPECT_TRUE(startedWithVpn(all.back())) << "DNS protection was started in the VPN's place";

    // The session holds the VPN: a drop is dialled again.
    reportDns();
    tunnels->runStatusScript(tunnels->configurationIds().front(), {{0s, TunnelStatus::disconnected}});
    advance(5s);
    EXPECT_EQ(state(), "Connecting");
    reportVpn();
    advance(30s);
    EXPECT_EQ(state(), "Connected");
    EXPECT_EQ(protection().vpnStage.get(), Stage::connected);
    tunnels->setLoadDelay(0s);
  }
}

// DNS protection asked for while a connect has the tunnel waits for it; when the connect then fails
// without starting its VPN, DNS protection comes back rather than leaving nothing running.
TEST_F(VpnConnectRoadTest, ADnsStartHeldBackForAConnectThatFailsComesBackAfterIt) {
  const std::shared_ptr<Hold> configHold =
      holdConfigAnswers(api(), ApiReply::json(500, R"({"message":"Try again later"})"));
  connectWithProtectionOff(*configHold, true);
  configHold->open();
  waitForStage(Stage::failed);
  EXPECT_EQ(protection().vpnFailureText.get(), "VPN configuration error: Try again later");
  advance(3s);
  EXPECT_TRUE(protection().isProtected.get());
  EXPECT_EQ(protection().extensionState.get(), ExtensionState::protectedDoH);
  EXPECT_FALSE(startedWithVpn(tunnels->starts().back()));
}

// The progress window left on "Connected" does not turn into a connect starting when the menu's
// Disconnect VPN clears the stage: it closes.
TEST_F(VpnConnectRoadTest, TheWindowLeftOnConnectedClosesAtDisconnect) {
  ui::Desktop desktop;
  const auto progress =
      std::make_shared<menubar::VpnProgressWindowController>(pm, desktop, [this] { road->cancelVpnConnect(); });
  progress->showVpnProgressWindow([] {});
  road->connectVpn("eu-west-1");
  waitForStage("Verifying connection\u2026", 1);
  advance(3s);
  ASSERT_EQ(ui::render(progress->window->contentView->body()), "Connecting VPN\n\u2714\nConnected\n[Done]\n");
  road->disconnectVpn();
  advance(1s);
  EXPECT_FALSE(progress->window);
  EXPECT_TRUE(desktop.windows.onScreen().empty());
  EXPECT_EQ(protection().vpnStage.get(), std::nullopt);
}

TEST_F(VpnConnectRoadTest, LaunchAutoConnectWithinSevenDays) {
  const auto ago = [&](int64_t seconds) { return p.clocks.wall_now() - std::chrono::seconds(seconds); };
  const struct {
    const char* name;
    bool autoConnect;
    bool wasConnected;
    std::optional<int64_t> secondsAgo;
    std::optional<std::string> region;
    bool overVpn;
    std::optional<std::string> connectsTo;
    bool protectionOn = true;
  } rows[] = {
      {"exactly seven days", true, true, 604'800, "eu-west-1", false, "eu-west-1"},
      {"a second older", true, true, 604'801, "eu-west-1", false, std::nullopt},
      {"a date in the future", true, true, -3600, "eu-west-1", false, "eu-west-1"},
      {"auto-connect off", false, true, 60, "eu-west-1", false, std::nullopt},
      {"never connected", true, false, 60, "eu-west-1", false, std::nullopt},
      {"no date", true, true, std::nullopt, "eu-west-1", false, std::nullopt},
      {"a region with an upper-case letter", true, true, 60, "EU-west-1", false, "us-east-1"},
      {"a region of 33 bytes", true, true, 60, std::string(33, 'a'), false, "us-east-1"},
      {"no region", true, true, 60, std::nullopt, false, "us-east-1"},
      {"already over the VPN", true, true, 60, "eu-west-1", true, std::nullopt},
      // Disable Protection over a connected VPN, then a quit: the launch leaves protection off.
      {"protection turned off", true, true, 60, "eu-west-1", false, std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const platform::Preferences suite = p.suite();
    suite.set("vpnAutoConnect", row.autoConnect);
    suite.set("vpnWasConnected", row.wasConnected);
    if (row.secondsAgo) {
      suite.set("vpnLastConnectedAt", ago(*row.secondsAgo));
    } else {
      suite.remove("vpnLastConnectedAt");
    }
    if (row.region) {
      suite.set("vpnRegion", *row.region);
    } else {
      suite.remove("vpnRegion");
    }
    suite.set("v2.protectionIntent", row.protectionOn);
    protection().isConnecting = false;
    protection().extensionState = row.overVpn ? ExtensionState::protectedVpn : ExtensionState::disabled;
    const size_t mark = core.steps();
    road->autoConnectVpnAtLaunch();
    settle();
    EXPECT_EQ(suite.flag("v2.protectionIntent"), row.protectionOn || row.connectsTo);
    const std::vector<std::string> kinds = kindsSince(mark);
    if (row.connectsTo) {
      // The connect task may have gone on by now; its first event is the connect.
      ASSERT_FALSE(kinds.empty());
      EXPECT_EQ(kinds.front(), "user_connect");
      EXPECT_EQ(core.events()[mark]["region"], *row.connectsTo);
      road->cancelVpnConnect();
      // The cancelled task still ends by its own exit (its request may fail for the cancel). A
      // task already restarting the tunnel finishes its timed waits first, so virtual time moves.
      const auto& task = protection().vpnConnectTask;
      for (int step = 0; step < 600 && !task->done(); ++step) {
        p.loop.run_until(
            [&] {
              if (link->created()) coordinator().driver().waitForSteps();
              return task->done();
            },
            50ms);
        if (!task->done()) p.loop.advance(100ms);
      }
      ASSERT_TRUE(task->done());
      settle();
    } else {
      EXPECT_TRUE(kinds.empty());
    }
  }
  // A connect under way is left alone.
  p.suite().set("v2.protectionIntent", true);
  p.suite().set("vpnRegion", std::string("eu-west-1"));
  protection().isConnecting = true;
  protection().extensionState = ExtensionState::disabled;
  const size_t mark = core.steps();
  road->autoConnectVpnAtLaunch();
  settle();
  EXPECT_TRUE(kindsSince(mark).empty());
}

// Connect, then protection turned off (Disable Protection, the uninstall's first step) and on
// again: the VPN was not connected at the quit that follows, and the next launch does not restore it.
TEST_F(VpnConnectRoadTest, AVpnEndedByTurningProtectionOffIsNotRestoredAtLaunch) {
  const struct {
    const char* name;
    std::function<void()> turnOff;
  } rows[] = {
      {"Disable Protection", [&] { protection().disableProtection(); }},
      {"the uninstall's first step, given up",
       [&] {
         protection().beginRemoval();
         protection().endRemoval();
       }},
  };
  p.suite().set("vpnAutoConnect", true);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    connectToTheVpn();
    ASSERT_TRUE(p.suite().flag("vpnWasConnected"));
    row.turnOff();
    advance(5s);
    protection().enableProtection();
    advance(5s);
    ASSERT_EQ(protection().extensionState.get(), ExtensionState::protectedDoH);
    EXPECT_FALSE(p.suite().flag("vpnWasConnected"));
    const size_t mark = core.steps();
    road->autoConnectVpnAtLaunch();
    settle();
    EXPECT_TRUE(kindsSince(mark).empty()) << "the launch connected the VPN again";
  }
}

// The application delegate's protection-drop watcher over the real protection controller, while
// the road and the session restart the scripted tunnel, which passes through "disconnected" each
// time. The delegate's other neighbours do nothing.
class ProtectionDropNoticeTest : public VpnConnectRoadTest {
 protected:
  struct NoIdentity final : protection::ClientIdentity {
    platform::Task<void> ensureEnrolled() override { co_return; }
    void purgeForUninstall() override {}
  };
  struct TrustedRoot final : protection::LocalRootTrust {
    bool isTrustedLocally() override { return true; }
    bool install() override { return true; }
    bool remove() override { return true; }
  };
  struct NoAutoConnect final : protection::VpnAutoConnect {
    void autoConnectVpnAtLaunch() override {}
  };
  struct NoTelemetry final : protection::Telemetry {
    platform::Task<bool> sendInstall() override { co_return true; }
    platform::Task<bool> sendUpgrade(std::string, std::string) override { co_return true; }
    void start() override {}
    void sendUninstall(std::optional<std::string>) override {}
  };
  struct NoUpdates final : protection::PeriodicUpdates {
    void startPeriodicChecks() override {}
  };

  void SetUp() override {
    VpnConnectRoadTest::SetUp();
    p.suite().set(V2Constants::DefaultsKeys::hasShownOnboarding, true);
    const std::shared_ptr<protection::NotificationManager> notifications =
        protection::NotificationManager::create(center, p.log);
    delegate = AppDelegate::create(AppDelegateParts{
        .preferences = p.preferences,
        .bus = p.bus,
        .log = p.log,
        .desktop = desktop,
        .alerts = std::make_shared<ui::ScriptedAlertPresenter>(),
        .notifications = notifications,
        .rejectionHook = std::make_shared<identity::IdentityRejectionHook>(),
        .launchMenuBar = [](std::weak_ptr<menubar::AppDelegateActions>) { return menubar::MenuBar{}; },
        .protection = std::make_shared<ProtectionLaunchAdapter>(pm),
        .identity = std::make_shared<NoIdentity>(),
        .rootTrust = std::make_shared<TrustedRoot>(),
        .vpn = std::make_shared<NoAutoConnect>(),
        .telemetry = std::make_shared<NoTelemetry>(),
        .updates = std::make_shared<NoUpdates>(),
        .loginItem = std::make_shared<protection::LoginItemPolicy>(
            p.env, std::make_shared<platform::ScriptedLoginItem>(), p.preferences, notifications, p.log),
        .conflicts = protection::ConflictingAppDetector::create(workspace, watch, notifications),
        .uninstaller = nullptr,
        .shortVersion = std::nullopt,
    });
    delegate->applicationDidFinishLaunching();
    settle();
  }

  size_t stoppedNotices() {
    const std::vector<platform::UserNotificationRequest> all = center->delivered();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [](const auto& request) {
      return request.content.title == "Norvale protection stopped";
    }));
  }

  ui::Desktop desktop;
  testing::FakeWorkspace workspace;
  platform::ScriptedApplicationWatch watch;
  std::shared_ptr<AppDelegate> delegate;
};

TEST_F(ProtectionDropNoticeTest, OnlyAStopNobodyAskedForTellsThePersonProtectionStopped) {
  startDnsProtection();
  ASSERT_TRUE(delegate->lastKnownProtected);
  const auto connected = [&](const std::string& region) {
    tunnels->setConnectedStateScript({{0s, "initializing"}, {1s, "protectedVpn"}});
    road->connectVpn(region);
    waitForVerifying();
    advance(3s);
    ASSERT_EQ(state(), "Connected");
  };
  // A connect, a region change, a disconnect back to DNS protection and a connect again: each
  // stops the tunnel the application runs, and none of them is an interruption.
  connected("eu-west-1");
  connected("us-east-1");
  tunnels->setConnectedStateScript({{0s, "initializing"}, {1s, "protectedDoH"}});
  road->disconnectVpn();
  advance(5s);
  ASSERT_EQ(protection().extensionState.get(), ExtensionState::protectedDoH);
  connected("eu-west-1");

  // The host ends by itself: one notice. The session's ladder then gives DNS protection back and
  // redials, restarting the tunnel once more, which is no interruption again.
  tunnels->setConnectedStateScript({{0s, "initializing"}, {1s, "protectedDoH"}});
  tunnels->runStatusScript(tunnels->configurationIds().front(), {{0s, TunnelStatus::disconnected}});
  advance(5s);
  EXPECT_TRUE(logged("warning VPN: Tunnel dropped unexpectedly \u2014 handing to the session ladder"));
  tunnels->setConnectedStateScript({{0s, "initializing"}, {1s, "protectedVpn"}});
  advance(30s);
  EXPECT_EQ(state(), "Connected");
  // Notices arrive on the notification center's own thread, in the order posted.
  EXPECT_TRUE(p.loop.run_until([&] { return stoppedNotices() >= 1; }, 5s));
  settle();
  EXPECT_EQ(stoppedNotices(), 1u);

  // Uninstall Completely with the VPN up: the extension's removal stops the tunnel before it
  // answers (as the tunnel host's does), and that stop is already the uninstall's: no notice, and
  // nothing starts the tunnel again (no re-engaging, no redial) while the removal goes on.
  const size_t startsBefore = tunnels->starts().size();
  extensionService->scriptDeactivation({platform::ScriptedSystemExtensionService::Callback::finish(
      platform::SystemExtensionResult::completed, 10s)});
  auto uninstaller = protection::Uninstaller::create(protection::UninstallParts{
      .env = p.env,
      .systemExtensions = protection::SystemExtensionManager::create(
          extensionService, std::make_shared<platform::UnhandledUrlOpener>(), p.log),
      .protection = std::make_shared<ProtectionLaunchAdapter>(pm),
      .identity = std::make_shared<NoIdentity>(),
      .keystore = keystore,
      .preferences = p.preferences,
      .loginItem = std::make_shared<protection::LoginItemPolicy>(
          p.env, std::make_shared<platform::ScriptedLoginItem>(), p.preferences,
          protection::NotificationManager::create(center, p.log), p.log),
      .rootTrust = std::make_shared<TrustedRoot>(),
      .telemetry = std::make_shared<NoTelemetry>(),
      .processes = std::make_shared<platform::PosixProcessRunner>(),
      .elevationHelper = {},
      .log = p.log,
  });
  std::optional<protection::UninstallOutcome> outcome;
  platform::spawn([&]() -> platform::Task<void> { outcome = co_await uninstaller->performUninstall(std::nullopt); });
  settle();
  tunnels->runStatusScript(tunnels->configurationIds().front(), {{0s, TunnelStatus::disconnected}});
  advance(9s);
  EXPECT_FALSE(protection().isProtected.get());
  EXPECT_FALSE(outcome.has_value());
  advance(30s);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, protection::UninstallOutcome::finished);
  EXPECT_EQ(tunnels->starts().size(), startsBefore);
  EXPECT_TRUE(tunnels->configurationIds().empty());
  EXPECT_TRUE(logged("info Protection: Tunnel stopped for the uninstall"));
  p.loop.run_until([&] { return stoppedNotices() > 1; }, 1s);
  settle();
  EXPECT_EQ(stoppedNotices(), 1u);
}

}  // namespace
}  // namespace norvale::app::vpn
