/*
 * Tests the /proc-backed workspace: reading a process's start time and the boot time from stat
 * text, reporting this process with a launch date, and giving a program found in the constructor's
 * table the identifier mapped to it. The parser cases pin the rule that fields are counted after
 * the last closing parenthesis, so spaces or parentheses inside the command name cannot shift
 * them.
 */
#include "platform/workspace.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "harness/child_process.h"
#include "harness/temp_dir.h"

namespace norvale::app::platform {
namespace {

TEST(ProcStatTest, StartTimeIsField22CountedAfterTheLastParenthesis) {
  // After the name, "S" is field 3 and the numbers 1 to 18 are fields 4 to 21, so 123456 lands on
  // field 22, the start time.
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 123456 20 21";
  struct Row {
    std::string line;
    std::optional<uint64_t> ticks;
  };
  // A negative start value, or two spaces after the name, gives no ticks rather than a misread
  // field.
  const Row rows[] = {
      {"42 (norvale-app)" + tail, 123456},
      {"42 (a (b) c) d)" + tail, 123456},          // a name with spaces and parentheses
      {"42 ((norvale-app) S 9 9)" + tail, 123456},  // a name that looks like fields
      {"42 (x) S 1 2 3", std::nullopt},               // too short
      {"42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -5 20", std::nullopt},
      {"42 (x)  S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 7 20", std::nullopt},  // not one space
      {"42 x S", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_proc_stat_start_ticks(row.line), row.ticks) << row.line;
  // The boot time is taken from the "btime" line only; a value that is not a number gives nothing.
  EXPECT_EQ(parse_proc_stat_boot_time("cpu 1 2 3\nbtime 1738310709\nprocesses 9\n"), 1738310709);
  EXPECT_EQ(parse_proc_stat_boot_time("cpu 1 2 3\nbtime x\n"), std::nullopt);
}

TEST(ProcWorkspaceTest, ThisProcessIsAnInstanceWithALaunchDateAndOthersAreNot) {
  ProcWorkspace workspace("com.norvale.Norvale");
  const RunningApplication me = workspace.current_application();
  EXPECT_EQ(me.pid, getpid());
  ASSERT_TRUE(me.launch_date);
  // The lower bound of minus one second leaves room for a launch date that lands a little after
  // now.
  const auto age = std::chrono::system_clock::now() - *me.launch_date;
  EXPECT_GT(age, std::chrono::seconds(-1));
  EXPECT_LT(age, std::chrono::hours(24));

  bool listed = false;
  bool init_is_instance = false;
  for (const auto& app : workspace.running_applications()) {
    // This process counts as listed only with the identifier passed to the constructor and the
    // same launch date current_application() gave.
    if (app.pid == getpid()) listed = app.bundle_identifier == "com.norvale.Norvale" && app.launch_date == me.launch_date;
    if (app.pid == 1 && app.bundle_identifier) init_is_instance = true;
  }
  EXPECT_TRUE(listed);
  // Init, pid 1, must carry no identifier.
  EXPECT_FALSE(init_is_instance);
  EXPECT_TRUE(workspace.process_exists(getpid()));
  EXPECT_FALSE(workspace.process_exists(-1));
}

TEST(ProcWorkspaceTest, AKnownProgramCarriesTheIdentifierItIsKnownBy) {
  testing::TempDir dir;
  // A copy of sleep named after a key of the program table, so the running process matches the
  // mapping given below.
  const std::filesystem::path program = dir / "tailscaled";
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  testing::ChildProcess daemon({program.string(), "60"}, testing::environmentUnder(dir.path()));
  ProcWorkspace workspace("com.norvale.Norvale", {{"tailscaled", "io.tailscale.ipn.macos"}});
  std::optional<std::string> identifier;
  // The child may not have started yet when the first walk runs, so the walk is retried until this
  // pid appears with an identifier.
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& app : workspace.running_applications()) {
      if (app.pid == daemon.pid()) identifier = app.bundle_identifier;
    }
    return identifier.has_value();
  }));
  EXPECT_EQ(identifier, "io.tailscale.ipn.macos");
}

}  // namespace
}  // namespace norvale::app::platform
