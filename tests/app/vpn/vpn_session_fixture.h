// The VPN session's test world in motion: the fixture of the VPN area with the extension
// reporting the VPN, virtual time moved timer by timer while the session's steps and the
// configuration fetches it carried out settle in between, the road of a user's connect as the
// session sees it, and the post-connect check with a scripted resolver.
#pragma once

#include <fstream>

#include "vpn/post_connect_check.h"
#include "vpn_fixture.h"

namespace norvale::app::testing {

using Stage = protection::ProtectionManager::VpnStage;
namespace TunnelStatus = platform::TunnelStatus;

class VpnSessionFixture : public VpnFixture {
 protected:
  void SetUp() override {
    VpnFixture::SetUp();
    std::filesystem::create_directories(*p.env.group_container);
    startVpnApi();
    // The extension reports the VPN a second after the tunnel is up; the post-connect check then
    // confirms it to the session, as it does for the road's dial and the ladder's alike.
    tunnels->setConnectedStateScript({{0s, "initializing"}, {1s, "protectedVpn"}});
    check->onVpnUp = [this] {
      protection().setVpnStage(Stage::connected);
      coordinator().interactiveTunnelUp();
    };
    // DNS protection off: the session's resumes are noted, not carried out.
    p.suite().set("v2.protectionIntent", false);
    protection();
  }

  int64_t nowMs() { return static_cast<int64_t>(ShellBootClock::nowMs(p.clocks)); }

  // The road of a user's connect as far as the session sees it: the session told first, then the
  // keys, the configuration over the API, the tunnel restarted with its text, and the extension's
  // VPN state confirming it.
  // A configuration that cannot be had ends the road with a disconnect.
  void connectInteractively(const std::string& region) {
    coordinator().userConnect(region);
    const std::optional<vpn::WireGuardKeyManager::Keypair> pair = keys->ensureKeypair();
    ASSERT_TRUE(pair);
    const vpn::ConfigResult result = run(client()->requestConfig(pair->publicKey, region));
    if (result.kind != vpn::ConfigResult::Kind::success) {
      coordinator().userDisconnect();
      advance(0s);
      return;
    }
    const std::string text = vpn::buildWireGuardConfig(pair->privateKey, *result.config);
    coordinator().interactiveConfigFetched(text, vpn::VpnSessionCoordinator::clampKeepalive(result.config->persistentKeepalive),
                                           !result.config->dnsServers.empty());
    platform::spawn(protection().bringUpVpnTunnel(text));
    advance(4s);
  }

  // The unexpected stop of a connected tunnel, handed to the ladder as the protection controller does.
  void dropTunnel() {
    if (!tunnels->configurationIds().empty()) {
      tunnels->runStatusScript(tunnels->configurationIds().front(), {{0s, TunnelStatus::disconnected}});
    }
    coordinator().tunnelDown(coordinator().driverGeneration(), false);
    quiesce();
  }

  // Whether every configuration fetch the coordinator carried out has answered the session.
  // The road owns dialing from a "user_connect" to the next "tunnel_up": the FetchConfig actions
  // in between are not carried out.
  bool fetchesAnswered() {
    for (const auto& [request, answer] : core.stepsFrom(seen)) {
      ++seen;
      const std::string kind = request["event"].value("kind", "");
      if (kind == "user_connect") interactive = true;
      if (kind == "tunnel_up") interactive = false;
      // So does a change the session refuses while it keeps its VPN: its redials are its own. (After
      // a terminal that fails the session nothing is fetched until the next connect.)
      const std::string after = answer.value("state", "");
      if (answer.contains("actions") && after != "Failed" && after != "Idle") {
        for (const json& action : answer["actions"]) {
          interactive &= !(action.is_object() && action.contains("ReportTerminal"));
        }
      }
      // The road's own configuration comes while it owns dialing; the ladder's after.
      if ((kind == "config_fetched" && !interactive) || kind == "config_failed") ++answered;
      if (interactive || !answer.contains("actions")) continue;
      for (const json& action : answer["actions"]) carried += action.is_object() && action.contains("FetchConfig");
    }
    return answered == carried;
  }

  // Runs until `done` holds, the session's steps and their jobs running meanwhile (for what the
  // loopback server answers in real time).
  void waitFor(const std::function<bool()>& done) {
    ASSERT_TRUE(p.loop.run_until(
        [&] {
          if (link->created()) coordinator().driver().waitForSteps();
          return done();
        },
        30s));
    quiesce();
  }

  // Runs until the steps, the jobs they post and the fetches in flight are done.
  void quiesce() {
    for (int round = 0; round < 5; ++round) {
      settle();
      if (fetchesAnswered()) return;
      ASSERT_LE(answered, carried) << "a fetch that the road owned was carried out";
      ASSERT_TRUE(p.loop.run_until(
          [&] {
            coordinator().driver().waitForSteps();
            return fetchesAnswered();
          },
          15s));
    }
    FAIL() << "fetches never settled";
  }

  // Moves virtual time on, timer by timer, letting each one's work finish before the next.
  void advance(platform::Nanos by) {
    quiesce();
    const platform::Nanos end = p.clocks.monotonic_now() + by;
    for (;;) {
      const platform::Nanos now = p.clocks.monotonic_now();
      const std::optional<platform::Nanos> next = p.loop.next_timer_in();
      if (!next || now + *next > end) {
        p.loop.advance(end - now);
        quiesce();
        return;
      }
      p.loop.advance(*next);
      quiesce();
    }
  }

  std::optional<json> storedSession() {
    std::ifstream in(sessionFile());
    if (!in) return std::nullopt;
    return json::parse(in, nullptr, false);
  }

  std::vector<std::string> kindsSince(size_t mark) {
    const std::vector<std::string> all = core.eventKinds();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
  }

  size_t seen = 0;
  bool interactive = false;
  int carried = 0;
  int answered = 0;
};

class SentinelFixture : public VpnSessionFixture {
 protected:
  void SetUp() override {
    VpnSessionFixture::SetUp();
    sentinel = vpn::PostConnectSentinel::create({.protection = pm,
                                            .session = link,
                                            .resolver = resolver,
                                            .preferences = p.preferences,
                                            .clocks = p.loop.shared_virtual_clocks(),
                                            .log = p.log});
    check->onVpnUp = [this] { sentinel->startPostConnectCheck(); };
  }

  // Runs the verification alone; gives its result and the virtual time it took.
  std::pair<bool, platform::Nanos> verify() {
    std::optional<bool> result;
    const platform::Nanos start = p.clocks.monotonic_now();
    platform::spawn([&]() -> platform::Task<void> { result = co_await sentinel->verifyTunnelConnectivity(); });
    while (!result) {
      p.loop.run_until_idle();
      if (!result) p.loop.advance(1ms);
    }
    return {*result, p.clocks.monotonic_now() - start};
  }

  std::vector<std::string> verifiedLines() {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      if (line.find("Tunnel connectivity verified") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  std::shared_ptr<ScriptedHostResolver> resolver = std::make_shared<ScriptedHostResolver>();
  std::shared_ptr<vpn::PostConnectSentinel> sentinel;
};

}  // namespace norvale::app::testing
