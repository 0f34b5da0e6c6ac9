// The main loop over Qt's event loop: jobs from other threads, timers on virtual time, stopping,
// sync() from another thread, and Qt's own events served while jobs keep coming.
#include "desktop/qt_main_loop.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <atomic>
#include <thread>

#include "qt_test_app.h"

namespace norvale::app::testing {
namespace {

using namespace std::chrono_literals;

class QtMainLoopTest : public ::testing::Test {
 protected:
  QApplication& qt = qtApplication();  // before the loop
  std::shared_ptr<platform::VirtualClocks> clocks = std::make_shared<platform::VirtualClocks>();
  desktop::QtMainLoop loop{clocks};
};

TEST_F(QtMainLoopTest, RunsJobsOfOtherThreadsInOrderOnTheMainActorThenTheHook) {
  std::vector<std::string> seen;
  loop.setAfterJobs([&] { seen.push_back("hook"); });
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i) {
      loop.post([&, i] { seen.push_back(std::to_string(i) + (platform::is_main_actor() ? " main" : " elsewhere")); });
    }
  });
  poster.join();
  loop.process();
  EXPECT_EQ(seen, (std::vector<std::string>{"0 main", "1 main", "2 main", "hook"}));
  loop.process();  // nothing ran: no hook
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(QtMainLoopTest, TimersFireOnVirtualTimeInDeadlineOrder) {
  std::vector<std::string> fired;
  loop.post_after(2s, [&] { fired.push_back("2s"); });
  loop.post_after(1s, [&] { fired.push_back("1s"); });
  platform::TimerHandle cancelled = loop.post_after(1500ms, [&] { fired.push_back("cancelled"); });
  platform::TimerHandle every = loop.post_every(1s, [&] { fired.push_back("every"); });
  loop.process();
  EXPECT_TRUE(fired.empty());
  EXPECT_TRUE(cancelled.cancel());
  clocks->advance(2s);  // wakes the loop; both seconds are due at once
  loop.process();
  EXPECT_EQ(fired, (std::vector<std::string>{"1s", "every", "2s"}));
  every.cancel();
  clocks->advance(5s);
  loop.process();
  EXPECT_EQ(fired.size(), 3u);
}

TEST_F(QtMainLoopTest, StopEndsRunFromAnyThreadAndBeforeRunToo) {
  loop.stop();
  loop.run();  // returns at once
  std::atomic<bool> ran{false};
  std::thread other([&] {
    loop.sync([&] { ran = platform::is_main_actor(); });  // served while run() runs
    loop.stop();
  });
  loop.run();
  other.join();
  EXPECT_TRUE(ran);
}

TEST_F(QtMainLoopTest, QtEventsAreServedWhileAJobKeepsPostingWork) {
  int reposts = 0;
  bool qtEventSeen = false;
  int repostsWhenSeen = -1;
  QTimer::singleShot(0, [&] {
    qtEventSeen = true;
    repostsWhenSeen = reposts;
  });
  std::function<void()> again = [&] {
    if (++reposts == 100'000 || qtEventSeen) {
      loop.stop();
      return;
    }
    loop.post(again);
  };
  loop.post(again);
  loop.run();
  ASSERT_TRUE(qtEventSeen);
  EXPECT_LT(repostsWhenSeen, 5'000);
}

}  // namespace
}  // namespace norvale::app::testing
