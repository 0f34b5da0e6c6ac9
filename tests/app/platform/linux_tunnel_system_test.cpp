#include "platform/linux_tunnel_system.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "harness/child_process.h"
#include "harness/test_platform.h"
#include "platform/files.h"

namespace norvale::app::platform {
namespace {

using namespace std::chrono_literals;

TunnelConfiguration providerConfiguration(bool enabled = true) {
  TunnelConfiguration c;
  c.localizedDescription = "Norvale Fraud Protection";
  c.protocolConfiguration =
      TunnelProtocol{TunnelProtocol::Kind::tunnelProvider, "com.norvale.Norvale.network-extension", "Norvale"};
  c.isEnabled = enabled;
  c.isOnDemandEnabled = true;
  c.onDemandRules = {{OnDemandRule::Action::connect, InterfaceTypeMatch::any}};
  return c;
}

std::string fileText(const std::filesystem::path& path) {
  return read_file(path, 1 << 20).value_or("<missing>");
}

unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

class LinuxTunnelSystemTest : public ::testing::Test {
 protected:
  std::shared_ptr<LinuxTunnelSystem> makeSystem(std::vector<std::string> extra = {}) {
    LinuxTunnelSettings settings;
    settings.stateFolder = p.dir / "tunnel";
    settings.hostProgram = NORVALE_APP_TEST_HELPER;
    settings.hostArguments = std::move(extra);
    settings.pollInterval = 20ms;
    settings.replyTimeout = 5s;
    return LinuxTunnelSystem::create(p.bus, settings);
  }
  template <class T>
  T await(Task<T> task) {
    std::optional<T> out;
    spawn([&]() -> Task<void> { out = co_await std::move(task); });
    EXPECT_TRUE(p.loop.run_until([&] { return out.has_value(); }));
    return std::move(*out);
  }
  std::shared_ptr<TunnelManager> saved(const std::shared_ptr<LinuxTunnelSystem>& system, TunnelConfiguration c) {
    auto manager = system->makeManager();
    manager->setConfiguration(std::move(c));
    EXPECT_EQ(await(saveManager(manager)), std::nullopt);
    return manager;
  }
  bool waitForStatus(const std::shared_ptr<TunnelConnection>& connection, int status) {
    return testing::eventually([&] { return connection->status() == status; }, 20s);
  }

  testing::TestPlatform p;
};

TEST_F(LinuxTunnelSystemTest, ConfigurationsAreOwnerOnlyFilesInCreationOrder) {
  auto system = makeSystem();
  auto first = saved(system, providerConfiguration());
  TunnelConfiguration other = providerConfiguration(false);
  other.protocolConfiguration->kind = TunnelProtocol::Kind::other;
  other.localizedDescription.reset();
  other.onDemandRules.clear();
  auto second = saved(system, other);
  EXPECT_EQ(modeOf(system->configurationFolder()), 0700u);
  EXPECT_EQ(modeOf(system->configurationFolder() / "1.json"), 0600u);
  write_file_atomically(system->configurationFolder() / "3.json", "{not json", 0600);
  write_file_atomically(system->configurationFolder() / "notes.json", encodeTunnelConfiguration(other), 0600);

  auto again = makeSystem();  // another run of the application
  LoadedManagers loaded = await(loadAllManagers(again));
  ASSERT_EQ(loaded.error, std::nullopt);
  ASSERT_EQ(loaded.managers.size(), 2u);
  EXPECT_EQ(loaded.managers[0]->configuration(), providerConfiguration());
  EXPECT_EQ(loaded.managers[1]->configuration(), other);
  EXPECT_EQ(loaded.managers[0]->connection()->status(), TunnelStatus::disconnected);

  EXPECT_EQ(await(removeManager(loaded.managers[0])), std::nullopt);
  EXPECT_NE(await(loadManager(loaded.managers[0])), std::nullopt);  // gone
  EXPECT_EQ(await(loadAllManagers(again)).managers.size(), 1u);
  auto third = saved(again, providerConfiguration());  // ids keep growing past the last one
  EXPECT_EQ(fileText(again->configurationFolder() / "4.json"), encodeTunnelConfiguration(providerConfiguration()));
}

TEST_F(LinuxTunnelSystemTest, TheHostGetsItsOptionsOnStandardInputAndItsStatusIsFollowed) {
  auto system = makeSystem({"--notify-dir", "/nowhere"});
  auto manager = saved(system, providerConfiguration());
  auto connection = manager->connection();
  std::atomic<int> changes{0};
  Subscription observer =
      p.bus.add_observer(std::string(vpnStatusDidChangeNotification), connection.get(), nullptr,
                         [&](const Notification&) { ++changes; });
  const TunnelOptions options{{"warningCaTrusted", true}, {"wgConfig", std::string("PrivateKey = SECRET")}};
  EXPECT_EQ(connection->startTunnel(options), std::nullopt);
  EXPECT_NE(connection->status(), TunnelStatus::disconnected);
  ASSERT_TRUE(waitForStatus(connection, TunnelStatus::connected));
  EXPECT_EQ(connection->startTunnel(options), std::nullopt);  // up already: nothing more starts

  const std::filesystem::path host = system->hostFolder();
  EXPECT_EQ(modeOf(host), 0700u);
  EXPECT_EQ(fileText(host / "args"), "--state-dir\n" + host.string() + "\n--notify-dir\n/nowhere\n");
  EXPECT_EQ(decodeTunnelOptions(fileText(host / "options.json")), options);
  EXPECT_EQ(modeOf(TunnelHostFiles::socket(host)), 0140600u & 07777u);

  std::mutex mu;
  std::vector<std::optional<Bytes>> replies;
  const auto collect = [&](std::optional<Bytes> reply) {
    std::lock_guard lock(mu);
    replies.push_back(std::move(reply));
  };
  EXPECT_EQ(connection->sendProviderMessage(messageBytes("getExtensionState"), collect), std::nullopt);
  EXPECT_EQ(connection->sendProviderMessage(messageBytes("identityRejected"), collect), std::nullopt);
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu);
    return replies.size() == 2;
  }));
  EXPECT_EQ(replyText(replies[0]), "protectedDoH");
  EXPECT_EQ(replies[1], std::nullopt);

  connection->stopTunnel();
  EXPECT_EQ(connection->status(), TunnelStatus::disconnecting);
  ASSERT_TRUE(waitForStatus(connection, TunnelStatus::disconnected));
  EXPECT_GE(changes.load(), 3);  // connecting, connected, disconnecting, disconnected (some may merge)
  EXPECT_NE(connection->sendProviderMessage(messageBytes("getExtensionState"), collect), std::nullopt);
}

TEST_F(LinuxTunnelSystemTest, AHostLeftByAnEarlierRunIsFoundAndStoppedByItsPidFile) {
  int pid = 0;
  {
    auto system = makeSystem();
    auto connection = saved(system, providerConfiguration())->connection();
    ASSERT_EQ(connection->startTunnel({}), std::nullopt);
    ASSERT_TRUE(waitForStatus(connection, TunnelStatus::connected));
    pid = std::stoi(fileText(TunnelHostFiles::pid(system->hostFolder())));
  }  // the application quits; the tunnel stays up
  auto system = makeSystem();
  EXPECT_EQ(system->hostStatus(), TunnelStatus::connected);
  auto connection = await(loadAllManagers(system)).managers.at(0)->connection();
  connection->stopTunnel();
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);  // ours to reap: the first system started it
  ASSERT_TRUE(waitForStatus(connection, TunnelStatus::disconnected));
}

TEST_F(LinuxTunnelSystemTest, StartsAreRefusedWithoutAStoredEnabledConfigurationAndAQuitHostIsDisconnected) {
  auto system = makeSystem({"--exit-at-once"});
  auto unsaved = system->makeManager();
  EXPECT_EQ(unsaved->connection()->status(), TunnelStatus::invalid);
  EXPECT_EQ(unsaved->connection()->startTunnel({})->code, TunnelErrorCode::configurationInvalid);
  auto disabled = saved(system, providerConfiguration(false));
  EXPECT_EQ(disabled->connection()->startTunnel({})->code, TunnelErrorCode::configurationDisabled);
  EXPECT_NE(disabled->connection()->sendProviderMessage(messageBytes("getEvents"), nullptr), std::nullopt);

  auto enabled = saved(system, providerConfiguration());
  EXPECT_EQ(enabled->connection()->startTunnel({}), std::nullopt);
  EXPECT_TRUE(waitForStatus(enabled->connection(), TunnelStatus::disconnected));
  EXPECT_EQ(fileText(system->hostFolder() / "options.json"), "{}");
  enabled->connection()->stopTunnel();  // nothing runs: nothing happens
  EXPECT_EQ(enabled->connection()->status(), TunnelStatus::disconnected);
}

TEST(TunnelOptionsTest, OptionsAndConfigurationsReadOnlyTheirOwnShape) {
  const TunnelOptions options{{"a", true}, {"b", std::string("text \"quoted\"\n")}};
  EXPECT_EQ(decodeTunnelOptions(encodeTunnelOptions(options)), options);
  for (const char* bad : {"", "[]", "{\"a\": 1}", "{\"a\": null}", "{\"a\": {}}", "{\"a\": true", "\"x\""}) {
    EXPECT_EQ(decodeTunnelOptions(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(decodeTunnelOptions("{}"), TunnelOptions{});
  EXPECT_EQ(decodeTunnelConfiguration(encodeTunnelConfiguration(providerConfiguration())), providerConfiguration());
  for (const char* bad : {"{}", "{\"localizedDescription\":null,\"protocol\":null,\"isEnabled\":1,"
                                "\"isOnDemandEnabled\":true,\"onDemandRules\":[]}",
                          "{\"localizedDescription\":null,\"protocol\":null,\"isEnabled\":true,"
                          "\"isOnDemandEnabled\":true,\"onDemandRules\":[{\"action\":\"run\","
                          "\"interfaceTypeMatch\":\"any\"}]}"}) {
    EXPECT_EQ(decodeTunnelConfiguration(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace norvale::app::platform
