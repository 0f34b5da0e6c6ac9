/*
 * Tests keeping a single running copy of the application. One part is a file lock placed in the
 * group container, or else under the home share folder. Another is the search for another running
 * copy in a fake workspace, and the last is the decision that combines them, logging and
 * activating the copy it yields to. When the lock cannot be created, the decision compares launch
 * dates and process ids of visible copies instead. The last test runs the real executable twice
 * under a temporary root and checks that the second copy yields and that the first stops on
 * SIGTERM, reading both results from the log file.
 */
#include "single_instance.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app_main.h"
#include "harness/child_process.h"
#include "harness/temp_dir.h"
#include "harness/test_platform.h"

namespace norvale::app {
namespace {

using namespace std::chrono_literals;
using platform::RunningApplication;
namespace fs = std::filesystem;

// Group identifier handed to under_root; the expected container path is taken from the environment
// it builds rather than spelled out.
constexpr std::string_view kGroup = "K7Q2XV9LMP.com.norvale.Norvale";

TEST(SingleInstanceLockTest, ARealLockIsHeldUntilItsHandleGoes) {
  testing::TempDir dir;
  const fs::path lock = dir / "missing/folders/instance.lock";
  // acquire creates the missing parent folders on the way to the lock file.
  auto first = SingleInstanceLock::acquire(lock);
  ASSERT_EQ(first.kind, SingleInstanceLock::LockOutcome::acquired);
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  // The lock file is created with mode 0644 and left empty.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_size, 0);
  // A second acquire while the first handle lives reports the lock held, even within one process.
  EXPECT_EQ(SingleInstanceLock::acquire(lock).kind, SingleInstanceLock::LockOutcome::heldByAnotherInstance);
  // Dropping the handle releases the lock, so a new acquire succeeds on the file that was left in
  // place.
  first.handle.reset();
  EXPECT_EQ(SingleInstanceLock::acquire(lock).kind, SingleInstanceLock::LockOutcome::acquired);
  EXPECT_TRUE(fs::exists(lock));  // never deleted

  std::ofstream(dir / "file") << "x";
  // A regular file where a folder must go makes the lock unavailable, an outcome distinct from
  // held.
  EXPECT_EQ(SingleInstanceLock::acquire(dir / "file/instance.lock").kind, SingleInstanceLock::LockOutcome::unavailable);
}

TEST(SingleInstanceLockTest, TheLockLivesInTheGroupContainerElseInApplicationSupport) {
  platform::AppEnvironment env = platform::AppEnvironment::under_root("/r", std::string(kGroup));
  // With a group container the lock goes there; without one it goes under the root's home share
  // folder.
  EXPECT_EQ(SingleInstanceLock::lockFileURL(env), *env.group_container / "instance.lock");
  env.group_container.reset();
  EXPECT_EQ(SingleInstanceLock::lockFileURL(env), "/r/home/.local/share/Norvale/instance.lock");
}

TEST(FindOtherInstanceTest, TheFirstOtherProcessWithTheBundleIdentifierInTheSystemsOrder) {
  platform::AppEnvironment env = platform::AppEnvironment::under_root("/r", std::string(kGroup));
  testing::FakeWorkspace ws;
  ws.current = {100, "com.norvale.Norvale", std::nullopt};
  ws.apps = {{7, std::nullopt, std::nullopt},
             {100, "com.norvale.Norvale", std::nullopt},
             {300, "com.other.App", std::nullopt},
             {250, "com.norvale.Norvale", std::nullopt},
             {120, "com.norvale.Norvale", std::nullopt}};
  // Expected pid 250: it is the first entry after the current process, 100, carrying the
  // identifier, in the workspace's order rather than by pid; 7 has no identifier and 120 comes
  // later.
  EXPECT_EQ(findOtherInstance(ws, env)->pid, 250);
  env.bundle_identifier = "com.other.App";
  EXPECT_EQ(findOtherInstance(ws, env)->pid, 300);
  env.bundle_identifier.reset();  // a bundle without one counts as the application's own
  EXPECT_EQ(findOtherInstance(ws, env)->pid, 250);
  // Only the entry without an identifier and the current process remain, so nothing is found.
  ws.apps.resize(2);
  EXPECT_FALSE(findOtherInstance(ws, env));
}

class DecisionTest : public ::testing::Test {
 protected:
  enum class Lock { free, held, unavailable };

  // Held means this test process holds the container's lock through a LockedFile until decide
  // returns; unavailable moves the container under a regular file so no lock can be created.
  InstanceDecision decide(Lock lock) {
    std::optional<platform::LockedFile> holder;
    if (lock == Lock::held) {
      fs::create_directories(*env.group_container);
      holder = std::move(platform::LockedFile::try_lock(*env.group_container / "instance.lock").file);
    }
    if (lock == Lock::unavailable) {
      std::ofstream(p.dir / "blocked") << "a file where the container's folder should be";
      env.group_container = p.dir / "blocked/container";
    }
    return decideSingleInstance(env, ws, log);
  }
  // Reads the ring's recent entries as "level/component: message".
  std::vector<std::string> ringLines() {
    std::vector<std::string> out;
    for (const auto& e : log.snapshot(10)) out.push_back(e.level + "/" + e.component + ": " + e.message);
    return out;
  }
  // Reads the log file to see what reached the disk, as opposed to the in-memory ring.
  std::string fileText() {
    std::ifstream in(log.logFileURL());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testing::TestPlatform p;
  platform::AppEnvironment& env = p.env;
  testing::FakeWorkspace& ws = p.workspace;
  support::SupportLogBuffer& log = p.log;
  const platform::Date t0 = p.clocks.wall_now();
};

TEST_F(DecisionTest, HeldByAnotherInstance) {
  ws.current = {200, "com.norvale.Norvale", t0};
  // First with no such application visible, then with the holder visible.
  InstanceDecision unseen = decide(Lock::held);
  EXPECT_TRUE(unseen.yield);
  EXPECT_TRUE(ws.activated.empty());
  ws.apps = {{150, "com.norvale.Norvale", t0 - 1h}, {200, "com.norvale.Norvale", t0}};
  EXPECT_TRUE(decide(Lock::held).yield);
  EXPECT_EQ(ws.activated, std::vector<int>{150});
  EXPECT_EQ(ringLines(), (std::vector<std::string>{
                             "info/Instance: another Norvale instance holds the lock (pid -1) \u2014 yielding",
                             "info/Instance: another Norvale instance holds the lock (pid 150) \u2014 yielding"}));
  // Flushed before the process would exit, though info lines normally wait for a batch.
  EXPECT_NE(fileText().find("(pid 150) \u2014 yielding"), std::string::npos);
}

TEST_F(DecisionTest, AcquiredKeepsTheLockForTheLifeOfTheProcess) {
  InstanceDecision d = decide(Lock::free);
  EXPECT_FALSE(d.yield);
  ASSERT_TRUE(d.instanceLockHandle);
  // The returned handle keeps the lock, so a further acquire sees it held; no line is logged.
  EXPECT_EQ(SingleInstanceLock::acquire(*env.group_container / "instance.lock").kind,
            SingleInstanceLock::LockOutcome::heldByAnotherInstance);
  EXPECT_TRUE(ringLines().empty());
}

TEST_F(DecisionTest, UnavailableLockYieldsOnlyToARunningElder) {
  const std::string fallback = "warning/Instance: instance lock unavailable \u2014 falling back to the NSWorkspace check";
  struct Row {
    const char* what;
    std::optional<RunningApplication> other;
    bool gone;
    std::optional<platform::Date> ownLaunch;
    bool yield;
  };
  // A copy yields only to one that is found, has not exited and launched earlier. Equal dates go
  // by the lower pid, and so does an unknown own date: pid 100 wins over 500 despite launching an
  // hour later.
  const Row rows[] = {
      {"no other instance", std::nullopt, false, t0, false},
      {"elder by date", RunningApplication{900, "com.norvale.Norvale", t0 - 1s}, false, t0, true},
      {"younger by date", RunningApplication{100, "com.norvale.Norvale", t0 + 1s}, false, t0, false},
      {"equal dates, lower pid", RunningApplication{100, "com.norvale.Norvale", t0}, false, t0, true},
      {"equal dates, higher pid", RunningApplication{900, "com.norvale.Norvale", t0}, false, t0, false},
      {"own date unknown, lower pid", RunningApplication{100, "com.norvale.Norvale", t0 + 1h}, false, std::nullopt, true},
      {"elder but already gone", RunningApplication{100, "com.norvale.Norvale", t0 - 1h}, true, t0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh workspace per row keeps the activations and exits of an earlier row from carrying
    // over.
    ws = testing::FakeWorkspace();
    ws.current = {500, "com.norvale.Norvale", row.ownLaunch};
    if (row.other) ws.apps = {ws.current, *row.other};
    if (row.gone) ws.exited = {row.other->pid};
    const size_t before = log.count();
    InstanceDecision d = decide(Lock::unavailable);
    EXPECT_EQ(d.yield, row.yield);
    EXPECT_FALSE(d.instanceLockHandle);
    std::vector<std::string> want = {fallback};
    if (row.yield) want.push_back("info/Instance: yielding to the elder instance (pid " + std::to_string(row.other->pid) + ")");
    const auto lines = ringLines();
    // Only the lines this row added, counted from log.count(), are compared.
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(log.count() - before), lines.end()), want);
    EXPECT_EQ(ws.activated, row.yield ? std::vector<int>{row.other->pid} : std::vector<int>{});
  }
}

// The real program: a second copy yields to the first and exits 0; the first stops cleanly on
// SIGTERM with its last line in the log file.
TEST(ProgramTest, ASecondCopyYieldsAndTheFirstStopsCleanlyOnSigterm) {
  testing::TempDir dir;
  const auto env = testing::environmentUnder(dir.path());
  const fs::path data = dir / "home/.local/share";
  // Where the first copy writes its log as JSON lines, under the temporary home.
  const fs::path logFile = data / "Norvale/support-log.jsonl";

  // Their state under the test's folder: run as root, they would otherwise keep a system keychain.
  testing::ChildProcess first({NORVALE_APP_EXE, "--state", dir.path().string()}, env);
  // The first copy logs that it runs once it holds the lock; its first line is written at once
  // (the machine has been awake for more than 10 s).
  auto runs = [&] {
    std::ifstream in(logFile);
    std::string line;
    return std::getline(in, line) && line.find("running without a user interface") != std::string::npos;
  };
  ASSERT_TRUE(testing::eventually(runs)) << "the first copy never started";

  testing::ChildProcess second({NORVALE_APP_EXE, "--state", dir.path().string()}, env);
  // The second copy must exit on its own within 60 s with status 0, and a zero-length wait must
  // show the first still running.
  const auto second_status = second.wait(60s);
  ASSERT_TRUE(second_status) << "the second copy did not exit";
  EXPECT_TRUE(WIFEXITED(*second_status) && WEXITSTATUS(*second_status) == 0);
  EXPECT_FALSE(first.wait(0ms)) << "the first copy was disturbed";

  // SIGTERM, signal 15, must end the first copy with exit status 0 and leave its stopping line in
  // the file.
  first.signal(SIGTERM);
  const auto first_status = first.wait(60s);
  ASSERT_TRUE(first_status);
  EXPECT_TRUE(WIFEXITED(*first_status) && WEXITSTATUS(*first_status) == 0);

  std::vector<support::SupportLogBuffer::Entry> entries;
  std::ifstream in(logFile);
  for (std::string line; std::getline(in, line);) {
    // Every line in the file must decode as a log entry.
    auto entry = support::SupportLogBuffer::decodeEntry(line);
    ASSERT_TRUE(entry) << line;
    entries.push_back(*entry);
  }
  // The second copy names the first copy's pid as the holder, so both messages carry the same pid.
  const std::string pid = std::to_string(first.pid());
  std::vector<std::string> messages;
  // The instance's own lines; the launch logs lines of its own in between.
  for (const auto& e : entries) {
    if (e.component == "Instance") messages.push_back(e.component + ": " + e.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Instance: running without a user interface (pid " + pid + ")",
                          "Instance: another Norvale instance holds the lock (pid " + pid + ") \u2014 yielding",
                          "Instance: stopping on signal 15",
                      }));
}

}  // namespace
}  // namespace norvale::app
