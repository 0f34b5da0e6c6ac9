// The program with the desktop front end: `norvale-app --gui` needs a desktop session, runs the
// application with its status item on one (Qt's offscreen platform here, which has no tray) and
// stops cleanly on a termination signal.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness/child_process.h"
#include "harness/temp_dir.h"
#include "support/support_log.h"

namespace norvale::app::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The program under a name of its own, so that no other test's copy takes it for its instance.
fs::path ownCopy(const TempDir& dir) {
  const fs::path copy = dir / "norvale-app";
  std::error_code ec;
  fs::create_hard_link(NORVALE_APP_EXE, copy, ec);
  if (ec) fs::copy_file(NORVALE_APP_EXE, copy);
  return copy;
}

std::vector<std::string> logLines(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (auto entry = support::SupportLogBuffer::decodeEntry(line)) {
      out.push_back(entry->level + " " + entry->component + ": " + entry->message);
    }
  }
  return out;
}

TEST(DesktopProgramTest, WithoutADesktopSessionTheGuiIsRefused) {
  TempDir dir;
  ChildProcess program({ownCopy(dir).string(), "--gui"}, environmentUnder(dir.path()));
  const auto status = program.wait(60s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_FALSE(fs::exists(dir / "home/.local/share/Norvale/support-log.jsonl"));
}

TEST(DesktopProgramTest, RunsOnADesktopAndStopsOnASignal) {
  TempDir dir;
  std::vector<std::string> env = environmentUnder(dir.path());
  env.push_back("QT_QPA_PLATFORM=offscreen");
  // A session's runtime folder is private; Qt complains of any other.
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  // fontconfig keeps its cache for the life of the process.
  const fs::path suppressions = dir / "lsan.supp";
  std::ofstream(suppressions) << "leak:libfontconfig.so\n";
  env.push_back("LSAN_OPTIONS=suppressions=" + suppressions.string());
  const fs::path logFile = dir / "home/.local/share/Norvale/support-log.jsonl";

  // Its state under the test's folder: run as root, it would otherwise keep a system keychain.
  ChildProcess program({ownCopy(dir).string(), "--state", dir.path().string(), "--gui", "--simulate-tunnel"}, env);
  // The application has seen the simulated tunnel's protected state once it has logged it (the
  // simulation's announcement alone can reach the test first). The log is written in batches at
  // most ten seconds apart, so the wait is that long and no longer.
  const std::string protectedLine = "info Protection: extensionState initializing -> protectedDoH";
  ASSERT_TRUE(eventually(
      [&] {
        const auto lines = logLines(logFile);
        return std::find(lines.begin(), lines.end(), protectedLine) != lines.end();
      },
      60s))
      << "the simulated tunnel never came up";
  program.signal(SIGTERM);
  const auto status = program.wait(60s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  const auto lines = logLines(logFile);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("info Instance: running with the desktop front end")) << lines[0];
  EXPECT_EQ(lines[1], "warning StatusBar: this desktop has no system tray: the status item cannot show");
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info Instance: stopping on signal 15"), lines.end()) << all;
}

}  // namespace
}  // namespace norvale::app::testing
