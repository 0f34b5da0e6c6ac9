/*
 * Tests what ProtectionManager sends to and asks of the network extension over the tunnel
 * connection: the warning-CA trust relay, the identity-rejection relay and event fetching. It also
 * covers logging the resolver-steering reason found among the events, and the rate-limited setup
 * reminder notification. Messages are counted by prefix from the scripted tunnel system's full
 * record, so each test compares counts taken before and after an action. Log lines are read from a
 * logMark. Table tests rebuild the tunnel system and manager per case.
 */
#include <gtest/gtest.h>

#include "protection/protection_manager.h"
#include "protection_fixture.h"

namespace norvale::app::protection {
namespace {

using namespace std::chrono_literals;
namespace TunnelStatus = platform::TunnelStatus;
using Operation = platform::ScriptedTunnelSystem::Operation;

// One send failure, shared by every test that makes the next message fail with failNext.
const platform::PlatformError kSendFailed{"TunnelErrorDomain", 3, "The VPN session is not connected."};

class ProtectionMessagesTest : public testing::ProtectionFixture {
 protected:
  // The record is never cleared, so callers compare sizes before and after an action.
  std::vector<std::string> messagesStartingWith(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& m : tunnels->receivedMessages()) {
      if (m.starts_with(prefix)) out.push_back(m);
    }
    return out;
  }
};

TEST_F(ProtectionMessagesTest, TheWarningCaTrustIsRelayedOnceWhenItChangesWhileConnected) {
  // Before the tunnel is up nothing is sent and nothing recorded.
  const ConfigId id = tunnels->seedConfiguration(ourConfiguration(), TunnelStatus::connecting);
  // The argument passed here is not what gets sent: nothing goes out and nothing is recorded while
  // the tunnel is not connected.
  makeManager();
  pm->relayWarningCaTrust(true);
  setStatus(id, TunnelStatus::reasserting);
  EXPECT_EQ(pm->lastRelayedWarningCaTrust, std::nullopt);
  EXPECT_TRUE(messagesStartingWith("setWarningCaTrusted:").empty());

  // The first status change while connected relays the value; further ones send nothing.
  setStatus(id, TunnelStatus::connected);
  // The value sent is the trust fake's current value (false), not the true passed earlier.
  EXPECT_EQ(messagesStartingWith("setWarningCaTrusted:"), std::vector<std::string>{"setWarningCaTrusted:false"});
  size_t mark = logMark();
  // After the trust changes, only the first connected status sends it; the second finds it equal
  // to lastRelayedWarningCaTrust and sends nothing.
  trust->trusted = true;
  setStatus(id, TunnelStatus::reasserting);  // not connected: no relay
  setStatus(id, TunnelStatus::connected);
  setStatus(id, TunnelStatus::connected);
  EXPECT_EQ(messagesStartingWith("setWarningCaTrusted:"),
            (std::vector<std::string>{"setWarningCaTrusted:false", "setWarningCaTrusted:true"}));
  EXPECT_EQ(pm->lastRelayedWarningCaTrust, true);
  const auto lines = linesSince(mark);
  // The relay is logged once, matching the single send.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "info RootCA: relayed warning-CA trust=true to the extension"), 1);
}

TEST_F(ProtectionMessagesTest, AFailedRelayIsTriedAgainAtTheNextStatusChange) {
  const ConfigId id = connectedManager();
  trust->trusted = true;
  tunnels->failNext(Operation::message, kSendFailed);
  const size_t mark = logMark();
  // A failed send leaves lastRelayedWarningCaTrust empty, so the next connected status sends the
  // value again.
  pm->relayWarningCaTrust(true);
  EXPECT_EQ(pm->lastRelayedWarningCaTrust, std::nullopt);
  EXPECT_EQ(linesSince(mark),
            std::vector<std::string>{"warning RootCA: warning-CA relay failed: The VPN session is not connected."});
  setStatus(id, TunnelStatus::connected);
  EXPECT_EQ(messagesStartingWith("setWarningCaTrusted:"), std::vector<std::string>{"setWarningCaTrusted:true"});
  EXPECT_EQ(pm->lastRelayedWarningCaTrust, true);
}

TEST_F(ProtectionMessagesTest, TheIdentityRejectionIsRelayedOnlyToAConnectedExtension) {
  const ConfigId id = connectedManager();
  size_t mark = logMark();
  // Four attempts: sent and logged; send failure logged; a connection without a provider session;
  // a stopped tunnel. Only the first delivers a message.
  pm->relayIdentityRejection();
  tunnels->failNext(Operation::message, kSendFailed);
  pm->relayIdentityRejection();
  tunnels->setProviderSession(id, false);  // a connection that carries no messages
  pm->relayIdentityRejection();
  tunnels->setProviderSession(id, true);
  setStatus(id, TunnelStatus::disconnected);
  pm->relayIdentityRejection();
  EXPECT_EQ(messagesStartingWith("identityRejected"), std::vector<std::string>{"identityRejected"});
  const auto lines = linesSince(mark);
  // Only the first two lines are fixed; checking the size first keeps the indexing in range.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "info Enroll: relayed certificate rejection to the extension's core");
  EXPECT_EQ(lines[1], "warning Enroll: identity-rejection relay failed: The VPN session is not connected.");
}

TEST_F(ProtectionMessagesTest, TheExtensionsEvents) {
  struct Case {
    const char* name;
    std::function<void(ConfigId)> arrange;
    std::optional<std::string> want;  // none: the completion is not called
    bool sent;
  };
  // Two event lines joined by a newline; a valid UTF-8 reply is passed through unchanged.
  const std::string lines = "2025-01-31T08:00:00Z dial.breaker_skip doq\n2025-01-31T08:00:01Z stale_served";
  // Without a running extension the message is not sent and a placeholder is returned. An empty,
  // absent or invalid UTF-8 reply yields "(no events)". A send failure yields "(events
  // unavailable)". A reply that never comes leaves the completion uncalled.
  const Case cases[] = {
      {"the tunnel stopped", [&](ConfigId id) { setStatus(id, TunnelStatus::disconnected); },
       "(no events \u2014 extension not running?)", false},
      {"no provider session", [&](ConfigId id) { tunnels->setProviderSession(id, false); },
       "(no events \u2014 extension not running?)", false},
      {"event lines", [&](ConfigId) { tunnels->setEvents(platform::messageBytes(lines)); }, lines, true},
      {"no reply", [&](ConfigId) { tunnels->setEvents(std::nullopt); }, "(no events)", true},
      {"an empty reply", [&](ConfigId) { tunnels->setEvents(platform::Bytes{}); }, "(no events)", true},
      {"not UTF-8", [&](ConfigId) { tunnels->setEvents(platform::Bytes{'o', 'k', 0xC3}); }, "(no events)", true},
      {"cannot be sent", [&](ConfigId) { tunnels->failNext(Operation::message, kSendFailed); }, "(events unavailable)",
       false},
      {"never answered", [&](ConfigId) { tunnels->setNeverCompletes(Operation::message, true); }, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tunnels = platform::ScriptedTunnelSystem::create(p.bus);
    const ConfigId id = connectedManager();
    c.arrange(id);
    const size_t before = messagesStartingWith("getEvents").size();
    std::vector<std::string> got;
    // got is read only under this lock, the same lock the completion takes.
    std::mutex mu;
    pm->fetchExtensionEvents([&](std::string text) {
      std::lock_guard lock(mu);
      got.push_back(std::move(text));
    });
    p.loop.run_until_idle();
    std::lock_guard lock(mu);
    // An expected empty list means the completion must not have run at all.
    EXPECT_EQ(got, c.want ? std::vector<std::string>{*c.want} : std::vector<std::string>{});
    EXPECT_EQ(messagesStartingWith("getEvents").size() - before, c.sent ? 1u : 0u);
  }
}

// A tunnel asked to steer the system's resolver notes why it could not among its events, once per
// start of the host: the first state it reports after each start has it asked for, and the reason
// logged once per event, so a host asked again without having started again is not told twice.
TEST_F(ProtectionMessagesTest, WhyTheTunnelCouldNotSteerTheResolverIsLoggedOncePerHostStart) {
  const std::string reason =
      "the system's resolver was not steered to the tunnel (resolvectl not found): only names sent to 10.255.255.254 "
      "are filtered, so this machine is not protected until its resolver is systemd-resolved or points at "
      "10.255.255.254";
  const std::string told = "error Tunnel: " + reason;
  // Event text with the unsteered reason at the given timestamp, between two unrelated events.
  const auto noted = [&](const char* at) {
    return "1200 dial.failed: DoH failed\n" + std::string(at) + " resolver.unsteered: " + reason + "\n1400 stale_served\n";
  };
  // In the failing case, start 1 logs the reason at 1300 and start 2 the new event at 2300; start
  // 3 finds 2300 again and logs nothing.
  const struct {
    const char* name;
    bool steers;
    std::string events[3];  // what the host has noted at each start
    size_t asked;           // "getEvents" per start
    std::vector<std::string> lines[3];
  } cases[] = {
      // Taken over at launch, started again (a new event), then asked again after a start that
      // found the same host running (the same event).
      {"steering that failed", true, {noted("1300"), noted("2300"), noted("2300")}, 1, {{told}, {told}, {}}},
      {"steering that worked", true, {"1200 dial.failed: DoH failed\n", "", ""}, 1, {{}, {}, {}}},
      {"no steering asked", false, {noted("1300"), noted("2300"), noted("2300")}, 0, {{}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tunnels = platform::ScriptedTunnelSystem::create(p.bus);
    activationFinishes();
    const ConfigId id = tunnels->seedConfiguration(ourConfiguration(), TunnelStatus::connected);
    const auto report = [&](const char* state) {
      tunnels->setExtensionState(state);
      pm->getExtensionState();
      p.loop.run_until_idle();
    };
    // A tunnel found running at launch, then twice one this application starts.
    for (int start = 1; start <= 3; ++start) {
      SCOPED_TRACE(start);
      // Scripts what the host has noted before this start's state reports.
      tunnels->setEvents(platform::messageBytes(c.events[start - 1]));
      const size_t mark = logMark();
      const size_t before = messagesStartingWith("getEvents").size();
      // The first start is a tunnel already connected when the manager is created with the case's
      // steersResolver.
      if (start == 1) {
        protection::ProtectionManager::Dependencies d = dependencies();
        d.steersResolver = c.steers;
        pm = protection::ProtectionManager::create(std::move(d));
        p.loop.run_until_idle();
      } else {
        setStatus(id, TunnelStatus::disconnected);
        pm->enableProtection();
        p.loop.advance(2s);
        ASSERT_EQ(tunnels->starts().size(), size_t(start - 1));
      }
      // Three reports per start; at most one getEvents follows, and none when steering was not
      // asked.
      report("initializing");
      report("protectedDoH");
      report("protectedDoH");
      EXPECT_EQ(messagesStartingWith("getEvents").size() - before, c.asked);
      std::vector<std::string> lines;
      // Only error lines are compared, because the states reported here log other lines too.
      for (const std::string& line : linesSince(mark)) {
        if (line.starts_with("error ")) lines.push_back(line);
      }
      EXPECT_EQ(lines, c.lines[start - 1]);
    }
  }
}

TEST_F(ProtectionMessagesTest, TheSetupReminderComesAtMostOnceIn72Hours) {
  connectedManager();
  const std::string key = "awaitingSetupNotifiedAt";

  // Undecided authorization: nothing posted, nothing stored.
  pm->notifySetupNeeded();
  p.loop.run_until_idle();
  EXPECT_TRUE(center->delivered().empty());
  EXPECT_FALSE(p.suite().object(key));

  authorizeNotifications();
  // The reminder stores the wall time it was posted at under the key.
  const platform::Date first = p.clocks.wall_now();
  pm->notifySetupNeeded();
  p.loop.advance(1h);
  // One hour later the reminder is held back and the stored date stays the first one.
  pm->notifySetupNeeded();
  p.loop.run_until_idle();
  ASSERT_EQ(center->delivered().size(), 1u);
  EXPECT_EQ(center->delivered()[0].identifier, "awaitingSetup");
  EXPECT_EQ(center->delivered()[0].content.title, "Finish setting up Norvale");
  EXPECT_EQ(p.suite().date(key), first);

  p.loop.advance(71h - 1s);
  // 1 h + 71 h - 1 s puts this call 1 s inside the 72 h window.
  pm->notifySetupNeeded();  // 72 h - 1 s after the first
  p.loop.advance(2s);
  // 2 s later the window has passed: the reminder posts and the stored date becomes first + 72 h +
  // 1 s.
  pm->notifySetupNeeded();  // 72 h + 1 s
  p.loop.run_until_idle();
  EXPECT_EQ(center->delivered().size(), 2u);
  EXPECT_EQ(p.suite().date(key), first + 72h + 1s);

  // A stored date in the future does not hold the reminder back.
  p.suite().set(key, p.clocks.wall_now() + 24h);
  // The stored date lies 24 h ahead, yet the reminder is posted.
  pm->notifySetupNeeded();
  p.loop.run_until_idle();
  EXPECT_EQ(center->delivered().size(), 3u);
}

}  // namespace
}  // namespace norvale::app::protection
