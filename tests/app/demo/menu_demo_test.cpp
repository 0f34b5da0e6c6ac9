// The menu demo: its fixture reader's refusals, a session on virtual time, and the program
// driven through a pipe as a person would drive it in a terminal.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "demo/menu_demo.h"
#include "harness/temp_dir.h"
#include "platform/tunnel_system.h"

namespace norvale::app::testing {
namespace {

using demo::MenuFixture;
using demo::parseMenuFixture;

// Returns "(parsed)" when the fixture is accepted, so a row that expected a refusal fails with a
// readable value rather than an empty string.
std::string problemOf(std::string_view text) {
  auto parsed = parseMenuFixture(text);
  const auto* problem = std::get_if<std::string>(&parsed);
  return problem ? *problem : std::string("(parsed)");
}

TEST(MenuFixtureTest, RefusesWhatItCannotUseWithTheReason) {
  const std::pair<std::string, std::string> rows[] = {
      {"{", "the fixture is not JSON"},
      {"[]", "the fixture must be an object"},
      {R"({"intnet": true})", "unknown key \"intnet\" in the fixture"},
      {R"({"intent": 1})", "\"intent\" must be true or false"},
      {R"({"published": {"extensionState": "ProtectedDoH"}})", "\"ProtectedDoH\" is not an extension state"},
      {R"({"published": {"errorMessage": 3}})", "\"errorMessage\" must be a text or null"},
      {R"({"tunnel": {"status": "up"}})", "\"up\" is not a tunnel status"},
      {R"({"vpn": {"regions": [{"name": "Nowhere"}]}})", "a region needs an \"id\""},
      {R"({"vpn": {"regions": [{"id": "x", "colour": "red"}]}})", "unknown key \"colour\" in a region"},
      {R"({"update": {"version": "2.4.1"}})", "\"update\" needs a \"version\" and a \"decision\""},
      {R"({"now": "2026-01-31 08:00"})", "\"now\" is not an internet date-time (2026-01-31T08:00:00Z)"},
      {R"({"statusItemFailures": 11})", "\"statusItemFailures\" must be a whole number from 0 to 10"},
      {R"({"statusItemFailures": 18446744073709551615})", "\"statusItemFailures\" must be a whole number from 0 to 10"},
      {R"({"log": {"level": "info"}})", "\"log\" must be a list of lines"},
      {std::string(demo::maxFixtureBytes + 1, ' '), "the fixture is larger than 4 MiB"},
  };
  // Output is cut to 80 characters so the 4 MiB row does not flood a failure message.
  for (const auto& [text, problem] : rows) EXPECT_EQ(problemOf(text), problem) << text.substr(0, 80);
}

TEST(MenuFixtureTest, ReadsAWholeFixture) {
  auto parsed = parseMenuFixture(R"({
    "intent": true, "suiteAvailable": false,
    "tunnel": {"status": "connected", "extensionState": "protectedVpn", "events": "e1"},
    "published": {"errorMessage": null, "isConnecting": true},
    "vpn": {"region": "eu-central-1", "regions": [{"id": "eu-central-1", "name": "Germany"}]},
    "update": {"version": "2.4.1", "decision": "forced"},
    "log": [{"message": "hello"}], "now": "2026-01-31T08:00:00Z", "statusItemFailures": 2})");
  ASSERT_TRUE(std::holds_alternative<MenuFixture>(parsed)) << std::get<std::string>(parsed);
  const MenuFixture& f = std::get<MenuFixture>(parsed);
  EXPECT_EQ(f.intent, true);
  EXPECT_FALSE(f.suiteAvailable);
  ASSERT_TRUE(f.tunnel);
  EXPECT_EQ(f.tunnel->status, platform::TunnelStatus::connected);
  EXPECT_EQ(f.tunnel->events, "e1");
  ASSERT_TRUE(f.published.errorMessage);
  // An explicit null is held as an engaged optional containing nullopt, distinct from an absent
  // key.
  EXPECT_EQ(*f.published.errorMessage, std::nullopt);
  EXPECT_EQ(f.published.isConnecting, true);
  // The region's third field was not in the fixture, so the reader filled in its default.
  EXPECT_EQ(f.regions, (std::vector<menubar::VpnRegion>{{"eu-central-1", "Germany", "\U0001F310"}}));
  EXPECT_EQ(f.log.size(), 1u);
  // A log entry given only a message gets the level "info".
  EXPECT_EQ(f.log[0].level, "info");
  EXPECT_EQ(f.statusItemFailures, 2);
}

TEST(MenuDemoTest, EnablingFromTheMenuRunsTheProtectionRoadOnVirtualTime) {
  TempDir dir;
  auto parsed = parseMenuFixture(R"({"intent": false, "rootTrusted": true})");
  demo::MenuDemo session(std::get<MenuFixture>(parsed), dir.path());
  EXPECT_NE(session.show().find("tool-tip: Protection is turned off - click to enable"), std::string::npos);
  // Picking requires an opened menu; the refusal is the whole reply.
  EXPECT_EQ(session.command("pick Enable Protection"), "the menu is not open (type open)\n");
  EXPECT_NE(session.command("open").find("Enable Protection → toggleProtection"), std::string::npos);
  // Matching ignores case and accepts part of a title.
  const std::string picked = session.command("pick enable protection");  // case and part of a title
  EXPECT_NE(picked.find("tool-tip: Connecting..."), std::string::npos) << picked;
  // Advances virtual time by 3 seconds, enough for the protection steps to reach the encrypted
  // state.
  session.command("wait 3");
  const std::string after = session.command("open");
  EXPECT_NE(after.find("Protected \u2014 Encrypted [disabled]"), std::string::npos) << after;
  EXPECT_NE(after.find("tool-tip: DNS protection is active and encrypted"), std::string::npos);
  // A title fragment matching several items is refused rather than picking one.
  EXPECT_EQ(session.command("pick Connect"), "\"Connect\" names more than one item\n");
  EXPECT_EQ(session.command("pick nothing like it"), "no item \"nothing like it\"\n");
  EXPECT_EQ(session.command("wait soon"), "wait takes a number of seconds from 0 to 86400\n");
  EXPECT_EQ(session.command("fly"), "unknown command \"fly\"; " + demo::MenuDemo::help());
  EXPECT_FALSE(session.finished());
  session.command("quit");
  EXPECT_TRUE(session.finished());
}

// Runs `program` with `input` on its standard input; its exit status and standard output.
std::pair<int, std::string> runWithInput(const std::vector<std::string>& argv, const std::string& input) {
  int in[2];
  int out[2];
  // Close-on-exec keeps the child from inheriting the spare pipe ends; dup2 onto stdin and stdout
  // clears that flag, so only those two survive exec, and the child sees end of input once the
  // parent closes in[1].
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {-1, {}};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a path to the program.
    execv(args[0], args.data());
    // Reached only if exec failed; _exit skips the parent's atexit handlers in the forked copy and
    // reports 127.
    _exit(127);
  }
  // The parent drops its copies of the child's ends, otherwise read on out[0] would never see end
  // of file.
  close(in[0]);
  close(out[1]);
  // The commands fit the pipe's buffer: write them all, then read until the program ends.
  if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return {-1, {}};
  // Closing the write end is what gives the program end of input.
  close(in[1]);
  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A program ended by a signal reports -1, as does a failed pipe or write.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(MenuDemoProgramTest, APersonDrivesTheMenuThroughAPipe) {
  const std::string fixture = std::string(NORVALE_MENU_DEMO_FIXTURES) + "/interference.json";
  // Cancel first leaves protection on; the second confirmation turns it off, and the About pick
  // before reopening shows the refusal.
  const auto [status, output] = runWithInput(
      {NORVALE_MENU_DEMO, fixture},
      "open\npick Use Unprotected DNS\npress Cancel\nopen\npick Use Unprotected DNS\npress Use Unprotected DNS\n"
      "open\npick Certificate Status...\npress Done\npick About\nopen\npick About\npress OK\nopen\npick Quit Norvale\n"
      "show\n");
  EXPECT_EQ(status, 0);
  // The interference group, the confirmation, and after confirming the menu of protection off.
  EXPECT_NE(output.find("Your network or ISP is intercepting DNS requests. [disabled]"), std::string::npos);
  EXPECT_NE(output.find("== alert ==\n[warning alert]\nStop Protection?\n"), std::string::npos);
  EXPECT_NE(output.find("buttons: [Use Unprotected DNS] [Cancel]"), std::string::npos);
  // Later checks search from this position so they match the menu after confirming, not the menu
  // shown before it.
  const size_t confirmed = output.find("> press Use Unprotected DNS");
  ASSERT_NE(confirmed, std::string::npos);
  EXPECT_NE(output.find("tool-tip: Protection is turned off - click to enable", confirmed), std::string::npos);
  EXPECT_NE(output.find("Protection Disabled [disabled]", confirmed), std::string::npos);
  EXPECT_NE(output.find("window \"Certificate Status\" 420x300"), std::string::npos);
  EXPECT_NE(output.find("> pick About\nthe menu is not open (type open)\n"), std::string::npos);
  EXPECT_NE(output.find("About Norvale\n  Norvale v2.0 (Build 1)"), std::string::npos);
  EXPECT_NE(output.find("→ scanConflicts"), std::string::npos);
  // Quitting ends the session: the last "show" is never read.
  EXPECT_TRUE(output.ends_with("the application quits\n")) << output.substr(output.size() - 200);
}

TEST(MenuDemoProgramTest, PrintShowsTheOpenedMenuAndBadFixturesSayWhy) {
  const std::string fixtures = NORVALE_MENU_DEMO_FIXTURES;
  // Empty input: --print writes the opened menu and exits without reading commands.
  const auto [status, output] = runWithInput({NORVALE_MENU_DEMO, fixtures + "/vpn-connected.json", "--print"}, "");
  EXPECT_EQ(status, 0);
  EXPECT_NE(output.find("status item: asset \"NorvaleStatusIconKey\" 20x20, tint rgb(45, 212, 196)"),
            std::string::npos) << output;
  EXPECT_NE(output.find("VPN: Connected (Germany) [disabled]"), std::string::npos);
  EXPECT_NE(output.find("✓ Reconnect VPN on restart"), std::string::npos);

  TempDir dir;
  std::ofstream(dir / "bad.json") << R"({"intent": "yes"})";
  // A fixture of the wrong type, no fixture argument and a missing file each end with status 2.
  EXPECT_EQ(runWithInput({NORVALE_MENU_DEMO, (dir / "bad.json").string()}, "").first, 2);
  EXPECT_EQ(runWithInput({NORVALE_MENU_DEMO}, "").first, 2);
  EXPECT_EQ(runWithInput({NORVALE_MENU_DEMO, (dir / "missing.json").string()}, "").first, 2);
}

// A wrong argument is named with what is wrong with it, then the usage, and nothing is read.
TEST(MenuDemoProgramTest, AWrongArgumentIsNamedWithWhatIsWrong) {
  std::ostringstream help;
  std::istringstream none;
  std::ostringstream ignored;
  // The usage text is captured once and reused as the expected tail of every error below.
  ASSERT_EQ(demo::runMenuDemo({"--help"}, none, help, ignored, false), 0);
  ASSERT_TRUE(help.str().starts_with("usage: norvale-menu-demo ")) << help.str();
  const struct {
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {{"F", "--prnt"}, "unknown argument --prnt"},
      {{}, "no FIXTURE.json given"},
      {{"--print"}, "no FIXTURE.json given"},
      {{"F", "G"}, "one FIXTURE.json only: G follows F"},
      {{"F", "--print", "--print"}, "--print is given twice"},
      {{"F", ""}, "an empty argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(demo::runMenuDemo(c.args, in, out, err, false), 2);
    // Each refusal is the program name, the reason, then the usage on the error stream, with
    // nothing on standard output.
    EXPECT_EQ(err.str(), "norvale-menu-demo: " + c.why + "\n" + help.str());
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace norvale::app::testing
