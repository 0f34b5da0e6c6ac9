// The VPN session coordinator on the virtual clock, with the core's real session machine, the VPN
// API on a loopback control plane that requires client certificates, the WireGuard keys, the
// protection controller and the scripted tunnel: a connect from the user to a connected session,
// the ladder's redials and failures, the interactive road's ownership of dialing, the tick timer,
// the path monitor, and a soak of random drops and failures.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "vpn_session_fixture.h"

namespace norvale::app::vpn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using norvale::testing::ApiReply;
using Stage = protection::ProtectionManager::VpnStage;
namespace TunnelStatus = platform::TunnelStatus;

class VpnSessionCoordinatorTest : public testing::VpnSessionFixture {};

TEST_F(VpnSessionCoordinatorTest, AConnectReachesConnectedAndTheLadderRedialsADrop) {
  connectInteractively("eu-west-1");
  EXPECT_EQ(state(), "Connected");
  EXPECT_FALSE(coordinator().interactiveOwnsActions());
  EXPECT_EQ(core.eventKinds(), (std::vector<std::string>{"user_connect", "config_fetched", "tunnel_up"}));
  EXPECT_EQ(core.events()[1]["keepalive_secs"], 25);
  EXPECT_EQ(core.events()[1]["has_dns_servers"], true);
  ASSERT_TRUE(storedSession());
  EXPECT_EQ((*storedSession())["state"], "Connected");
  EXPECT_FALSE(coordinator().tickPending()) << "a connected session has no due time";
  EXPECT_EQ(configRequests().size(), 1u) << "the session's FetchConfig was the road's";

  // The tunnel got the WireGuard text; the recorder and the log hold no part of the key.
  const std::optional<WireGuardKeyManager::Keypair> pair = keys->ensureKeypair();
  ASSERT_TRUE(pair && coordinator().lastWgConfig());
  EXPECT_EQ(json::parse(configRequests().back().body)["client_public_key"], pair->publicKey);
  ASSERT_EQ(tunnels->starts().size(), 1u);
  EXPECT_EQ(tunnels->starts().back().options.at("wgConfig"),
            platform::TunnelOptionValue(platform::ScriptedTunnelSystem::redactedSecret(*coordinator().lastWgConfig())));
  for (const std::string& line : lines()) EXPECT_EQ(line.find(pair->privateKey), std::string::npos) << line;

  // A drop: DNS protection is owed its return, and a redial is due after the back-off.
  dropTunnel();
  EXPECT_EQ(state(), "Connecting");
  EXPECT_TRUE(coordinator().tickPending());
  EXPECT_EQ(coordinator().lastArmedDueMs(), nowMs() + 30'000);
  EXPECT_EQ(lines().back(), "info Protection: not resuming DNS protection (vpnsm session): user has it disabled");

  const size_t mark = core.steps();
  advance(29s);
  EXPECT_EQ(configRequests().size(), 1u);
  advance(5s);
  EXPECT_EQ(configRequests().size(), 2u);
  EXPECT_EQ(json::parse(configRequests().back().body)["region"], "eu-west-1");
  EXPECT_EQ(kindsSince(mark), (std::vector<std::string>{"tick", "config_fetched", "tunnel_up"}));
  EXPECT_EQ(state(), "Connected");
  EXPECT_EQ(tunnels->starts().size(), 2u);
  EXPECT_EQ(protection().vpnStage.get(), Stage::connected);

  // The user's disconnect returns once its step has been answered.
  coordinator().userDisconnect();
  EXPECT_EQ(core.eventKinds().back(), "user_disconnect");
  EXPECT_EQ(coordinator().driver().state(), "Disconnecting");
  advance(1s);
  EXPECT_EQ(tunnels->stopCount(), 2u);  // the redial's restart, then the tear-down
  EXPECT_FALSE(protection().suppressAutoReinvoke);
  EXPECT_TRUE(storedSession());
  advance(10s);  // the disconnect deadline
  EXPECT_EQ(state(), "Idle");
  EXPECT_FALSE(storedSession());
  EXPECT_FALSE(coordinator().tickPending());
}

TEST_F(VpnSessionCoordinatorTest, TheRoadOwnsDialingUntilTheTunnelIsUpButTerminalsAlwaysReachTheUser) {
  coordinator().userConnect("eu-west-1");
  advance(0s);
  EXPECT_TRUE(coordinator().interactiveOwnsActions());
  EXPECT_TRUE(coordinator().tickPending()) << "the connect deadline is armed all the same";
  EXPECT_EQ(coordinator().lastArmedDueMs(), nowMs() + 90'000);
  // Past the connect deadline, and past the redial it schedules: neither the tear-down nor the
  // fetch is carried out, and the resume waits for the session's owner.
  advance(121s);
  EXPECT_EQ(kindsSince(0), (std::vector<std::string>{"user_connect", "tick", "tick"}));
  EXPECT_TRUE(configRequests().empty());
  EXPECT_EQ(tunnels->stopCount(), 0u);

  coordinator().userConnect("Not A Region");
  advance(0s);
  EXPECT_EQ(state(), "Failed");
  EXPECT_EQ(protection().errorMessage.get(), "VPN stopped (NoRegion). Reverted to DNS protection.");
  EXPECT_EQ(protection().vpnStage.get(), Stage::failed);
  EXPECT_FALSE(storedSession());
}

// A change the session refuses while it keeps its VPN ends only that change: the running VPN is
// owned again, the session's actions are its own again, and a drop is dialled again.
TEST_F(VpnSessionCoordinatorTest, AChangeTheSessionRefusesLeavesItsVpnOwnedAndDialledAgain) {
  connectInteractively("eu-west-1");
  ASSERT_EQ(state(), "Connected");
  p.suite().set("vpnRegion", "eu-west-1");  // as the road keeps it
  const std::shared_ptr<protection::VpnAttempt> change = protection().beginVpnAttempt();  // as the road does
  coordinator().userConnect("EU-Central");
  advance(1s);
  EXPECT_EQ(state(), "Connected");
  EXPECT_FALSE(coordinator().interactiveOwnsActions());
  EXPECT_TRUE(change->ended());
  ASSERT_TRUE(protection().vpnAttemptLive()) << "the running VPN has no owner";
  EXPECT_TRUE(protection().vpnAttempt->tunnelStarted);
  EXPECT_EQ(protection().extensionState.get(), menubar::ExtensionState::protectedVpn);
  EXPECT_EQ(protection().vpnStage.get(), Stage::failed);
  EXPECT_EQ(protection().vpnFailureText.get(),
            "The VPN can\u2019t use the region \u201cEU-Central\u201d. Still connected to eu-west-1.");

  const size_t requests = configRequests().size();
  dropTunnel();
  advance(35s);
  EXPECT_EQ(state(), "Connected");
  EXPECT_EQ(configRequests().size(), requests + 1);
  EXPECT_EQ(json::parse(configRequests().back().body)["region"], "eu-west-1");
}

TEST_F(VpnSessionCoordinatorTest, RedialFetchFailuresAndAConfigurationWithoutDnsServers) {
  connectInteractively("eu-west-1");
  ASSERT_EQ(state(), "Connected");

  // Keys that cannot be stored: a local failure, and nothing is requested.
  keys->purge();
  keystore->inject(platform::KeystoreOperation::add, platform::sec_status::io);
  dropTunnel();
  advance(31s);
  EXPECT_EQ(core.events().back(), (json{{"kind", "config_failed"}, {"generation", 3}, {"status", -1}}));
  EXPECT_EQ(configRequests().size(), 1u);
  EXPECT_EQ(coordinator().lastArmedDueMs(), nowMs() + 60'000 - 1000) << "the ladder backs off";

  // A server error: a local failure too.
  api().script("POST", testing::kConfigPath, ApiReply::json(503, R"({"message":"busy"})"));
  advance(60s);
  EXPECT_EQ(core.events().back(), (json{{"kind", "config_failed"}, {"generation", 4}, {"status", -1}}));
  EXPECT_EQ(configRequests().size(), 2u);

  // A refused certificate: enrollment renewed first, then 401, and the core's one retry 2 s later.
  api().script("POST", testing::kConfigPath, ApiReply::json(403, ""));
  advance(120s);
  EXPECT_EQ(core.events().back(), (json{{"kind", "config_failed"}, {"generation", 5}, {"status", 401}}));
  EXPECT_EQ(enrollments, 1);
  const size_t mark = core.steps();
  advance(7s);
  EXPECT_EQ(kindsSince(mark), (std::vector<std::string>{"tick", "config_fetched", "tunnel_up"}));
  EXPECT_EQ(state(), "Connected");

  // A redial whose reply lists no DNS server keeps the text it had; the core ends the session.
  const std::string text = *coordinator().lastWgConfig();
  api().script("POST", testing::kConfigPath, ApiReply::json(200, testing::configBody("[]")));
  dropTunnel();
  advance(31s);
  EXPECT_EQ(core.events().back()["has_dns_servers"], false);
  EXPECT_EQ(coordinator().lastWgConfig(), text);
  EXPECT_EQ(state(), "Failed");
  EXPECT_EQ(protection().errorMessage.get(), "VPN stopped (ZeroDnsServers). Reverted to DNS protection.");
}

// Scripted answers of the core, each for the next event, to drive the timer and the monitor.
std::string answer(std::optional<int64_t> due, const std::string& actions = "[]", bool awaiting = false) {
  json a = {{"session", {{"state", "Connecting"}}},
            {"state", "Connecting"},
            {"generation", 7},
            {"actions", json::parse(actions)},
            {"awaiting_network", awaiting},
            {"next_tick_due_ms", due ? json(*due) : json(nullptr)}};
  return a.dump();
}

TEST_F(VpnSessionCoordinatorTest, TheTickFollowsTheAnswersDueTimes) {
  coordinator();
  advance(0s);
  const int64_t t = nowMs();
  const auto event = [&](const std::string& scripted) {
    core.script(scripted);
    coordinator().tunnelDown(7, false);
    advance(0s);
  };

  // A retry's own delay disagrees with the due time: the due time wins.
  event(answer(t + 5000, R"([{"ScheduleRetry":{"generation":7,"delay_ms":30000}}])"));
  EXPECT_TRUE(coordinator().tickPending());
  EXPECT_EQ(coordinator().lastArmedDueMs(), t + 5000);
  advance(2s);
  event(answer(t + 5000));  // the same due time keeps the timer
  EXPECT_EQ(coordinator().lastArmedDueMs(), t + 5000);
  core.script(answer(std::nullopt));  // for the tick
  const size_t mark = core.steps();
  advance(2999ms);
  EXPECT_EQ(core.steps(), mark);
  advance(1ms);
  EXPECT_EQ(kindsSince(mark), std::vector<std::string>{"tick"});
  EXPECT_FALSE(coordinator().tickPending()) << "an answer without a due time cancels it";
  EXPECT_EQ(coordinator().lastArmedDueMs(), std::nullopt);

  event(answer(t + 60'000));
  event(answer(std::nullopt));
  EXPECT_FALSE(coordinator().tickPending());
  advance(60s);
  EXPECT_EQ(core.steps(), mark + 3) << "the cancelled tick never fires";

  // A due time already past fires at once.
  core.script(answer(nowMs() - 1000));
  core.script(answer(std::nullopt));
  coordinator().tunnelDown(7, false);
  advance(0s);
  EXPECT_EQ(kindsSince(mark + 3), (std::vector<std::string>{"tunnel_down", "tick"}));
}

TEST_F(VpnSessionCoordinatorTest, OnlyTheCurrentPathMonitorReportsTheNetwork) {
  coordinator();
  advance(0s);
  const int64_t due = nowMs() + 30'000;
  const auto event = [&](const std::string& scripted) {
    core.script(scripted);
    coordinator().tunnelDown(7, false);
    advance(0s);
  };
  event(answer(due, R"([{"ScheduleRetry":{"generation":7,"delay_ms":30000}}])"));
  ASSERT_TRUE(coordinator().tickPending());

  event(answer(due, R"([{"AwaitNetwork":{"generation":7}}])", true));
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_TRUE(coordinator().pathMonitorRunning());
  EXPECT_FALSE(coordinator().tickPending()) << "waiting for the network, not for the time";
  EXPECT_EQ(coordinator().lastArmedDueMs(), due);
  event(answer(due, R"([{"AwaitNetwork":{"generation":7}}])", true));
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_TRUE(monitors[0]->cancelled);

  const size_t mark = core.steps();
  monitors[0]->report(true);  // the replaced monitor's report
  monitors[1]->report(false);
  advance(0s);
  EXPECT_EQ(core.steps(), mark);
  EXPECT_TRUE(coordinator().pathMonitorRunning());

  core.script(answer(std::nullopt));
  monitors[1]->report(true);
  advance(0s);
  EXPECT_EQ(core.events().back(), (json{{"kind", "network_changed"}, {"validated", true}}));
  EXPECT_TRUE(monitors[1]->cancelled);
  EXPECT_FALSE(coordinator().pathMonitorRunning());
}

TEST_F(VpnSessionCoordinatorTest, ARestoredSessionThatAwaitsTheNetworkStartsTheMonitor) {
  // A session stored while its redial waited for a usable network.
  connectInteractively("eu-west-1");
  dropTunnel();
  json stored = storedSession().value();
  stored["network_validated"] = false;
  stored["awaiting_network"] = true;
  const std::string text = stored.dump();

  auto second = std::make_shared<SharedVpnSessionCoordinator>([this] { return coordinatorParts(); });
  link.swap(second);
  second.reset();
  {
    std::ofstream(sessionFile()) << text;
  }
  const size_t mark = core.steps();
  coordinator();
  advance(0s);
  EXPECT_EQ(kindsSince(mark), std::vector<std::string>{"tick"});
  EXPECT_TRUE(coordinator().pathMonitorRunning());
  ASSERT_FALSE(monitors.empty());
  monitors.back()->report(true);
  advance(0s);
  EXPECT_EQ(kindsSince(mark), (std::vector<std::string>{"tick", "network_changed"}));
}

// Hours of random drops, failing and refusing servers, tunnels that never come up and user
// connects and disconnects: after every step the tick is armed exactly when the last answer has a
// due time and does not wait for the network, and the file exists exactly while the session is
// active.
TEST_F(VpnSessionCoordinatorTest, SoakOfDropsAndFailures) {
  std::mt19937 random(31);
  const auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  const std::vector<ApiReply> replies = {ApiReply::json(200, testing::configBody()), ApiReply::json(503, ""),
                                         ApiReply::json(404, R"({"message":"gone"})"), ApiReply::json(403, ""),
                                         ApiReply::json(200, testing::configBody("[]"))};
  const platform::Nanos end = p.clocks.monotonic_now() + 4h;
  int checks = 0;
  while (p.clocks.monotonic_now() < end) {
    const std::string current = state();
    if (current == "Idle" || current == "Failed") {
      if (chance(50)) {
        connectInteractively(chance(90) ? "eu-west-1" : "Not A Region");
        if (coordinator().interactiveOwnsActions() && state() != "Idle") coordinator().userDisconnect();  // the road's time-out
      }
    } else if (current == "Connected" && chance(40)) {
      dropTunnel();
    } else if (chance(5)) {
      coordinator().userDisconnect();
    }
    if (chance(30)) api().script("POST", testing::kConfigPath, replies[random() % replies.size()]);
    tunnels->setStartScript(chance(15) ? std::vector<platform::ScriptedTunnelSystem::StatusStep>{{0s, TunnelStatus::connecting}}
                                       : std::vector<platform::ScriptedTunnelSystem::StatusStep>{
                                             {0s, TunnelStatus::connecting}, {1s, TunnelStatus::connected}});
    advance(std::chrono::seconds(1 + random() % 240));

    const std::optional<json> last = core.lastAnswer();
    ASSERT_TRUE(last && last->contains("session"));
    const bool due = !(*last)["next_tick_due_ms"].is_null();
    const bool awaiting = (*last)["awaiting_network"].get<bool>();
    const std::string s = (*last)["state"];
    SCOPED_TRACE("state " + s + " after " + std::to_string(core.steps()) + " steps");
    EXPECT_EQ(coordinator().tickPending(), due && !awaiting);
    const std::optional<json> stored = storedSession();
    EXPECT_EQ(stored.has_value(), s != "Idle" && s != "Failed");
    if (stored) {
      EXPECT_EQ(*stored, (*last)["session"]);
    }
    ++checks;
  }
  EXPECT_GT(checks, 100);
  const std::vector<std::string> kinds = core.eventKinds();
  for (const char* kind : {"config_failed", "tunnel_up", "tick"}) {
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
  }
}

// ---- the post-connect check: the sentinel resolved through the tunnel

class PostConnectSentinelTest : public testing::SentinelFixture {};

TEST_F(PostConnectSentinelTest, AttemptsUntilTheSentinelAddressComesInTime) {
  using Answer = testing::ScriptedHostResolver::Answer;
  const std::vector<std::string> miss;
  const struct {
    const char* name;
    std::optional<std::string> ip;  // "vpnSentinelIp"
    std::vector<Answer> answers;
    platform::Nanos fallbackAfter;  // of the answers after the scripted ones (which miss)
    bool passes;
    int attempt;
    platform::Nanos took;
  } rows[] = {
      {"first attempt, among IPv6 answers", std::nullopt, {{0s, {"fe80::1", "::1", "127.0.0.254"}}}, 0s, true, 1, 0s},
      {"third attempt, after two pauses", std::nullopt, {{0s, {}}, {0s, {"10.0.0.1"}}, {0s, {"127.0.0.254"}}}, 0s, true, 3, 2s},
      {"a late answer fails its attempt", std::nullopt, {{4s, {"127.0.0.254"}}, {0s, {"127.0.0.254"}}}, 0s, true, 2, 5s},
      {"an address of another form does not match", std::nullopt, {{0s, {"127.000.000.254"}}}, 0s, false, 0, 5s},
      {"an overridden address", "10.9.9.9", {{0s, {"127.0.0.254"}}, {0s, {"10.9.9.9"}}}, 0s, true, 2, 1s},
      {"never in time: five attempts, each waiting for its resolution", std::nullopt, {}, 3001ms, false, 0, 20005ms},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.ip) p.suite().set("vpnSentinelIp", *row.ip);
    resolver->script.assign(row.answers.begin(), row.answers.end());
    resolver->fallback = {row.fallbackAfter, miss};
    const size_t before = verifiedLines().size();
    const auto [passed, took] = verify();
    EXPECT_EQ(passed, row.passes);
    EXPECT_EQ(took, row.took);
    const std::vector<std::string> verified = verifiedLines();
    ASSERT_EQ(verified.size(), before + (row.passes ? 1 : 0));
    if (row.passes) {
      EXPECT_EQ(verified.back(), "info VPN: Tunnel connectivity verified (attempt " + std::to_string(row.attempt) + ")");
    }
    p.suite().remove("vpnSentinelIp");
  }
  EXPECT_EQ(resolver->hosts.front(), "vpn-sentinel.norvale.example") << "the deployment's host";
  p.suite().set("vpnSentinelHost", std::string());
  resolver->script = {{0s, {"127.0.0.254"}}};
  (void)verify();
  EXPECT_EQ(resolver->hosts.back(), "");
}

TEST(SystemHostResolver, NumericTextsWithoutTheNetwork) {
  EXPECT_EQ(platform::SystemHostResolver::lookup("127.0.0.254"), std::vector<std::string>{"127.0.0.254"});
  EXPECT_EQ(platform::SystemHostResolver::lookup("::1"), std::vector<std::string>{"::1"});
  EXPECT_TRUE(platform::SystemHostResolver::lookup("").empty());
}

TEST_F(PostConnectSentinelTest, APassedCheckHandsTheTunnelToTheSession) {
  coordinator().userConnect("eu-west-1");
  settle();
  // The extension reports the VPN: one check, whatever further reports arrive while it runs.
  protection().extensionState = menubar::ExtensionState::protectedVpn;
  protection().setVpnStage(Stage::verifyingHandshake);
  sentinel->startPostConnectCheck();
  sentinel->startPostConnectCheck();
  EXPECT_TRUE(protection().vpnSentinelCheckInFlight());
  advance(0s);
  EXPECT_EQ(resolver->hosts.size(), 1u);
  EXPECT_FALSE(protection().vpnSentinelCheckInFlight());
  EXPECT_EQ(core.eventKinds().back(), "tunnel_up");
  EXPECT_FALSE(coordinator().interactiveOwnsActions());
  EXPECT_EQ(protection().vpnStage.get(), Stage::connected);
  EXPECT_EQ(p.suite().flag("vpnWasConnected"), true);
  EXPECT_EQ(p.suite().date("vpnLastConnectedAt"), p.clocks.wall_now());
}

TEST_F(PostConnectSentinelTest, NothingIsAppliedOnceTheExtensionLeftTheVpn) {
  resolver->fallback = {2s, {"127.0.0.254"}};
  coordinator().userConnect("eu-west-1");
  settle();
  protection().extensionState = menubar::ExtensionState::protectedVpn;
  protection().setVpnStage(Stage::verifyingHandshake);
  sentinel->startPostConnectCheck();
  advance(1s);
  protection().extensionState = menubar::ExtensionState::initializing;
  const size_t steps = core.steps();
  advance(2s);
  EXPECT_FALSE(protection().vpnSentinelCheckInFlight());
  EXPECT_EQ(core.steps(), steps);
  EXPECT_EQ(protection().vpnStage.get(), Stage::verifyingHandshake);
  EXPECT_FALSE(p.suite().flag("vpnWasConnected"));
}

TEST_F(PostConnectSentinelTest, AFailedCheckStopsTheTunnelEndsTheSessionAndResumesDns) {
  resolver->fallback = {0s, {"10.0.0.1"}};
  for (const bool staged : {true, false}) {
    SCOPED_TRACE(staged ? "during a connect" : "with no stage set");
    connectInteractively("eu-west-1");  // the check fails: the session never hears of the tunnel
    ASSERT_EQ(tunnels->starts().size(), staged ? 1u : 2u);
    if (!staged) {
      protection().vpnStage = std::nullopt;
      protection().errorMessage = std::nullopt;
    }
    const size_t stops = tunnels->stopCount();
    const size_t mark = core.steps();
    advance(30s);
    const std::vector<std::string> logged = lines();
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        "info Protection: not resuming DNS protection (VPN sentinel failed): user has it disabled"),
              logged.end());
    // The session ends, its disconnect deadline passing as nobody reports the tunnel down.
    EXPECT_EQ(kindsSince(mark), (std::vector<std::string>{"user_disconnect", "tick"}));
    EXPECT_EQ(state(), "Idle");
    EXPECT_EQ(tunnels->stopCount(), stops + 1);
    EXPECT_FALSE(protection().suppressAutoReinvoke);
    EXPECT_FALSE(protection().vpnSentinelCheckInFlight());
    if (staged) {
      EXPECT_EQ(protection().errorMessage.get(), std::string(PostConnectSentinel::failureText));
      EXPECT_EQ(protection().vpnStage.get(), Stage::failed);
    } else {
      EXPECT_EQ(protection().errorMessage.get(), std::nullopt);
      EXPECT_EQ(protection().vpnStage.get(), std::nullopt);
    }
    EXPECT_FALSE(p.suite().flag("vpnWasConnected"));
  }
}

}  // namespace
}  // namespace norvale::app::vpn
