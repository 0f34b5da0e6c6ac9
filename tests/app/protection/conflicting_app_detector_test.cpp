// Conflicting applications: the table, one notice per application and run, the observers.
#include "protection/conflicting_app_detector.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "harness/child_process.h"
#include "harness/private_network.h"
#include "harness/test_platform.h"
#include "platform/files.h"
#include "platform/network_links.h"
#include "platform/user_notifications.h"
#include "tunnel/tunnel_network.h"

namespace norvale::app::protection {
namespace {

using namespace std::chrono_literals;

platform::RunningApplication app(int pid, std::optional<std::string> bundle) { return {pid, std::move(bundle), {}}; }

class ConflictingAppDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    center = platform::ScriptedNotificationCenter::create();
    notifications = NotificationManager::create(center, p.log);
    detector = ConflictingAppDetector::create(p.workspace, watch, notifications);
  }
  // Lets the notification center's thread deliver, then everything settle.
  std::vector<platform::UserNotificationRequest> delivered(size_t atLeast) {
    p.loop.run_until([&] { return center->delivered().size() >= atLeast; }, 300ms);
    p.loop.run_until([&] { return false; }, 50ms);
    p.loop.run_until_idle();
    return center->delivered();
  }

  testing::TestPlatform p;
  platform::ScriptedApplicationWatch watch;
  std::shared_ptr<platform::ScriptedNotificationCenter> center;
  std::shared_ptr<NotificationManager> notifications;
  std::shared_ptr<ConflictingAppDetector> detector;
};

TEST_F(ConflictingAppDetectorTest, TheTableHoldsNineProducts) {
  EXPECT_EQ(detector->conflicts().size(), 9u);
  EXPECT_EQ(detector->conflicts().at("com.wireguard.macos"), "WireGuard");
  EXPECT_EQ(detector->conflicts().at("com.cloudflare.1dot1dot1dot1.macos"), "1.1.1.1 / WARP");
  // The Linux programs and the products they are known as.
  const std::map<std::string, std::string, std::less<>> programs = {
      {"warp-svc", "1.1.1.1 / WARP"},
      {"wg-quick", "WireGuard"},
      {"wireguard-go", "WireGuard"},  // WireGuard in user space, without the kernel's module
      {"nordvpnd", "NordVPN"},
      {"expressvpnd", "ExpressVPN"},
      {"pia-daemon", "Private Internet Access"},
      {"openvpn3-service-client", "OpenVPN Connect"},
      {"adguard-cli", "AdGuard"},
      {"tailscaled", "Tailscale"},
  };
  std::map<std::string, std::string, std::less<>> known;
  for (const auto& [program, identifier] : ConflictingAppDetector::linuxProgramIdentifiers()) {
    ASSERT_TRUE(detector->conflicts().contains(identifier)) << program;
    known.emplace(program, detector->conflicts().at(identifier));
  }
  EXPECT_EQ(known, programs);
}

TEST_F(ConflictingAppDetectorTest, NothingRunningMeansNoNoticeAndNoConflicts) {
  p.workspace.apps = {app(10, std::nullopt), app(11, "org.example.editor")};
  detector->start();
  EXPECT_TRUE(delivered(1).empty());
  EXPECT_TRUE(detector->currentConflicts().empty());
}

TEST_F(ConflictingAppDetectorTest, ARunningConflictIsAnnouncedOnceHoweverOftenTheScanRuns) {
  p.workspace.apps = {app(10, "com.wireguard.macos")};
  detector->start();
  auto posted = delivered(1);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].content.title, "Another DNS app is active");
  EXPECT_EQ(posted[0].content.body,
            "WireGuard is running. Norvale stays on, but you may see conflicts \u2014 consider disabling one.");
  watch.terminated();
  detector->scan();
  EXPECT_EQ(delivered(2).size(), 1u);
}

TEST_F(ConflictingAppDetectorTest, AnApplicationLaunchedLaterIsAnnouncedThroughTheLaunchNotice) {
  detector->start();
  p.workspace.apps = {app(10, "io.tailscale.ipn.macos"), app(11, "com.nordvpn.macos")};
  watch.launched();
  const auto posted = delivered(2);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_TRUE(posted[0].content.body.starts_with("Tailscale is running."));
  EXPECT_TRUE(posted[1].content.body.starts_with("NordVPN is running."));
  // An application running twice is listed twice, in the workspace's order.
  p.workspace.apps.push_back(app(12, "io.tailscale.ipn.macos"));
  EXPECT_EQ(detector->currentConflicts(), (std::vector<std::string>{"Tailscale", "NordVPN", "Tailscale"}));
}

TEST_F(ConflictingAppDetectorTest, StartingTwiceInstallsTheObserversOnce) {
  detector->start();
  detector->start();
  EXPECT_EQ(watch.liveObservers(), 2);
  EXPECT_TRUE(detector->didStart());
  detector.reset();
  EXPECT_EQ(watch.liveObservers(), 0);
  watch.launched();  // nobody left to scan
}

TEST_F(ConflictingAppDetectorTest, ACaseDifferentIdentifierIsNoConflict) {
  p.workspace.apps = {app(10, "com.WireGuard.macos"), app(11, "COM.NORDVPN.MACOS")};
  detector->start();
  EXPECT_TRUE(delivered(1).empty());
  EXPECT_TRUE(detector->currentConflicts().empty());
}

// The links the tunnel hosts make for the VPN (the prefix and a suffix of their own) are the ones
// the detector leaves out.
static_assert(ConflictingAppDetector::ownWireGuardLink == tunnel::WireGuardNames::prefix);

// A WireGuard tunnel brought up by a script leaves a link and no program: the link is WireGuard
// running, unless it is this application's own.
TEST_F(ConflictingAppDetectorTest, AForeignWireGuardLinkCountsAsWireGuardRunning) {
  using Links = std::vector<platform::NetworkLink>;
  std::optional<Links> links =
      Links{{"lo", ""}, {"norvale0", "tun"}, {"norvale-wg0c1d2", "wireguard"}, {"wg0x", "veth"}};
  detector = ConflictingAppDetector::create(p.workspace, watch, notifications, [&] { return links; });
  detector->start();
  EXPECT_TRUE(delivered(1).empty());
  EXPECT_TRUE(detector->currentConflicts().empty());

  links->push_back({"wg0", "wireguard"});
  links->push_back({"mullvad-wg", "wireguard"});
  p.workspace.apps = {app(10, "io.tailscale.ipn.macos")};
  watch.launched();
  const auto posted = delivered(2);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_TRUE(posted[0].content.body.starts_with("Tailscale is running."));
  EXPECT_EQ(posted[1].content.body,
            "WireGuard is running. Norvale stays on, but you may see conflicts \u2014 consider disabling one.");
  EXPECT_EQ(detector->currentConflicts(), (std::vector<std::string>{"Tailscale", "WireGuard"}));
  // The script still running is the same WireGuard: listed once.
  p.workspace.apps.push_back(app(11, "com.wireguard.macos"));
  EXPECT_EQ(detector->currentConflicts(), (std::vector<std::string>{"Tailscale", "WireGuard"}));
  // Links that cannot be listed add nothing.
  links.reset();
  p.workspace.apps.clear();
  EXPECT_TRUE(detector->currentConflicts().empty());
}

TEST_F(ConflictingAppDetectorTest, AWireGuardLinkInAPrivateNetworkNamespaceIsAConflict) {
  std::string why;
  const auto ns = testing::PrivateNetworkNamespace::enter(why);
  if (!ns) GTEST_SKIP() << why;
  if (const auto error = ns->ip({"link", "add", "norvale-wg", "type", "wireguard"})) {
    GTEST_SKIP() << "this kernel makes no WireGuard links: " << *error;
  }
  detector = ConflictingAppDetector::create(p.workspace, watch, notifications, platform::listNetworkLinks);
  detector->start();
  EXPECT_TRUE(delivered(1).empty());
  EXPECT_TRUE(detector->currentConflicts().empty());

  ASSERT_EQ(ns->ip({"link", "add", "wgtest", "type", "wireguard"}), std::nullopt);
  EXPECT_EQ(detector->currentConflicts(), (std::vector<std::string>{"WireGuard"}));
  detector->scan();
  const auto posted = delivered(1);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(posted[0].content.body.starts_with("WireGuard is running."));
}

// WireGuard in user space runs as its own program, found in /proc like any other known one; the
// one a tunnel host runs for this application's own link is not WireGuard running.
TEST_F(ConflictingAppDetectorTest, ARunningWireGuardGoIsWireGuardRunning) {
  const std::filesystem::path program = p.dir / "wireguard-go";
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  platform::ProcWorkspace workspace("com.norvale.Norvale", ConflictingAppDetector::linuxProgramIdentifiers(),
                                    std::string(ConflictingAppDetector::ownWireGuardLink));
  detector = ConflictingAppDetector::create(workspace, watch, notifications);
  const auto wireGuards = [&] {
    const std::vector<std::string> names = detector->currentConflicts();
    return std::count(names.begin(), names.end(), "WireGuard");
  };
  const auto before = wireGuards();
  {
    // The host's own, for its link "norvale-wg…": bash under the program's name, reading a script
    // of that name that it finds through PATH, stays alive with that first argument (waiting on a
    // pipe that never ends, with no child of its own to outlive it).
    const std::filesystem::path own = p.dir / "own" / "wireguard-go";
    std::filesystem::create_directories(own.parent_path());
    std::filesystem::copy_file("/bin/bash", own);
    const std::filesystem::path fifo = p.dir / "own" / "never";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(platform::write_file_atomically(p.dir / "own" / "norvale-wg01234",
                                                "read -t 60 <> " + fifo.string() + "\n", 0700));
    std::vector<std::string> environment = testing::environmentUnder(p.dir.path());
    for (std::string& e : environment) {
      if (e.starts_with("PATH=")) e = "PATH=" + (p.dir / "own").string() + ":" + e.substr(5);
    }
    testing::ChildProcess ownTunnel({own.string(), "norvale-wg01234"}, environment);
    ASSERT_TRUE(testing::eventually([&] {
      return platform::read_file("/proc/" + std::to_string(ownTunnel.pid()) + "/cmdline", 200)
          .value_or("")
          .find("norvale-wg01234") != std::string::npos;
    }));
    EXPECT_EQ(wireGuards(), before);
  }
  {
    // One that is ending (the host's own, as its link goes) has lost its command line while its
    // program file may still read: nothing says it is not ours, and nothing says it runs.
    const std::filesystem::path ending = p.dir / "ending" / "wireguard-go";
    std::filesystem::create_directories(ending.parent_path());
    std::filesystem::copy_file(NORVALE_APP_TEST_HELPER, ending);
    testing::ChildProcess endingTunnel({ending.string(), "blank-command-line"}, testing::environmentUnder(p.dir.path()));
    ASSERT_TRUE(testing::eventually([&] {
      const std::string line =
          platform::read_file("/proc/" + std::to_string(endingTunnel.pid()) + "/cmdline", 200).value_or("x");
      return !line.empty() && line.find_first_not_of('\0') == std::string::npos;
    }));
    EXPECT_EQ(wireGuards(), before);
  }
  testing::ChildProcess tunnel({program.string(), "60"}, testing::environmentUnder(p.dir.path()));
  ASSERT_TRUE(testing::eventually([&] { return wireGuards() == before + 1; }));
  if (before > 0) GTEST_SKIP() << "WireGuard runs on this machine already";
  detector->start();
  const auto posted = delivered(1);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].content.body,
            "WireGuard is running. Norvale stays on, but you may see conflicts \u2014 consider disabling one.");
}

// The stand-in for the launch and termination notices: a look at the workspace every interval.
TEST(PollingApplicationWatchTest, NoticesFollowProcessesThatAppearAndGo) {
  testing::TestPlatform p;
  p.workspace.apps = {app(10, std::nullopt)};
  auto watch = platform::PollingApplicationWatch::create(p.workspace, std::chrono::seconds(2));
  int launches = 0;
  int terminations = 0;
  {
    auto a = watch->observeLaunches([&] { ++launches; });
    auto b = watch->observeTerminations([&] { ++terminations; });
    p.loop.advance(2s);
    EXPECT_EQ(launches + terminations, 0);
    p.workspace.apps.push_back(app(11, std::nullopt));
    p.loop.advance(2s);
    EXPECT_EQ(launches, 1);
    p.workspace.apps.erase(p.workspace.apps.begin());
    p.loop.advance(2s);
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(launches, 1);
  }
  // Without observers nothing is looked at any more.
  EXPECT_EQ(p.loop.pending_timers(), 0u);
}

// A round in which one process went and another came sends both notices, and the detector scans
// after each: one walk of the process table serves the look and both scans, which decide as if
// each had walked it.
TEST(PollingApplicationWatchTest, OneWalkOfTheProcessTableServesEveryCheckOfARound) {
  testing::TestPlatform p;
  p.workspace.apps = {app(10, std::nullopt)};
  auto watch = platform::PollingApplicationWatch::create(p.workspace, std::chrono::seconds(5));
  auto center = platform::ScriptedNotificationCenter::create();
  auto detector =
      ConflictingAppDetector::create(watch->workspace(), *watch, NotificationManager::create(center, p.log));
  detector->start();
  p.workspace.walks = 0;
  p.workspace.apps = {app(11, "com.nordvpn.macos")};
  p.loop.advance(5s);
  EXPECT_EQ(p.workspace.walks, 1);
  // Each scan found NordVPN and posted its notice; the second, made while the first was still on
  // its way, shows nothing more (the key is held from the first post).
  p.loop.run_until([&] { return center->delivered().size() >= 2; }, 300ms);
  ASSERT_EQ(center->delivered().size(), 1u);
  EXPECT_TRUE(center->delivered().front().content.body.starts_with("NordVPN is running."));
  // Outside a round the detector reads the workspace itself: the process that runs now.
  p.workspace.apps.push_back(app(12, "io.tailscale.ipn.macos"));
  EXPECT_EQ(detector->currentConflicts(), (std::vector<std::string>{"NordVPN", "Tailscale"}));
  EXPECT_EQ(p.workspace.walks, 2);
}

}  // namespace
}  // namespace norvale::app::protection
