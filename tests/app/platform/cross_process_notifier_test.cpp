/*
 * Tests FolderNotifier, which carries named notifications through a folder. An observer registers
 * a name and the loop that runs its callback. A post from a helper process reaches only observers
 * of that name, and the callback runs on that loop.
 */
#include "platform/cross_process_notifier.h"

#include <gtest/gtest.h>

#include "harness/temp_dir.h"
#include "platform/process_runner.h"

namespace norvale::app::platform {
namespace {

using namespace std::chrono_literals;

TEST(FolderNotifierTest, APostInAnotherProcessReachesObserversOfThatNameOnTheirExecutor) {
  testing::TempDir dir;
  ManualMainLoop loop;
  FolderNotifier notifier(dir / "notify");
  int state_changed = 0;
  int other = 0;
  bool on_main = false;
  Subscription a = notifier.observe("com.norvale.Norvale.stateChanged", loop, [&] {
    ++state_changed;
    on_main = is_main_actor();
  });
  Subscription b = notifier.observe("com.norvale.Norvale.other", loop, [&] { ++other; });

  // Runs the test helper as a separate process that posts into the same folder. A nonzero exit
  // fails the test and shows the helper's error output.
  auto post_elsewhere = [&](const std::string& name) {
    const ProcessResult r = PosixProcessRunner().run(
        {.argv = {NORVALE_APP_TEST_HELPER, "notify-post", (dir / "notify").string(), name}, .deadline = 60s});
    EXPECT_EQ(r.exit_status, 0) << r.err;
  };
  post_elsewhere("com.norvale.Norvale.stateChanged");
  // Callbacks run only as the loop runs, so the test spins the loop until the count changes.
  ASSERT_TRUE(loop.run_until([&] { return state_changed == 1; }));
  EXPECT_TRUE(on_main);
  EXPECT_EQ(other, 0);

  post_elsewhere("com.norvale.Norvale.other");
  ASSERT_TRUE(loop.run_until([&] { return other == 1; }));
  EXPECT_EQ(state_changed, 1);

  // This process's own posts are heard too; an ended subscription hears nothing.
  a.reset();
  EXPECT_TRUE(notifier.post("com.norvale.Norvale.other"));
  ASSERT_TRUE(loop.run_until([&] { return other == 2; }));
  EXPECT_EQ(state_changed, 1);
  // post returns false for an empty name and for a name holding a path separator.
  EXPECT_FALSE(notifier.post("../escape"));
  EXPECT_FALSE(notifier.post(""));
}

}  // namespace
}  // namespace norvale::app::platform
