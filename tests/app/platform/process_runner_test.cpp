/*
 * Tests PosixProcessRunner and spawn_detached, mostly by running a test helper program whose first
 * argument names what it should do. A run returns a ProcessResult telling whether the program
 * started, how it ended (exit status or signal), its captured stdout and stderr, and whether it
 * timed out or was truncated. The tests check those fields, and use waitpid to check that a killed
 * child was already reaped.
 */
#include "platform/process_runner.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness/child_process.h"
#include "harness/temp_dir.h"

namespace norvale::app::platform {
namespace {

using namespace std::chrono_literals;

// Runs the helper with the given command, with an adjustable deadline and kill grace for the
// timeout test.
ProcessResult helper(std::vector<std::string> args, std::chrono::milliseconds deadline = 60s,
                     std::chrono::milliseconds grace = 2s) {
  args.insert(args.begin(), NORVALE_APP_TEST_HELPER);
  return PosixProcessRunner().run({.argv = std::move(args), .deadline = deadline, .kill_grace = grace});
}

// True only when pid is no longer a child of this process: waitpid fails with ECHILD once the
// runner has collected it, while an unreaped child would not make it fail.
bool reaped(int pid) { return waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(ProcessRunnerTest, ArgumentsArriveOneByOneWithoutAShell) {
  // Spaces, quotes, an apostrophe, shell syntax, an empty string and a backslash: a shell in
  // between would split, expand or drop some of them.
  const std::vector<std::string> args = {"two words", "\"quoted\"", "it's", "$(touch /tmp/x) `id`; ls *", "", "a\\b"};
  std::vector<std::string> argv = {"argv"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = helper(argv);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_status, 0);
  std::vector<std::string> got;
  // The helper's argv command echoes each argument followed by a NUL, so the output splits back
  // into the list; a missing final NUL fails the assertion.
  for (size_t start = 0; start < r.out.size();) {
    const size_t end = r.out.find('\0', start);
    ASSERT_NE(end, std::string::npos);
    got.push_back(r.out.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(got, args);
}

TEST(ProcessRunnerTest, BothPipesAreDrainedTogether) {
  // A mebibyte on each stream is more than a pipe holds by default, so reading one pipe to its end
  // before the other would leave the child blocked on a write.
  const ProcessResult r = helper({"spew", "1048576", "1048576"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out.size(), 1048576u);
  EXPECT_EQ(r.err.size(), 1048576u);

  // Beyond the cap, output is read (the child finishes) but not kept.
  const ProcessResult capped = PosixProcessRunner().run(
      {.argv = {NORVALE_APP_TEST_HELPER, "spew", "300000", "10"}, .deadline = 60s, .max_output_bytes = 1000});
  // 300000 bytes against a 1000-byte cap: the first 1000 are kept and out_truncated is set, while
  // stderr's 10 bytes fit under the cap.
  EXPECT_EQ(capped.exit_status, 0);
  EXPECT_EQ(capped.out.size(), 1000u);
  EXPECT_TRUE(capped.out_truncated);
  EXPECT_FALSE(capped.err_truncated);
}

TEST(ProcessRunnerTest, AChildIgnoringSigtermIsKilledAndReapedAfterTheDeadline) {
  // The deadline must outlast the child's start, whatever the machine's speed: double it until
  // the child reported that it ignores SIGTERM before the deadline came.
  for (auto deadline = 250ms; deadline <= 16s; deadline *= 2) {
    // The 200ms grace is how long the runner waits before its final kill.
    const ProcessResult r = helper({"ignore-term"}, deadline, 200ms);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_TRUE(r.timed_out);
    EXPECT_TRUE(reaped(r.pid));
    // Any output other than ready means the deadline came before the child set SIGTERM aside, so
    // this run proves nothing and the loop tries again with twice the deadline.
    if (r.out != "ready\n") continue;
    EXPECT_EQ(r.signal, SIGKILL);
    // No exit status, because the child ended by a signal.
    EXPECT_FALSE(r.exit_status);
    return;
  }
  FAIL() << "the helper never got ready";
}

// In a process that ignores SIGCHLD the kernel reaps the child as it ends: the run ends with it,
// its output read and no status to tell, instead of waiting for an end it can no longer see.
TEST(ProcessRunnerTest, InAProcessThatIgnoresSigchldTheRunEndsWithItsProgram) {
  // The helper ignores SIGCHLD and runs itself again with argv x; the expected 8 bytes are its
  // line followed by the inner run's argument x and a NUL.
  const ProcessResult r = helper({"run-ignoring-sigchld", NORVALE_APP_TEST_HELPER, "argv", "x"}, 60s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, std::string("ended\nx\0", 8));
}

TEST(ProcessRunnerTest, AProgramThatCannotStartIsReportedNotRun) {
  // A program that does not exist is not started and the error names it with the system's error
  // text; an empty argv is not started either, and a helper that starts but does not know the
  // command ends with status 64.
  const ProcessResult r = PosixProcessRunner().run({.argv = {"/nonexistent/tool", "-x"}});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, "cannot run /nonexistent/tool: No such file or directory");
  EXPECT_FALSE(PosixProcessRunner().run({}).started);
  const ProcessResult failing = helper({"no-such-command"});
  EXPECT_EQ(failing.exit_status, 64);
}

TEST(ProcessRunnerTest, ADetachedProgramGetsItsArgumentsAsDataAndASessionOfItsOwn) {
  testing::TempDir dir;
  // The script's own name holds an apostrophe, quotes and a space, so any shell quoting of its
  // path would break the run.
  const std::filesystem::path script = dir / "it's a \"program\"";
  {
    std::ofstream out(script);
    // The script writes its path, its arguments and the session id (field 6 of /proc/<pid>/stat),
    // each ended by a NUL, to a temporary file and then renames it, so the test never reads a
    // partial file.
    out << "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" \"$(cut -d' ' -f6 /proc/$$/stat)\" > \"$(dirname \"$0\")/ran.tmp\"\n"
        << "mv \"$(dirname \"$0\")/ran.tmp\" \"$(dirname \"$0\")/ran\"\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ASSERT_TRUE(spawn_detached({script.string(), "$(touch /tmp/x); `id`", "a b"}, 0ms));
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(dir / "ran"); }));
  std::ifstream in(dir / "ran", std::ios::binary);
  std::vector<std::string> got;
  for (std::string item; std::getline(in, item, '\0');) got.push_back(item);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], script.string());
  EXPECT_EQ(got[1], "$(touch /tmp/x); `id`");
  EXPECT_EQ(got[2], "a b");
  // A session id different from the test's shows that the detached child has a session of its own.
  EXPECT_NE(got[3], std::to_string(getsid(0)));
  // An empty argv is refused.
  EXPECT_FALSE(spawn_detached({}, 0ms));
}

}  // namespace
}  // namespace norvale::app::platform
