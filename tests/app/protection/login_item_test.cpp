// Start at login: the launch policy over a scripted login item, the launch-agent files under the
// test's roots, and the autostart entry that stands in for the login item here.
#include "protection/login_item.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness/test_platform.h"
#include "platform/files.h"
#include "platform/user_notifications.h"

namespace norvale::app::protection {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::LoginItemStatus;

// Each test gets one policy over a scripted login item, sending its notices through a scripted
// center so deliveries can be counted.
class LoginItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    center = platform::ScriptedNotificationCenter::create();
    notifications = NotificationManager::create(center, p.log);
    policy = std::make_unique<LoginItemPolicy>(p.env, item, p.preferences, notifications, p.log);
  }
  // Formats up to 100 log entries as "level component: message", so expectations compare whole
  // lines.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& e : p.log.snapshot(100)) out.push_back(e.level + " " + e.component + ": " + e.message);
    return out;
  }
  // Writes a placeholder plist, creating any missing parent folders first.
  void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "<plist/>";
  }

  testing::TestPlatform p;
  std::shared_ptr<platform::ScriptedNotificationCenter> center;
  std::shared_ptr<NotificationManager> notifications;
  std::shared_ptr<platform::ScriptedLoginItem> item = std::make_shared<platform::ScriptedLoginItem>();
  std::unique_ptr<LoginItemPolicy> policy;
};

// The cases show the rule: registration happens only when the item is not registered or not found
// and the attempted flag is unset, or when it is enabled but was set up by a run started
// otherwise; with the flag set and no registration, the user's choice is left alone; approval
// needed gives a warning and one notice whatever the flag.
TEST_F(LoginItemTest, TheStatusAndTheFlagDecideWhatTheLaunchDoes) {
  struct Case {
    const char* name;
    LoginItemStatus status;
    // Whether the attempted flag is already set before this run.
    bool flag;
    bool registerFails;
    // How many register calls the run is expected to make, counting a rewrite of an enabled item.
    int registrations;
    std::vector<std::string> logged;
    bool approvalNotice;
    bool current = true;  // the item starts the application as this run was started
  };
  const std::string approval = "warning LoginItem: start at login needs approval in System Settings > General > Login Items";
  const std::string leftAlone =
      "info LoginItem: start at login is off and was registered before \u2014 leaving the user's choice alone";
  const Case cases[] = {
      {"first launch", LoginItemStatus::notRegistered, false, false, 1, {"info LoginItem: registered to start at login"}, false},
      {"not found, first launch", LoginItemStatus::notFound, false, false, 1, {"info LoginItem: registered to start at login"}, false},
      {"registration refused", LoginItemStatus::notRegistered, false, true, 1, {"warning LoginItem: register failed: denied"}, false},
      {"switched off by the user", LoginItemStatus::notRegistered, true, false, 0, {leftAlone}, false},
      {"not found, registered before", LoginItemStatus::notFound, true, false, 0, {leftAlone}, false},
      {"enabled", LoginItemStatus::enabled, false, false, 0, {}, false},
      {"enabled, registered before", LoginItemStatus::enabled, true, false, 0, {}, false},
      {"enabled by an earlier run with other options", LoginItemStatus::enabled, true, false, 1,
       {"info LoginItem: start at login updated to start the application as it runs now"}, false, false},
      {"enabled otherwise, rewrite refused", LoginItemStatus::enabled, true, true, 1,
       {"warning LoginItem: update failed: denied"}, false, false},
      {"switched off by the user after another run", LoginItemStatus::notRegistered, true, false, 0, {leftAlone}, false,
       false},
      {"needs approval", LoginItemStatus::requiresApproval, false, false, 0, {approval}, true},
      {"needs approval, registered before", LoginItemStatus::requiresApproval, true, false, 0, {approval}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh run: its own notification center and login item, the suite emptied.
    p.preferences.remove_domain(V2Constants::appGroupIdentifier);
    auto runCenter = platform::ScriptedNotificationCenter::create();
    auto manager = NotificationManager::create(runCenter, p.log);
    auto service = std::make_shared<platform::ScriptedLoginItem>();
    service->currentStatus = c.status;
    service->current = c.current;
    if (c.registerFails) service->registerError = platform::PlatformError{"SMAppServiceErrorDomain", 1, "denied"};
    if (c.flag) p.suite().set(LoginItemPolicy::attemptedKey, true);
    LoginItemPolicy run(p.env, service, p.preferences, manager, p.log);
    // Only the log lines written by this run are compared, counted from this point.
    const size_t before = p.log.count();
    run.ensureLoginItem();
    EXPECT_EQ(service->registrations, c.registrations);
    EXPECT_EQ(service->unregistrations, 0);
    // Every run leaves the attempted flag set, whichever branch it took.
    EXPECT_TRUE(p.suite().flag(LoginItemPolicy::attemptedKey));
    const auto all = lines();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.logged);
    if (c.approvalNotice) {
      // The notice is delivered asynchronously, so the loop is run until it arrives or five
      // seconds pass.
      ASSERT_TRUE(p.loop.run_until([&] { return runCenter->delivered().size() == 1; }, 5s));
      EXPECT_EQ(runCenter->delivered().front().content.title, "Allow Norvale to start automatically");
    }
    // After the loop is idle, the count must still be exactly one or zero, so no extra notice
    // slipped in.
    p.loop.run_until_idle();
    EXPECT_EQ(runCenter->delivered().size(), c.approvalNotice ? 1u : 0u);
  }
}

// A second call in the same run finds the "loginitem-approval" key already sent and posts nothing
// more.
TEST_F(LoginItemTest, ApprovalIsRemindedOncePerRun) {
  item->currentStatus = LoginItemStatus::requiresApproval;
  policy->ensureLoginItem();
  ASSERT_TRUE(p.loop.run_until([&] { return notifications->lastSentKeys().contains("loginitem-approval"); }, 5s));
  policy->ensureLoginItem();
  p.loop.run_until_idle();
  EXPECT_EQ(center->delivered().size(), 1u);
}

// With a system-wide LaunchAgent present, the item is withdrawn whenever it is registered in any
// form, never registered, and the attempted flag is not written; two of the three statuses log an
// unregistration.
TEST_F(LoginItemTest, TheSystemWideAgentWithdrawsTheLoginItemAndNothingElseRuns) {
  touch(p.env.system_path("/Library/LaunchAgents/com.norvale.Norvale.plist"));
  for (const auto status : {LoginItemStatus::enabled, LoginItemStatus::requiresApproval, LoginItemStatus::notRegistered}) {
    item->currentStatus = status;
    item->unregistrations = 0;
    policy->ensureLoginItem();
    EXPECT_EQ(item->unregistrations, status == LoginItemStatus::notRegistered ? 0 : 1);
  }
  EXPECT_EQ(item->registrations, 0);
  EXPECT_FALSE(p.suite().object(LoginItemPolicy::attemptedKey));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "info LoginItem: unregistered the SMAppService login item \u2014 the installed LaunchAgent "
                         "starts the app",
                         "info LoginItem: unregistered the SMAppService login item \u2014 the installed LaunchAgent "
                         "starts the app"}));
}

// Only names starting with "com.norvale." and ending in ".plist" go: "com.norvalex.plist" fails
// the prefix because of the dot, and ".plist.bak" fails the suffix.
TEST_F(LoginItemTest, StaleAgentsGoByPrefixAndSuffixOnly) {
  const fs::path folder = p.env.home / "Library/LaunchAgents";
  for (const char* name : {"com.norvale.Norvale.plist", "com.norvale.helper.plist", "com.norvale.notes.txt",
                           "org.other.plist", "com.norvalex.plist", "com.norvale.plist.bak"}) {
    touch(folder / name);
  }
  // A link named like an agent goes, the file it points to stays.
  touch(p.dir / "elsewhere.plist");
  // A symlink named like an agent is removed itself, and the file it points to is left in place.
  fs::create_symlink(p.dir / "elsewhere.plist", folder / "com.norvale.link.plist");
  policy->removeStaleLaunchAgents();
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"com.norvale.notes.txt", "org.other.plist", "com.norvalex.plist",
                                         "com.norvale.plist.bak"}));
  EXPECT_TRUE(fs::exists(p.dir / "elsewhere.plist"));
  const auto logged = lines();
  // Three lines, one each for the Norvale, helper and link agents.
  EXPECT_EQ(logged.size(), 3u);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "info LoginItem: removed stale v1 LaunchAgent com.norvale.helper.plist"),
            logged.end());
}

// A missing LaunchAgents folder is no error and logs nothing.
TEST_F(LoginItemTest, WithoutTheAgentsFolderNothingHappens) {
  policy->removeStaleLaunchAgents();
  EXPECT_TRUE(lines().empty());
}

// Unregistering is attempted even when the status reads not registered; a failure is logged as a
// warning and does not stop the call.
TEST_F(LoginItemTest, UninstallRemovesTheFlagAndWithdrawsTheItemWhateverItsStatus) {
  p.suite().set(LoginItemPolicy::attemptedKey, true);
  item->currentStatus = LoginItemStatus::notRegistered;
  policy->unregisterLoginItem();
  EXPECT_FALSE(p.suite().object(LoginItemPolicy::attemptedKey));
  EXPECT_EQ(item->unregistrations, 1);
  item->unregisterError = platform::PlatformError{"SMAppServiceErrorDomain", 3, "not registered"};
  policy->unregisterLoginItem();
  EXPECT_EQ(lines(), (std::vector<std::string>{"info LoginItem: unregistered from start at login",
                                               "warning LoginItem: unregister failed: not registered"}));
}

// ---- the autostart entry

TEST(XdgAutostartLoginItemTest, RegisteringWritesAnEntryThatStartsTheProgramAndUnregisteringRemovesIt) {
  testing::TempDir dir;
  // A path with quotes, spaces and a percent sign, to exercise the Exec quoting.
  const fs::path program = dir / "my \"apps\"/norvale-app 100%";
  platform::XdgAutostartLoginItem item(dir / "home", "com.norvale.Norvale", program);
  // The entry lives under home at .config/autostart, named by the identifier with a .desktop
  // suffix.
  EXPECT_EQ(item.entryPath(), dir / "home/.config/autostart/com.norvale.Norvale.desktop");
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  // Register and unregister give a value that tests false on success; a second unregister tests
  // true because no entry is left to remove.
  EXPECT_FALSE(item.registerItem());
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  const auto text = platform::read_file(item.entryPath(), 4096);
  ASSERT_TRUE(text);
  // Inside the quoted Exec path a double quote gets a backslash before it and a percent sign is
  // doubled, so my "apps" becomes my \"apps\" and 100% becomes 100%%.
  const std::string exec = "Exec=\"" + (dir / "my \\\"apps\\\"/norvale-app 100%%").string() + "\"\n";
  EXPECT_NE(text->find(exec), std::string::npos) << *text;
  EXPECT_FALSE(item.unregisterItem());
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  EXPECT_TRUE(item.unregisterItem());  // nothing left to remove
}

// The entry starts the program as the run was started: each option a quoted word, and an entry
// that another run wrote is not current until registered again.
TEST(XdgAutostartLoginItemTest, TheEntryCarriesTheRunsOptionsAndIsCurrentOnlyForThem) {
  testing::TempDir dir;
  const fs::path program = dir / "bin/norvale-app";
  // The state path holds a space, a dollar sign and quotes; in the entry the dollar gains a
  // backslash as well as the quotes.
  const std::vector<std::string> options = {"--gui", "--state", "/home/a b/st$te \"x\"", "--api-origin",
                                            "https://127.0.0.1:8443"};
  platform::XdgAutostartLoginItem item(dir / "home", "com.norvale.Norvale", program, options);
  // With no entry on disk there is nothing out of date, so the item counts as current.
  EXPECT_TRUE(item.isCurrent());  // no entry: nothing to bring up to date
  EXPECT_FALSE(item.registerItem());
  const auto text = platform::read_file(item.entryPath(), 4096);
  ASSERT_TRUE(text);
  const std::string exec = "\"" + program.string() +
                           "\" \"--gui\" \"--state\" \"/home/a b/st\\$te \\\"x\\\"\" \"--api-origin\" "
                           "\"https://127.0.0.1:8443\"";
  EXPECT_EQ(platform::XdgAutostartLoginItem::entryExec(*text), exec) << *text;
  EXPECT_TRUE(item.isCurrent());

  // The next run is started otherwise: the entry of the earlier one is not current for it.
  platform::XdgAutostartLoginItem next(dir / "home", "com.norvale.Norvale", program, {"--simulate-tunnel"});
  EXPECT_EQ(next.status(), LoginItemStatus::enabled);
  EXPECT_FALSE(next.isCurrent());
  // Registering again rewrites the entry with this run's options, after which the first item is no
  // longer current.
  EXPECT_FALSE(next.registerItem());
  EXPECT_TRUE(next.isCurrent());
  EXPECT_EQ(platform::XdgAutostartLoginItem::entryExec(*platform::read_file(next.entryPath(), 4096)),
            "\"" + program.string() + "\" \"--simulate-tunnel\"");
  EXPECT_FALSE(item.isCurrent());
}

// Hidden=true or X-GNOME-Autostart-enabled=false switch the entry off only inside the Desktop
// Entry section; spaces around key and value and a trailing carriage return are ignored, and empty
// text counts as enabled.
TEST(XdgAutostartLoginItemTest, AnEntryTheUserSwitchedOffCountsAsNotRegistered) {
  struct Case {
    const char* text;
    bool enabled;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nExec=x\n", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\n  X-GNOME-Autostart-enabled = false \r\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\nHidden=false\n", true},
      {"[Other]\nHidden=true\n[Desktop Entry]\nExec=x\n", true},
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::XdgAutostartLoginItem::entryEnabled(c.text), c.enabled);
  }
}

}  // namespace
}  // namespace norvale::app::protection
