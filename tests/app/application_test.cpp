#include "application.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "harness/child_process.h"
#include "harness/private_network.h"
#include "harness/temp_dir.h"
#include "harness/test_authority.h"
#include "harness/test_platform.h"
#include "identity/enroll_throttle_store.h"
#include "menu_printer.h"
#include "platform/cross_process_notifier.h"
#include "platform/files.h"
#include "platform/keystore.h"
#include "platform/linux_tunnel_system.h"
#include "platform/trust_settings.h"
#include "platform/user_notifications.h"
#include "support/control_plane_server.h"
#include "support/test_pki.h"
#include "ui/alert.h"

namespace norvale::app {
namespace {

using namespace std::chrono_literals;
using menubar::ExtensionState;
using testing::readText;
namespace fs = std::filesystem;

std::vector<std::string> messages(const std::vector<support::SupportLogBuffer::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.level + " " + e.component + ": " + e.message);
  return out;
}

bool containsInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  auto at = lines.begin();
  for (const std::string& line : wanted) {
    at = std::find(at, lines.end(), line);
    if (at == lines.end()) return false;
  }
  return true;
}

// Runs the loop, letting virtual time move while nothing is ready, until `done` or a minute of
// virtual time has passed; a tunnel host answers in real time, so both must move.
bool driveUntil(testing::TestPlatform& p, const std::function<bool()>& done) {
  for (int i = 0; i < 600 && !done(); ++i) {
    if (!p.loop.run_until(done, 50ms)) p.loop.advance(100ms);
  }
  return done();
}

ApplicationOptions simulated() {
  ApplicationOptions options;
  options.simulateTunnel = true;
  options.alerts = std::make_shared<ui::ScriptedAlertPresenter>();
  return options;
}

TEST(ApplicationTest, FollowsTheSimulatedTunnelFromOffToProtectedDoH) {
  testing::TestPlatform p;
  Application app(p.env, p.log, simulated());
  protection::ProtectionManager& pm = app.protection();
  EXPECT_EQ(pm.extensionState.get(), ExtensionState::disabled);
  EXPECT_EQ(pm.statusMessage.get(), "Tap to enable DNS protection");
  app.launch();
  p.loop.run_until_idle();
  EXPECT_TRUE(pm.isConnecting.get());
  EXPECT_EQ(pm.extensionState.get(), ExtensionState::initializing);
  p.loop.advance(1s);
  EXPECT_TRUE(pm.isProtected.get());
  p.loop.advance(1s);
  // The extension announces its new state across processes; the announcement takes a real path.
  ASSERT_TRUE(p.loop.run_until([&] { return pm.extensionState.get() == ExtensionState::protectedDoH; }));
  EXPECT_EQ(pm.statusMessage.get(), ExtensionState(ExtensionState::protectedDoH).statusMessage());
  EXPECT_TRUE(containsInOrder(messages(p.log.snapshot(100)),
                              {"info RootCA: relayed warning-CA trust=false to the extension",
                               "info Protection: extensionState initializing -> protectedDoH"}));
}

TEST(ApplicationTest, TheSimulationStartsProtectionAtLaunchOnlyWhenTheUserWantsIt) {
  for (const bool intent : {true, false}) {
    SCOPED_TRACE(intent ? "intent on" : "intent off");
    testing::TestPlatform p;
    platform::FilePreferencesStore stored(p.env.preferences);
    const platform::Preferences suite = stored.open(V2Constants::appGroupIdentifier);
    suite.set(V2Constants::protectionIntentKey, intent);
    Application app(p.env, p.log, simulated());
    app.launch();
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

// The VPN against the loopback control plane: once the enrolled application's menu has opened,
// it lists the server's regions, and Connect VPN shows the progress window and asks the server
// for a configuration with the device's WireGuard key.
TEST(ApplicationTest, TheMenuListsTheServersRegionsAndConnectAsksItForAConfiguration) {
  testing::TestPlatform p;
  const auto& pki = norvale::testing::ControlPlanePki::get();
  fs::create_directories(p.env.resources);
  std::ofstream(p.env.resources / "NorvaleRootCA.crt") << testing::toPem(pki.root_der);
  std::ofstream(p.env.resources / "NorvaleClientCA.crt") << testing::toPem(pki.client_ca.cert_der);
  norvale::testing::ControlPlaneServer server;
  server.route("GET", "/api/v1/vpn/regions", [](const norvale::testing::ApiRequest&) {
    return norvale::testing::ApiReply::json(200, R"({"regions":["xx-test-1","us-east-1"]})");
  });
  server.route("POST", "/api/v1/vpn/config", [](const norvale::testing::ApiRequest&) {
    return norvale::testing::ApiReply::json(500, R"({"message":"no capacity"})");
  });
  const std::string host(norvale::testing::kTestApiHost);
  ApplicationOptions options = simulated();
  options.deployment.apiOrigin = "https://" + host;
  options.connectTo.push_back({host, 443, server.address(), server.port()});
  Application app(p.env, p.log, options);
  app.launch();
  const platform::Preferences suite = app.preferences().open(V2Constants::appGroupIdentifier);
  ASSERT_TRUE(p.loop.run_until([&] { return suite.string(V2Constants::DefaultsKeys::certSerial).has_value(); }, 60s));

  ui::StatusItem& item = *app.desktop().statusBar.items().front();
  const auto openMenu = [&] {
    std::shared_ptr<ui::Menu> menu = item.click();
    p.loop.run_until_idle();
    return menu;
  };
  const auto fetched = [&] {
    for (const auto& request : server.requests()) {
      if (request.path == "/api/v1/vpn/regions") return true;
    }
    return false;
  };
  openMenu()->close();
  ASSERT_TRUE(p.loop.run_until(fetched, 60s));
  p.loop.run_until_idle();
  std::shared_ptr<ui::Menu> menu = openMenu();
  EXPECT_NE(ui::render(*menu).find("xx-test-1 \u2192 selectVpnRegion: {xx-test-1}"), std::string::npos)
      << ui::render(*menu);

  menu->close();
  // DNS protection has come up (no connect starts while it is connecting).
  p.loop.advance(3s);
  ASSERT_TRUE(p.loop.run_until([&] { return !app.protection().isConnecting.get(); }, 60s));
  menu = openMenu();
  ASSERT_TRUE(menu->perform(menu->itemWithTitle("Connect VPN"))) << ui::render(*menu);
  p.loop.run_until_idle();
  EXPECT_NE(ui::render(app.desktop()).find("Norvale VPN"), std::string::npos);
  const auto configRequest = [&]() -> std::optional<nlohmann::json> {
    for (const auto& request : server.requests()) {
      if (request.path == "/api/v1/vpn/config") {
        return nlohmann::json::parse(std::string(request.body.begin(), request.body.end()), nullptr, false);
      }
    }
    return std::nullopt;
  };
  ASSERT_TRUE(p.loop.run_until([&] { return configRequest().has_value(); }, 60s));
  EXPECT_EQ(configRequest()->value("region", ""), "us-east-1");
  EXPECT_EQ(configRequest()->value("client_public_key", "").size(), 44u);
  // The server's refusal ends the road in its failed stage, DNS protection kept.
  EXPECT_TRUE(p.loop.run_until([&] {
    return app.protection().vpnStage.get() == protection::ProtectionManager::VpnStage::failed;
  }, 60s));
  // The failure is the VPN's, shown by its window; the status follows the DNS protection it kept.
  EXPECT_EQ(app.protection().vpnFailureText.get(), std::optional<std::string>("VPN configuration error: no capacity"));
  EXPECT_TRUE(app.protection().isProtected.get());
  EXPECT_NE(app.protection().extensionState.get(), ExtensionState::error);
}

TEST(ApplicationTest, WithATunnelHostLaunchStartsItAndFollowsItsState) {
  testing::TestPlatform p;
  // A stand-in host, asked to steer the system's resolver.
  ApplicationOptions options;
  options.tunnelHost = NORVALE_APP_TEST_HELPER;
  options.steerResolver = true;
  options.alerts = std::make_shared<ui::ScriptedAlertPresenter>();
  Application app(p.env, p.log, options);
  app.launch();
  protection::ProtectionManager& pm = app.protection();
  const auto drive = [&](const std::function<bool()>& done) { return driveUntil(p, done); };
  ASSERT_TRUE(drive([&] { return pm.extensionState.get() == ExtensionState::protectedDoH; }))
      << ::testing::PrintToString(messages(p.log.snapshot(100)));
  const fs::path host = Application::tunnelStateFolder(p.env) / "host";
  const std::optional<std::string> args = platform::read_file(host / "args", 4096);
  EXPECT_EQ(args, "--state-dir\n" + host.string() + "\n--notify-dir\n" +
                      Application::notificationFolder(p.env).string() + "\n--steer-resolver\n");
  EXPECT_EQ(platform::read_file(host / "options.json", 4096), "{\"warningCaTrusted\":false}");
  pm.disableProtection();
  EXPECT_TRUE(drive([&] { return !fs::exists(platform::TunnelHostFiles::pid(host)); }));
}

// Quitting leaves the tunnel host running, and the next launch takes it over. An end of that host
// that nobody asked for is then handled as the run that started it handles one: the person is
// told once, and DNS protection comes back, re-engaged or, when the VPN ran, resumed by the VPN
// session, which dials again (the server has no capacity left, so its request shows the redial).
TEST(ApplicationTest, AHostTakenOverAtLaunchThatEndsUnaskedIsToldOnceAndProtectionComesBack) {
  for (const bool vpn : {false, true}) {
    SCOPED_TRACE(vpn ? "VPN" : "DNS protection");
    testing::TempDir dir;  // what the two runs keep
    const platform::AppEnvironment env = testing::TestPlatform::makeEnvironment(dir);
    const auto& pki = norvale::testing::ControlPlanePki::get();
    fs::create_directories(env.resources);
    std::ofstream(env.resources / "NorvaleRootCA.crt") << testing::toPem(pki.root_der);
    std::ofstream(env.resources / "NorvaleClientCA.crt") << testing::toPem(pki.client_ca.cert_der);
    norvale::testing::ControlPlaneServer server;
    server.route("GET", "/api/v1/vpn/regions", [](const norvale::testing::ApiRequest&) {
      return norvale::testing::ApiReply::json(200, R"({"regions":["us-east-1"]})");
    });
    server.route("POST", "/api/v1/vpn/config", [](const norvale::testing::ApiRequest&) {
      return norvale::testing::ApiReply::json(500, R"({"message":"no capacity"})");
    });
    const auto configRequests = [&] {
      const auto all = server.requests();
      return std::count_if(all.begin(), all.end(), [](const auto& r) { return r.path == "/api/v1/vpn/config"; });
    };
    const std::string apiHost(norvale::testing::kTestApiHost);
    ApplicationOptions options;
    options.tunnelHost = NORVALE_APP_TEST_HELPER;
    options.alerts = std::make_shared<ui::ScriptedAlertPresenter>();
    options.deployment.apiOrigin = "https://" + apiHost;
    options.connectTo.push_back({apiHost, 443, server.address(), server.port()});
    {
      // The post-connect check finds the sentinel without any network.
      platform::FilePreferencesStore stored(env.preferences);
      const platform::Preferences suite = stored.open(V2Constants::appGroupIdentifier);
      suite.set("vpnSentinelHost", std::string("localhost"));
      suite.set("vpnSentinelIp", std::string("127.0.0.1"));
    }
    const fs::path hostFolder = Application::tunnelStateFolder(env) / "host";
    const auto hostPid = [&] {
      return std::stoi(platform::read_file(platform::TunnelHostFiles::pid(hostFolder), 32).value_or("0"));
    };
    platform::VirtualClocks::Start clock = platform::VirtualClocks::default_start();
    for (const bool takenOver : {false, true}) {
      // A main loop for each run: what the first run leaves waiting ends with it, as with a
      // process that quits.
      platform::ManualMainLoop loop(std::make_shared<platform::VirtualClocks>(clock));
      support::SupportLogBuffer log{env.application_support / "Norvale", loop.shared_virtual_clocks(),
                                    std::make_shared<platform::RecordingSystemLog>()};
      auto center = platform::ScriptedNotificationCenter::create();
      options.notificationCenter = center;
      Application app(env, log, options);
      app.launch();
      protection::ProtectionManager& pm = app.protection();
      // Virtual time moves while nothing is ready, in steps short enough for a host's real time.
      const auto drive = [&](const std::function<bool()>& done, platform::Nanos step = 100ms) {
        for (int i = 0; i < 600 && !done(); ++i) {
          if (!loop.run_until(done, 50ms)) loop.advance(step);
        }
        return done();
      };
      const ExtensionState up = vpn && takenOver ? ExtensionState::protectedVpn : ExtensionState::protectedDoH;
      ASSERT_TRUE(drive([&] { return pm.extensionState.get() == up && !pm.vpnSentinelCheckInFlight(); }))
          << (takenOver ? "taken over: " : "first run: ") << ::testing::PrintToString(messages(log.snapshot(100)));
      if (!takenOver) {
        if (vpn) {
          const platform::Preferences suite = app.preferences().open(V2Constants::appGroupIdentifier);
          ASSERT_TRUE(drive([&] { return suite.string(V2Constants::DefaultsKeys::certSerial).has_value(); }));
          server.script("POST", "/api/v1/vpn/config",
                        norvale::testing::ApiReply::json(
                            200, R"({"server_public_key":"c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=",)"
                                 R"("server_endpoint":"198.51.100.7:51820","assigned_ip":"10.64.0.2/32",)"
                                 R"("dns_servers":["10.64.0.1"],"persistent_keepalive":25})"));
          std::shared_ptr<ui::Menu> menu = app.desktop().statusBar.items().front()->click();
          loop.run_until_idle();
          ASSERT_TRUE(menu->perform(menu->itemWithTitle("Connect VPN"))) << ui::render(*menu);
          ASSERT_TRUE(drive([&] { return suite.flag(V2Constants::DefaultsKeys::vpnWasConnected); }))
              << ::testing::PrintToString(messages(log.snapshot(100)));
        }
        clock = {loop.virtual_clocks().wall_now(), loop.virtual_clocks().boot_now() + 1s,
                 loop.virtual_clocks().monotonic_now() + 1s};
        continue;  // quits; the host runs on
      }
      const int pid = hostPid();
      ASSERT_GT(pid, 0);
      const auto asked = configRequests();
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
      // Protection is back on a host of this run's; the VPN session dials again after its back-off.
      EXPECT_TRUE(drive([&] {
        return hostPid() != pid && pm.isProtected.get() && pm.extensionState.get() == ExtensionState::protectedDoH;
      })) << ::testing::PrintToString(messages(log.snapshot(100)));
      if (vpn) {
        EXPECT_TRUE(drive([&] { return configRequests() > asked; }, 1s));
      }
      const auto stopped = [&] {
        const auto delivered = center->delivered();
        return std::count_if(delivered.begin(), delivered.end(),
                             [](const auto& n) { return n.content.title == "Norvale protection stopped"; });
      };
      loop.run_until([&] { return stopped() > 0; }, 2s);
      EXPECT_EQ(stopped(), 1);
      EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);  // the first run started it from this process
      pm.disableProtection();
      EXPECT_TRUE(drive([&] {
        return pm.tunnelManager->connection()->status() == platform::TunnelStatus::disconnected;
      }));
    }
  }
}

// "Uninstall Completely" through the whole application with its tunnel host running: the
// extension's removal stops the host and removes its configurations, then the rest of the
// uninstall runs to the end and the application quits. Run as root (as the tests are), the
// clean-up script runs directly, with no helper to ask for a password.
TEST(ApplicationTest, UninstallStopsTheTunnelHostRemovesTheApplicationsFilesAndQuits) {
  testing::TestPlatform p;
  if (::geteuid() != 0) GTEST_SKIP() << "the clean-up runs directly only as root";
  fs::create_directories(p.env.resources);
  fs::copy_file(NORVALE_UNINSTALL_SCRIPT, p.env.resources / "uninstall.sh");
  ApplicationOptions options;
  options.tunnelHost = NORVALE_APP_TEST_HELPER;
  auto alerts = std::make_shared<ui::ScriptedAlertPresenter>();
  options.alerts = alerts;
  auto center = platform::ScriptedNotificationCenter::create();
  options.notificationCenter = center;
  Application app(p.env, p.log, options);
  app.launch();
  protection::ProtectionManager& pm = app.protection();
  const auto drive = [&](const std::function<bool()>& done) { return driveUntil(p, done); };
  ASSERT_TRUE(drive([&] { return pm.extensionState.get() == ExtensionState::protectedDoH; }))
      << ::testing::PrintToString(messages(p.log.snapshot(100)));
  const fs::path host = Application::tunnelStateFolder(p.env) / "host";
  const int pid = std::stoi(platform::read_file(platform::TunnelHostFiles::pid(host), 32).value_or("0"));
  ASSERT_GT(pid, 0);
  // The single-instance lock file, as the program's entry takes it, and the identity tick stamp
  // that the tunnel host of an enrolled device writes beside it.
  ASSERT_TRUE(p.env.group_container);
  const fs::path lock = *p.env.group_container / "instance.lock";
  fs::create_directories(lock.parent_path());
  std::ofstream{lock};
  std::ofstream{V2Constants::coreIdentityTickStampURL(p.env)};
  // What a run as root keeps outside the home: the System keychain and the trust settings of the
  // administrator (their lock files), and the tunnel host's notice of its state in the runtime
  // folder.
  for (const char* folder : {"/var/lib/norvale/Keychains/System", "/var/lib/norvale/TrustSettings/admin"}) {
    fs::create_directories(p.env.system_path(folder));
    fs::permissions(p.env.system_path(folder), fs::perms::owner_all);
    std::ofstream{p.env.system_path(folder) / ".lock"};
  }
  platform::FolderNotifier hostNotices(Application::notificationFolder(p.env));
  ASSERT_TRUE(hostNotices.post(V2Constants::stateChangedDarwinNotification));
  ASSERT_TRUE(fs::exists(Application::notificationFolder(p.env) / std::string(V2Constants::stateChangedDarwinNotification)));

  app.delegate().confirmCompleteUninstall();
  // Whatever the launch asked still waits; the confirmation is answered as a person would.
  ASSERT_TRUE(drive([&] {
    while (alerts->waiting() > 0 && alerts->oldestWaiting().messageText != "Completely Uninstall Norvale") {
      alerts->dismiss();
    }
    return alerts->waiting() > 0;
  }));
  ASSERT_TRUE(alerts->press("Uninstall Completely"));
  std::vector<std::string> told;  // what the uninstall said stays
  ASSERT_TRUE(drive([&] {
    while (alerts->waiting() > 0) {
      if (alerts->oldestWaiting().messageText == protection::Uninstaller::systemPartLeftTitle) {
        told.push_back(alerts->oldestWaiting().informativeText);
      }
      alerts->dismiss();
    }
    return app.desktop().terminated();
  })) << ::testing::PrintToString(messages(p.log.snapshot(100)));
  EXPECT_TRUE(told.empty()) << ::testing::PrintToString(told);
  EXPECT_TRUE(containsInOrder(messages(p.log.snapshot(100)),
                              {"info SysExt: deactivation finished (result 0)",
                               "info Uninstall: system extension deactivated=true"}));
  EXPECT_NE(::kill(pid, 0), 0) << "the host still runs";
  // The tunnel stopped as the uninstall asked: nobody is told protection stopped.
  p.loop.run_until([&] { return !center->delivered().empty(); }, 500ms);
  for (const auto& notice : center->delivered()) EXPECT_NE(notice.content.title, "Norvale protection stopped");
  // Late lookups, locks and reads of every store, and a late notice, as the application's parts
  // and a tunnel host may still make them, make nothing again.
  std::optional<std::shared_ptr<platform::TunnelManager>> found;
  platform::spawn([&]() -> platform::Task<void> { found = co_await app.protection().refreshManagers(); });
  ASSERT_TRUE(drive([&] { return found.has_value(); }));
  EXPECT_EQ(*found, nullptr);
  const auto keystore = platform::Keystore::in_folders(platform::KeystoreFolders::standard(p.env));
  EXPECT_EQ(keystore->open_system_keychain(), platform::Keychain::system);
  platform::ItemAttributes query;
  query.item_class = platform::ItemClass::generic_password;
  query.use_keychain = platform::Keychain::system;
  EXPECT_EQ(keystore->copy_matching(query).status, platform::sec_status::item_not_found);
  const platform::TrustSettingsFolders trustFolders = platform::TrustSettingsFolders::standard(p.env);
  EXPECT_TRUE(platform::FileTrustSettingsStore(trustFolders.admin).all().empty());
  identity::EnrollThrottleStore throttle(p.env, app.preferences());
  EXPECT_EQ(throttle.readAll(), identity::EnrollThrottleStore::Stamps{});
  EXPECT_TRUE(hostNotices.post(V2Constants::stateChangedDarwinNotification));
  // Lines logged after the removal and the program's last flush write nothing there again.
  p.log.flush();
  EXPECT_FALSE(fs::exists(p.env.application_support / "Norvale"));
  // Nothing of the application is left in the home, system or runtime folders (the app-group
  // container is in the home) but the single-instance lock file: no file, and no folder of its
  // own (the account's and the system's shared folders may stay, empty).
  const std::set<std::string> shared = {".config", ".config/autostart", ".local", ".local/share",
                                        "var", "var/lib", "root", "root/.local", "root/.local/share"};
  std::vector<std::string> left;
  std::error_code ec;
  for (const fs::path& root : {p.env.home, p.env.system_root, p.env.runtime.parent_path()}) {
    for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
      const std::string name = entry.path().lexically_relative(root).string();
      const bool leadsToTheLock = entry.is_directory() && lock.string().starts_with(entry.path().string() + "/");
      if (entry.path() != lock && !leadsToTheLock && !(entry.is_directory() && shared.contains(name))) {
        left.push_back(entry.path().string());
      }
    }
  }
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  EXPECT_TRUE(fs::is_regular_file(lock));
}

TEST(ApplicationTest, BeforeTheLaunchNothingStartsAndWithoutASimulatedTunnelProtectionShowsAsOff) {
  testing::TestPlatform p;
  Application app(p.env, p.log, ApplicationOptions{});
  p.loop.advance(10s);
  EXPECT_FALSE(app.protection().isProtected.get());
  EXPECT_EQ(app.protection().tunnelManager, nullptr);
  EXPECT_EQ(app.protection().extensionState.get(), ExtensionState::disabled);
  EXPECT_TRUE(p.log.snapshot(100).empty());
  EXPECT_FALSE(app.delegate().menuBar);  // launched by the launch sequence
}

struct CountingMenuDelegate final : ui::MenuDelegate {
  int openings = 0;
  void menuNeedsUpdate(ui::Menu&) override { ++openings; }
};

// The headless printout looks at the menu without opening it: nothing asks the tunnel for its
// state (whose reply would announce a change, print again and ask again), the same text is not
// written twice, and once the simulated tunnel is up nothing announces a change any more.
TEST(MenuPrinterTest, PrintsTheMenuWithoutOpeningItAndOnlyWhenItsTextChanged) {
  testing::TestPlatform p;
  Application app(p.env, p.log, simulated());
  std::ostringstream out;
  MenuPrinter printer(app, out);
  int announced = 0;
  const platform::Subscription counting =
      app.bus().add_observer(std::string(V2Constants::stateChangedDarwinNotification), nullptr,
                             &platform::main_loop(), [&](const platform::Notification&) { ++announced; });
  app.launch();
  p.loop.run_until_idle();
  const auto item = app.desktop().statusBar.items().front();
  auto openings = std::make_shared<CountingMenuDelegate>();
  item->menu->delegate = openings;

  printer.print();
  const std::string first = out.str();
  EXPECT_NE(first.find("status item:"), std::string::npos);
  EXPECT_NE(first.find("Quit Norvale [key \u2318q] \u2192 quit"), std::string::npos) << first;
  printer.print();
  EXPECT_EQ(out.str(), first);

  p.loop.advance(1s);
  p.loop.advance(1s);
  ASSERT_TRUE(p.loop.run_until([&] { return app.protection().extensionState.get() == ExtensionState::protectedDoH; }));
  p.loop.run_until_idle();
  const std::string settled = out.str();
  EXPECT_NE(settled.rfind("Protected \u2014 Encrypted"), std::string::npos) << settled;
  announced = 0;
  printer.print();
  p.loop.advance(60s);
  EXPECT_EQ(announced, 0);
  EXPECT_EQ(out.str(), settled);
  EXPECT_EQ(openings->openings, 0);
  EXPECT_FALSE(item->menu->isOpen());
}

TEST(ApplicationTest, GivenADesktopTheLaunchShowsTheMenuBarOnIt) {
  testing::TestPlatform p;
  ui::Desktop desktop;
  ApplicationOptions options;
  options.desktop = &desktop;
  auto alerts = std::make_shared<ui::ScriptedAlertPresenter>();
  options.alerts = alerts;
  Application app(p.env, p.log, options);
  EXPECT_EQ(&app.desktop(), &desktop);
  app.launch();
  p.loop.run_until_idle();
  ASSERT_TRUE(app.delegate().menuBar);
  ASSERT_EQ(desktop.statusBar.items().size(), 1u);
  const size_t launchAlerts = alerts->waiting();
  const auto menu = desktop.statusBar.items().front()->click();
  p.loop.run_until_idle();
  ASSERT_TRUE(menu);
  EXPECT_TRUE(menu->perform(menu->itemWithTitle("About Norvale")));
  p.loop.run_until_idle();
  ASSERT_EQ(alerts->waiting(), launchAlerts + 1);  // the alert went to the presenter it was given
  // The support request asks the person first, on the same presenter.
  EXPECT_TRUE(menu->perform(menu->itemWithTitle("Send Support Logs...")));
  p.loop.run_until_idle();
  ASSERT_EQ(alerts->waiting(), launchAlerts + 2);
  EXPECT_EQ(alerts->presented().back().messageText, support::DiagnosticsCollector::confirmationTitle);
  EXPECT_TRUE(menu->perform(menu->itemWithTitle("Quit Norvale")));
  EXPECT_TRUE(desktop.terminated());
}

// A support report of the application as the program composes it under a chosen state folder
// (--state): what it writes lies there, what it reports of the machine is the machine's own. In
// a network of the test's own, its one interface with an address of the documentation range is
// what the report must list.
TEST(ApplicationTest, UnderAStateFolderTheSupportReportListsTheMachinesInterfaces) {
  std::string why;
  const std::unique_ptr<testing::PrivateNetworkNamespace> network = testing::PrivateNetworkNamespace::enter(why);
  if (!network) GTEST_SKIP() << why;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"link", "set", "lo", "up"},
                                               std::vector<std::string>{"addr", "add", "192.0.2.77/32", "dev", "lo"}}) {
    const std::optional<std::string> failed = network->ip(args);
    ASSERT_FALSE(failed) << *failed;
  }
  // Made in that network, as are the threads of everything below.
  norvale::testing::ControlPlaneServer server;
  testing::TestPlatform p;
  platform::AppEnvironment env =
      platform::AppEnvironment::production_under(p.dir / "state", std::string(V2Constants::appGroupIdentifier));
  env.bundle_identifier = std::string(V2Constants::appBundleId);
  env.short_version = "2.0.0";
  // The control plane's roots of this test stand in for the program's resources.
  env.resources = p.dir / "resources";
  const auto& pki = norvale::testing::ControlPlanePki::get();
  fs::create_directories(env.resources);
  std::ofstream(env.resources / "NorvaleRootCA.crt") << testing::toPem(pki.root_der);
  std::ofstream(env.resources / "NorvaleClientCA.crt") << testing::toPem(pki.client_ca.cert_der);

  ui::Desktop desktop;
  ApplicationOptions options = simulated();
  auto alerts = std::make_shared<ui::ScriptedAlertPresenter>();
  options.alerts = alerts;
  options.desktop = &desktop;
  options.stateRoot = p.dir / "state";
  const std::string host(norvale::testing::kTestApiHost);
  options.deployment.apiOrigin = "https://" + host;
  options.connectTo.push_back({host, 443, server.address(), server.port()});
  Application app(env, p.log, options);
  app.launch();
  p.loop.run_until_idle();
  const auto menu = desktop.statusBar.items().front()->click();
  p.loop.run_until_idle();
  ASSERT_TRUE(menu);
  ASSERT_TRUE(menu->perform(menu->itemWithTitle("Send Support Logs...")));
  ASSERT_TRUE(driveUntil(p, [&] {
    while (alerts->waiting() > 0 && alerts->oldestWaiting().messageText != support::DiagnosticsCollector::confirmationTitle) {
      alerts->dismiss();
    }
    return alerts->waiting() > 0;
  }));
  ASSERT_TRUE(alerts->press("Send Report"));
  std::optional<nlohmann::json> report;
  ASSERT_TRUE(driveUntil(p, [&] {
    for (const auto& request : server.requests()) {
      if (request.path != V2Constants::API::logsPath) continue;
      const nlohmann::json body = nlohmann::json::parse(request.body);
      for (const auto& line : body["logs"]) {
        if (line["component"] == "MacDiagnostics") report = nlohmann::json::parse(line["message"].get<std::string>());
      }
    }
    return report.has_value();
  })) << "no support report arrived";
  EXPECT_EQ((*report)["active_interfaces"], (nlohmann::json{"lo"})) << report->dump(2);
}

fs::path ownCopyOfTheProgram(const testing::TempDir& dir) { return testing::ownCopyOf(NORVALE_APP_EXE, dir.path()); }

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

  // Its state under the test's folder: run as root, it would otherwise keep a system keychain.
  testing::ChildProcess program({ownCopyOfTheProgram(dir).string(), "--state", dir.path().string(), "--simulate-tunnel"},
                                env);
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
  EXPECT_TRUE(containsInOrder(lines, {"info RootCA: relayed warning-CA trust=false to the extension"}));
  EXPECT_EQ(lines.back(), "info Instance: stopping on signal 15");
}

TEST(ApplicationProgramTest, UnknownOrIncompleteArgumentsAreRefused) {
  const std::vector<std::vector<std::string>> refused = {
      {"--bogus"},
      {"--state"},
      {"--api-origin", "http://api.example"},
      {"--connect-to", "api.example:443:127.0.0.1"},
      {"--connect-to", "api.example:443:127.0.0.1:70000"},
      {"--tunnel-host", "relative/norvale-tunnel"},
      {"--simulate-tunnel", "--tunnel-host", "/usr/bin/norvale-tunnel"},
  };
  testing::TempDir dir;
  const fs::path program = ownCopyOfTheProgram(dir);
  for (const auto& args : refused) {
    SCOPED_TRACE(args.back());
    std::vector<std::string> argv = {program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ChildProcess child(argv, testing::environmentUnder(dir.path()));
    const auto status = child.wait(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2);
  }
  EXPECT_FALSE(fs::exists(dir / "home/.local/share/Norvale/support-log.jsonl"));
}

// The whole application against the loopback control plane: it takes the instance lock,
// enrolls, sends "install", shows its menu and stops cleanly on SIGTERM with its log flushed.
TEST(ApplicationProgramTest, TheWholeApplicationLaunchesEnrollsReportsItsInstallAndShowsItsMenu) {
  const auto& pki = norvale::testing::ControlPlanePki::get();
  norvale::testing::ControlPlaneServer server;
  server.route("POST", "/api/v1/events", [](const norvale::testing::ApiRequest&) {
    return norvale::testing::ApiReply::json(200, "{}");
  });
  testing::TempDir dir;
  const fs::path program = ownCopyOfTheProgram(dir);
  fs::create_directories(dir / "resources");
  std::ofstream(dir / "resources/NorvaleRootCA.crt") << testing::toPem(pki.root_der);
  std::ofstream(dir / "resources/NorvaleClientCA.crt") << testing::toPem(pki.client_ca.cert_der);
  const fs::path state = dir / "state";
  const std::string host(norvale::testing::kTestApiHost);

  testing::ChildProcess app({program.string(), "--state", state.string(), "--api-origin", "https://" + host,
                             "--connect-to", host + ":443:" + server.address() + ":" + std::to_string(server.port())},
                            testing::environmentUnder(dir.path()), dir / "out.txt");
  ASSERT_GT(app.pid(), 0);

  auto eventSent = [&](const std::string& type) {
    return [&server, type] {
      for (const auto& request : server.requests()) {
        const std::string body(request.body.begin(), request.body.end());
        if (request.path == "/api/v1/events" && body.find("\"event_type\":\"" + type + "\"") != std::string::npos) {
          return true;
        }
      }
      return false;
    };
  };
  ASSERT_TRUE(testing::eventually(eventSent("install"), 60s)) << "no install event";
  // The telemetry manager's first heartbeat is due at once.
  ASSERT_TRUE(testing::eventually(eventSent("heartbeat"), 60s)) << "no heartbeat";
  ASSERT_TRUE(testing::eventually([&] { return readText(dir / "out.txt").find("Quit Norvale") != std::string::npos; }));
  // The menu's first opening may fetch the VPN regions at once; the first request that needs the
  // device's identity is its enrollment.
  const auto requests = server.requests();
  const auto firstNeedingIdentity = std::find_if(requests.begin(), requests.end(), [](const auto& request) {
    return request.path != "/api/v1/vpn/regions";
  });
  ASSERT_NE(firstNeedingIdentity, requests.end());
  EXPECT_EQ(firstNeedingIdentity->path, "/api/v1/enroll");

  // The instance lock in the chosen state folder is held.
  const fs::path lockFile = state / "home/.local/share/group-containers" / std::string(V2Constants::appGroupIdentifier) /
                            "instance.lock";
  const int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);

  // The version is recorded when the install event's answer arrives, which may come after the
  // heartbeat went out.
  platform::FilePreferencesStore stored(state / "home/.config/norvale/preferences");
  EXPECT_TRUE(testing::eventually(
      [&] { return stored.open(V2Constants::appGroupIdentifier).string("lastAppVersion") == "2.0.0"; }, 60s));

  app.signal(SIGTERM);
  const auto status = app.wait(60s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  const platform::Preferences suite = stored.open(V2Constants::appGroupIdentifier);
  EXPECT_EQ(suite.string("certSerial"), "8f12345678");
  EXPECT_EQ(suite.string("lastAppVersion"), "2.0.0");
  const std::string menu = readText(dir / "out.txt");
  EXPECT_NE(menu.find("status item:"), std::string::npos);
  EXPECT_NE(menu.find("Certificate Status... \u2192 showCertStatus"), std::string::npos);

  std::vector<std::string> lines;
  std::ifstream in(state / "home/.local/share/Norvale/support-log.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto entry = support::SupportLogBuffer::decodeEntry(line);
    ASSERT_TRUE(entry) << line;
    lines.push_back(entry->level + " " + entry->component + ": " + entry->message);
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(containsInOrder(lines, {"info LoginItem: registered to start at login"}));
  // The launch alerts were answered by nobody: no decline, no "shown" flag.
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "info RootCA: User declined certificate trust install"), lines.end());
  EXPECT_FALSE(suite.object("rootCATrustDeclined"));
  EXPECT_FALSE(suite.object("hasShownOnboarding"));
  EXPECT_EQ(lines.back(), "info Instance: stopping on signal 15");
  // Nothing was written beside the state folder but the program's own output.
  EXPECT_FALSE(fs::exists(dir / "home"));
}

}  // namespace
}  // namespace norvale::app
