/*
 * Tests ScriptedTunnelSystem, a tunnel system whose managers, connections and stored
 * configurations the tests drive under ManualMainLoop's virtual time. Completion callbacks,
 * message replies and status notifications on the given NotificationBus arrive off the main loop,
 * while the awaitable forms awaited inside spawn resume on it. The fixture can record each status
 * change of one connection, and the tests check the start sequence and its timing, on-demand
 * reconnection, scripted failures, operations that never complete, and replyText's UTF-8 check.
 */
#include "platform/scripted_tunnel_system.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/task.h"

namespace norvale::app::platform {
namespace {

using namespace std::chrono_literals;
using Operation = ScriptedTunnelSystem::Operation;

// An enabled tunnel-provider configuration; when armed, on-demand is on with one default rule,
// which the reconnect test needs.
TunnelConfiguration providerConfiguration(bool armed) {
  TunnelConfiguration c;
  c.localizedDescription = "Norvale Fraud Protection";
  c.protocolConfiguration = TunnelProtocol{TunnelProtocol::Kind::tunnelProvider, "com.norvale.Norvale.network-extension",
                                           "Norvale"};
  c.isEnabled = true;
  c.isOnDemandEnabled = armed;
  if (armed) c.onDemandRules = {OnDemandRule{}};
  return c;
}

class ScriptedTunnelSystemTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // Every status change of `connection` the bus carried, with whether it came off the main loop.
  void record(const std::shared_ptr<TunnelConnection>& connection) {
    // Only notifications whose object is this connection are seen. The handler takes the lock
    // because it runs off the main loop, and offMain stays true only if every notification did.
    statusSub = bus.add_observer(std::string(vpnStatusDidChangeNotification), connection.get(), nullptr,
                                 [this, c = connection.get()](const Notification&) {
                                   std::lock_guard lock(mu);
                                   statuses.push_back(c->status());
                                   offMain = offMain && !is_main_actor();
                                 });
  }
  // Copied under the lock, since notifications may still arrive on other threads.
  std::vector<int> seen() {
    std::lock_guard lock(mu);
    return statuses;
  }

  ManualMainLoop loop;
  NotificationBus bus;
  // Built after loop and bus, in declaration order, so the system posts to a bus that already
  // exists.
  std::shared_ptr<ScriptedTunnelSystem> system = ScriptedTunnelSystem::create(bus);
  std::mutex mu;
  std::vector<int> statuses;
  bool offMain = true;
  // Declared last, so it is destroyed first and the observer is removed before the mutex and
  // vector it writes to.
  Subscription statusSub;
};

TEST_F(ScriptedTunnelSystemTest, CompletionsRepliesAndStatusChangesComeOffTheMainLoop) {
  std::shared_ptr<TunnelManager> manager = system->makeManager();
  manager->setConfiguration(providerConfiguration(false));
  // Before any save the connection's status is invalid.
  EXPECT_EQ(manager->connection()->status(), TunnelStatus::invalid);
  record(manager->connection());
  bool savedOffMain = false;
  manager->saveToPreferences([&](std::optional<PlatformError> error) {
    EXPECT_FALSE(error);
    savedOffMain = !is_main_actor();
  });
  // Running the loop lets the save complete; its callback records that it ran off the main loop.
  loop.run_until_idle();
  EXPECT_TRUE(savedOffMain);
  ASSERT_EQ(system->configurationIds().size(), 1u);
  const auto id = system->configurationIds()[0];
  EXPECT_EQ(system->storedConfiguration(id), providerConfiguration(false));

  // startTunnel returns an error or nothing, and nothing means the start was accepted.
  EXPECT_FALSE(manager->connection()->startTunnel({{"warningCaTrusted", true}}));
  loop.run_until_idle();
  // The save brought disconnected and the start connecting; connected follows exactly 1s after the
  // start, as the 999ms and 1ms advances show.
  EXPECT_EQ(seen(), (std::vector<int>{TunnelStatus::disconnected, TunnelStatus::connecting}));
  loop.advance(999ms);
  EXPECT_EQ(manager->connection()->status(), TunnelStatus::connecting);
  loop.advance(1ms);
  EXPECT_EQ(manager->connection()->status(), TunnelStatus::connected);
  EXPECT_TRUE(offMain);
  ASSERT_EQ(system->starts().size(), 1u);
  EXPECT_EQ(system->starts()[0].options, (TunnelOptions{{"warningCaTrusted", true}}));

  // The scripted extension answers getExtensionState with this text.
  system->setExtensionState("protectedDoH");
  std::optional<std::string> reply;
  bool replyOffMain = false;
  EXPECT_FALSE(manager->connection()->sendProviderMessage(messageBytes("getExtensionState"),
                                                          [&](std::optional<Bytes> r) {
                                                            reply = replyText(r);
                                                            replyOffMain = !is_main_actor();
                                                          }));
  loop.run_until_idle();
  EXPECT_EQ(reply, "protectedDoH");
  EXPECT_TRUE(replyOffMain);

  // The awaitable forms resume on the main loop.
  bool loaded = false;
  spawn([&]() -> Task<void> {
    LoadedManagers all = co_await loadAllManagers(system);
    EXPECT_TRUE(is_main_actor());
    EXPECT_EQ(all.managers.size(), 1u);
    EXPECT_EQ(all.managers[0]->connection(), manager->connection()) << "one connection per configuration";
    loaded = true;
  });
  loop.run_until_idle();
  EXPECT_TRUE(loaded);
}

TEST_F(ScriptedTunnelSystemTest, ACompletionThatTouchesTheMainActorWithoutHoppingStopsTheProcess) {
  // A completion runs off the main loop, so asserting the main actor there stops the process with
  // the given name.
  EXPECT_DEATH(
      {
        system->loadAllFromPreferences([](auto, auto) { assert_main_actor("a forgotten hop"); });
        loop.run_until_idle();
      },
      "a forgotten hop");
}

TEST_F(ScriptedTunnelSystemTest, AnArmedRuleReconnectsAStoppedTunnel) {
  // Seeded as already connected with on-demand armed, so no save is needed before stopping it.
  const auto id = system->seedConfiguration(providerConfiguration(true), TunnelStatus::connected);
  std::shared_ptr<TunnelConnection> connection = system->connectionOf(id);
  record(connection);
  connection->stopTunnel();
  // The stop reaches disconnected within 200ms; the armed rule restarts the tunnel a second later,
  // recorded as an on-demand start with no options.
  loop.advance(200ms);
  EXPECT_EQ(connection->status(), TunnelStatus::disconnected);
  loop.advance(1s);  // the on-demand delay
  EXPECT_EQ(connection->status(), TunnelStatus::connecting);
  ASSERT_EQ(system->starts().size(), 1u);
  EXPECT_TRUE(system->starts()[0].onDemand);
  EXPECT_TRUE(system->starts()[0].options.empty());
  loop.advance(1s);

  // Disarmed first (saved without the rule): the tunnel stays down.
  std::shared_ptr<TunnelManager> manager;
  // Loading, editing and saving through the awaitable forms removes the rule, so the next stop is
  // final.
  spawn([&]() -> Task<void> {
    manager = (co_await loadAllManagers(system)).managers.at(0);
    manager->edit([](TunnelConfiguration& c) {
      c.isOnDemandEnabled = false;
      c.onDemandRules.clear();
    });
    EXPECT_FALSE(co_await saveManager(manager));
  });
  loop.run_until_idle();
  connection->stopTunnel();
  loop.advance(5s);
  EXPECT_EQ(connection->status(), TunnelStatus::disconnected);
  EXPECT_EQ(system->starts().size(), 1u);
  // The whole history: the first stop, the on-demand reconnect, then the final stop.
  EXPECT_EQ(seen(), (std::vector<int>{TunnelStatus::disconnecting, TunnelStatus::disconnected, TunnelStatus::connecting,
                                      TunnelStatus::connected, TunnelStatus::disconnecting, TunnelStatus::disconnected}));
}

TEST_F(ScriptedTunnelSystemTest, RefusalsFailuresAndOperationsThatNeverComplete) {
  // A configuration that was never saved, or is disabled, cannot start; one coming up starts once.
  std::shared_ptr<TunnelManager> unsaved = system->makeManager();
  // Never saved, so the start is refused with configurationInvalid.
  EXPECT_EQ(unsaved->connection()->startTunnel({})->code, TunnelErrorCode::configurationInvalid);
  TunnelConfiguration disabled = providerConfiguration(false);
  disabled.isEnabled = false;
  const auto off = system->seedConfiguration(disabled);
  EXPECT_EQ(system->connectionOf(off)->startTunnel({})->code, TunnelErrorCode::configurationDisabled);
  const auto on = system->seedConfiguration(providerConfiguration(false));
  // A second start while the first is still coming up is accepted but not repeated: only one start
  // is recorded.
  EXPECT_FALSE(system->connectionOf(on)->startTunnel({}));
  loop.run_until_idle();
  EXPECT_FALSE(system->connectionOf(on)->startTunnel({}));
  EXPECT_EQ(system->starts().size(), 1u);

  const PlatformError denied{"TunnelErrorDomain", 5, "Permission denied"};
  // Only the next start fails, with exactly this error.
  system->failNext(Operation::start, denied);
  system->connectionOf(on)->stopTunnel();
  loop.advance(200ms);
  EXPECT_EQ(system->connectionOf(on)->startTunnel({}), denied);
  // The first save fails with the scripted error and the second succeeds; removal is set never to
  // complete, so the coroutine stays suspended and never records removed, even after an hour.
  system->failNext(Operation::save, denied);
  system->setNeverCompletes(Operation::remove, true);
  std::vector<std::string> outcomes;
  spawn([&]() -> Task<void> {
    auto all = co_await loadAllManagers(system);
    auto error = co_await saveManager(all.managers.at(0));
    outcomes.push_back(error ? error->localizedDescription : "saved");
    error = co_await saveManager(all.managers.at(0));
    outcomes.push_back(error ? error->localizedDescription : "saved");
    co_await removeManager(all.managers.at(0));
    outcomes.push_back("removed");
  });
  loop.advance(1h);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"Permission denied", "saved"}));
  EXPECT_EQ(system->configurationIds().size(), 2u) << "a removal that never completes does not happen";

  // Removing a configuration ends its tunnel.
  system->setNeverCompletes(Operation::remove, false);
  spawn([&]() -> Task<void> {
    auto all = co_await loadAllManagers(system);
    // The second loaded manager is the enabled configuration; removing it leaves only the disabled
    // one.
    EXPECT_FALSE(co_await removeManager(all.managers.at(1)));
  });
  loop.run_until_idle();
  EXPECT_EQ(system->configurationIds(), std::vector<ScriptedTunnelSystem::ConfigId>{off});
}

TEST(ReplyTextTest, OnlyValidUtf8IsText) {
  // Each case pairs reply bytes with whether they are valid UTF-8 text: an empty reply counts as
  // text, and a byte sequence that is cut short, overlong, a surrogate, beyond U+10FFFF or a stray
  // byte does not.
  const std::pair<Bytes, bool> cases[] = {
      {messageBytes("protectedDoH"), true},
      {Bytes{}, true},
      {messageBytes("caf\u00e9 \u2014 \U0001F512"), true},
      {Bytes{0xC3}, false},               // cut short
      {Bytes{0xC0, 0xAF}, false},         // overlong
      {Bytes{0xED, 0xA0, 0x80}, false},   // a surrogate
      {Bytes{0xF4, 0x90, 0x80, 0x80}, false},  // beyond U+10FFFF
      {Bytes{0xFF}, false},
      {Bytes{'a', 0x80, 'b'}, false},
  };
  for (const auto& [bytes, valid] : cases) {
    EXPECT_EQ(replyText(bytes).has_value(), valid) << std::string(bytes.begin(), bytes.end());
  }
  // No reply at all has no text.
  EXPECT_EQ(replyText(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace norvale::app::platform
