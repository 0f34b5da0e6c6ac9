#include "application.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>

#include "harness/child_process.h"
#include "harness/temp_dir.h"
#include "harness/test_platform.h"
#include "platform/cross_process_notifier.h"
#include "platform/files.h"
#include "platform/linux_tunnel_system.h"

namespace norvale::app {
namespace {

using namespace std::chrono_literals;
using menubar::ExtensionState;
namespace fs = std::filesystem;

std::vector<std::string> messages(const std::vector<support::SupportLogBuffer::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.level + " " + e.component + ": " + e.message);
  return out;
}

TEST(ApplicationTest, FollowsTheSimulatedTunnelFromOffToProtectedDoH) {
  testing::TestPlatform p;
  Application app(p.env, p.log, ApplicationOptions{true});
  protection::ProtectionManager& pm = app.protection();
  EXPECT_EQ(pm.extensionState.get(), ExtensionState::disabled);
  EXPECT_EQ(pm.statusMessage.get(), "Tap to enable DNS protection");
  p.loop.run_until_idle();
  EXPECT_TRUE(pm.isConnecting.get());
  EXPECT_EQ(pm.extensionState.get(), ExtensionState::initializing);
  p.loop.advance(1s);
  EXPECT_TRUE(pm.isProtected.get());
  p.loop.advance(1s);
  // The extension announces its new state across processes; the announcement takes a real path.
  ASSERT_TRUE(p.loop.run_until([&] { return pm.extensionState.get() == ExtensionState::protectedDoH; }));
  EXPECT_EQ(pm.statusMessage.get(), ExtensionState(ExtensionState::protectedDoH).statusMessage());
  EXPECT_EQ(messages(p.log.snapshot(100)), (std::vector<std::string>{
                                               "info RootCA: relayed warning-CA trust=false to the extension",
                                               "info Protection: extensionState initializing -> protectedDoH",
                                           }));
}

TEST(ApplicationTest, TheSimulationStartsProtectionAtLaunchOnlyWhenTheUserWantsIt) {
  for (const bool intent : {true, false}) {
    SCOPED_TRACE(intent ? "intent on" : "intent off");
    testing::TestPlatform p;
    platform::FilePreferencesStore stored(p.env.preferences);
    const platform::Preferences suite = stored.open(V2Constants::appGroupIdentifier);
    suite.set(V2Constants::protectionIntentKey, intent);
    Application app(p.env, p.log, ApplicationOptions{true});
    p.loop.advance(3s);
    // The start through the enable road records that the tunnel was started.
    EXPECT_EQ(suite.boolean(V2Constants::DefaultsKeys::isProtected), intent ? std::optional<bool>(true) : std::nullopt);
    EXPECT_EQ(app.protection().isProtected.get(), intent);
    if (intent) {
      // The extension's announcement takes a real path across processes.
      EXPECT_TRUE(p.loop.run_until([&] { return app.protection().extensionState.get() == ExtensionState::protectedDoH; }));
    } else {
      EXPECT_EQ(app.protection().extensionState.get(), ExtensionState::disabled);
    }
  }
}

TEST(ApplicationTest, WithATunnelHostLaunchStartsItAndFollowsItsState) {
  testing::TestPlatform p;
  // A stand-in host, asked to steer the system's resolver.
  Application app(p.env, p.log, ApplicationOptions{false, NORVALE_APP_TEST_HELPER, true});
  protection::ProtectionManager& pm = app.protection();
  const auto drive = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 600 && !done(); ++i) {
      if (!p.loop.run_until(done, 50ms)) p.loop.advance(100ms);
    }
    return done();
  };
  ASSERT_TRUE(drive([&] { return pm.extensionState.get() == ExtensionState::protectedDoH; }));
  const fs::path host = Application::tunnelStateFolder(p.env) / "host";
  const std::optional<std::string> args = platform::read_file(host / "args", 4096);
  EXPECT_EQ(args, "--state-dir\n" + host.string() + "\n--notify-dir\n" +
                      Application::notificationFolder(p.env).string() + "\n--steer-resolver\n");
  EXPECT_EQ(platform::read_file(host / "options.json", 4096), "{\"warningCaTrusted\":false}");
  pm.disableProtection();
  EXPECT_TRUE(drive([&] { return !fs::exists(platform::TunnelHostFiles::pid(host)); }));
}

TEST(ApplicationTest, WithoutASimulatedTunnelProtectionShowsAsOff) {
  testing::TestPlatform p;
  Application app(p.env, p.log, ApplicationOptions{});
  p.loop.advance(10s);
  EXPECT_FALSE(app.protection().isProtected.get());
  EXPECT_EQ(app.protection().tunnelManager, nullptr);
  EXPECT_EQ(app.protection().extensionState.get(), ExtensionState::disabled);
  EXPECT_TRUE(p.log.snapshot(100).empty());
  EXPECT_FALSE(app.menuBar());  // no desktop, no menu bar
}

TEST(ApplicationTest, GivenADesktopTheMenuBarIsLaunchedOnIt) {
  testing::TestPlatform p;
  ui::Desktop desktop;
  ApplicationOptions options;
  options.desktop = &desktop;
  options.alerts = std::make_shared<ui::ScriptedAlertPresenter>();
  Application app(p.env, p.log, options);
  p.loop.run_until_idle();
  ASSERT_TRUE(app.menuBar());
  ASSERT_EQ(desktop.statusBar.items().size(), 1u);
  const auto menu = desktop.statusBar.items().front()->click();
  p.loop.run_until_idle();
  ASSERT_TRUE(menu);
  // Nothing is trusted until the identity area is wired: setup shows as unfinished.
  EXPECT_TRUE(menu->itemWithTitle("Finish Setup: Install Security Certificate\u2026"));
  EXPECT_TRUE(menu->perform(menu->itemWithTitle("About Norvale")));
  p.loop.run_until_idle();
  auto& alerts = static_cast<ui::ScriptedAlertPresenter&>(*options.alerts);
  ASSERT_EQ(alerts.waiting(), 1u);  // the alert went to the presenter it was given
  EXPECT_EQ(alerts.oldestWaiting().informativeText.substr(0, 29), "Norvale v2.0.0 (Build 1)\n\nDNS");
  EXPECT_TRUE(menu->perform(menu->itemWithTitle("Quit Norvale")));
  EXPECT_TRUE(desktop.terminated());
}

// The program under a name of its own: other tests' copies, running at the same time, must not
// take it for another instance of theirs (instances are told apart by their program file).
fs::path ownCopyOfTheProgram(const testing::TempDir& dir) {
  const fs::path copy = dir / "norvale-app";
  std::error_code ec;
  fs::create_hard_link(NORVALE_APP_EXE, copy, ec);
  if (ec) fs::copy_file(NORVALE_APP_EXE, copy);
  return copy;
}

// The real program with the simulated tunnel: it logs the relay to the extension once the tunnel is
// up, before the extension announces its protected state, and stops cleanly.
TEST(ApplicationProgramTest, FollowsTheSimulatedTunnelAndStopsCleanly) {
  testing::TempDir dir;
  const auto env = testing::environmentUnder(dir.path());
  const fs::path logFile = dir / "home/.local/share/Norvale/support-log.jsonl";

  // The extension's announcement of "protectedDoH" is the program's last scripted step.
  platform::FolderNotifier folder(dir / "run/norvale/notifications");
  platform::SerialQueue watcher("test.watcher");
  std::atomic<int> announced{0};
  platform::Subscription sub = folder.observe("com.norvale.Norvale.stateChanged", watcher, [&] { ++announced; });

  testing::ChildProcess program({ownCopyOfTheProgram(dir).string(), "--simulate-tunnel"}, env);
  ASSERT_TRUE(testing::eventually([&] { return announced.load() > 0; })) << "the tunnel never came up";
  program.signal(SIGTERM);
  const auto status = program.wait(60s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  std::vector<support::SupportLogBuffer::Entry> entries;
  std::ifstream in(logFile);
  for (std::string line; std::getline(in, line);) {
    auto entry = support::SupportLogBuffer::decodeEntry(line);
    ASSERT_TRUE(entry) << line;
    entries.push_back(*entry);
  }
  const auto lines = messages(entries);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines.front().starts_with("info Instance: running without a user interface"));
  EXPECT_EQ(lines[1], "info RootCA: relayed warning-CA trust=false to the extension");
  EXPECT_EQ(lines.back(), "info Instance: stopping on signal 15");
}

TEST(ApplicationProgramTest, AnUnknownArgumentIsRefused) {
  testing::TempDir dir;
  testing::ChildProcess program({ownCopyOfTheProgram(dir).string(), "--bogus"}, testing::environmentUnder(dir.path()));
  const auto status = program.wait(60s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2);
  EXPECT_FALSE(fs::exists(dir / "home/.local/share/Norvale/support-log.jsonl"));
}

}  // namespace
}  // namespace norvale::app
