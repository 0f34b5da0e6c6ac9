/*
 * Tests the runtime's loops. ManualMainLoop runs posted jobs and timers only when the test
 * advances or runs it, in virtual time. SerialQueue runs jobs in order on its own thread and
 * shares the loop's virtual clocks. The cases cover timer order, cancellation through TimerHandle,
 * jobs posted from other threads, the fatal checks for sync cycles and for main-only calls made
 * elsewhere, and RealMainLoop in real time.
 */
#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace norvale::app::platform {
namespace {

using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
 protected:
  // The threadsafe style runs each death test in a freshly started copy of the test binary, since
  // the queues start threads that a plain fork would not carry over.
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // Virtual time, which moves only when the loop is advanced.
  Nanos virtual_now() { return loop.virtual_clocks().monotonic_now(); }

  ManualMainLoop loop;
};

TEST_F(RuntimeTest, AdvanceFiresTimersInDeadlineOrderEachAtItsOwnTime) {
  const Nanos start = virtual_now();
  std::vector<std::pair<std::string, Nanos>> fired;
  auto record = [&](std::string name) { fired.emplace_back(std::move(name), virtual_now() - start); };
  loop.post_after(3s, [&] { record("c"); });
  loop.post_after(1s, [&] { record("a"); });
  loop.post_after(1s, [&] { record("a2"); });  // equal deadlines keep arming order
  loop.post_after(2s, [&] {
    record("b");
    loop.post([&] { record("b-job"); });                     // runs before the next timer
    loop.post_after(500ms, [&] { record("b+0.5"); });        // armed while advancing
  });
  loop.post_after(10s, [&] { record("late"); });
  // Posted last, yet it runs at the current time, ahead of every timer.
  loop.post([&] { record("job"); });

  loop.advance(3s);

  // a and a2 share the 1s deadline; b's posted job runs before the 2.5s timer that b armed; the
  // 10s timer stays pending, 10s - 3s = 7s away.
  const std::vector<std::pair<std::string, Nanos>> want = {
      {"job", 0s}, {"a", 1s}, {"a2", 1s}, {"b", 2s}, {"b-job", 2s}, {"b+0.5", 2500ms}, {"c", 3s}};
  EXPECT_EQ(fired, want);
  EXPECT_EQ(virtual_now() - start, 3s);
  EXPECT_EQ(loop.pending_timers(), 1u);
  EXPECT_EQ(loop.next_timer_in(), Nanos(7s));
}

TEST_F(RuntimeTest, CancelKeepsJobsFromRunning) {
  int one_shot = 0;
  int repeating = 0;
  TimerHandle a = loop.post_after(1s, [&] { ++one_shot; });
  // Firing every second, it runs at 1s, 2s and 3s within 3500ms.
  TimerHandle b = loop.post_every(1s, [&] { ++repeating; });
  EXPECT_TRUE(a.pending());
  EXPECT_TRUE(a.cancel());
  EXPECT_FALSE(a.cancel());  // only the first cancel stops anything
  loop.advance(3500ms);
  EXPECT_EQ(one_shot, 0);
  EXPECT_EQ(repeating, 3);
  EXPECT_TRUE(b.cancel());
  loop.advance(10s);
  EXPECT_EQ(repeating, 3);

  TimerHandle c = loop.post_after(1s, [&] { ++one_shot; });
  loop.advance(1s);
  EXPECT_EQ(one_shot, 1);
  EXPECT_FALSE(c.pending());
  EXPECT_FALSE(c.cancel());  // it already ran
  EXPECT_EQ(loop.pending_timers(), 0u);
}

TEST_F(RuntimeTest, SerialQueueRunsInOrderOnItsThreadAndFollowsVirtualTime) {
  // The queue follows the loop's virtual clocks, so its timers come due only as the loop advances.
  SerialQueue queue("com.norvale.v2.test", loop.shared_virtual_clocks());
  std::vector<int> order;
  bool on_queue = true;
  bool main_actor = false;
  for (int i = 0; i < 100; ++i) {
    queue.post([&, i] {
      order.push_back(i);
      on_queue = on_queue && queue.is_current();
      main_actor = main_actor || is_main_actor();
    });
  }
  std::atomic<int> ticks{0};
  queue.post_after(2s, [&] { ++ticks; });
  // sync waits until every job posted before it has run, so the checks after it see all 100.
  queue.sync([] {});
  EXPECT_EQ(order.size(), 100u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_TRUE(on_queue);
  EXPECT_FALSE(main_actor);
  EXPECT_FALSE(queue.is_current());

  // At 1999ms the 2s timer is not yet due.
  loop.advance(1999ms);
  queue.sync([] {});
  EXPECT_EQ(ticks, 0);
  loop.advance(1ms);
  queue.sync([] {});  // timers due when a job is posted run before it
  EXPECT_EQ(ticks, 1);
}

TEST_F(RuntimeTest, RunUntilWaitsForJobsFromOtherThreads) {
  bool delivered = false;
  // A plain thread posts to the loop; run_until keeps running jobs until the posted one has set
  // delivered, and it records whether it ran on the main actor.
  std::thread system([&] { loop.post([&] { delivered = is_main_actor(); }); });
  EXPECT_TRUE(loop.run_until([&] { return delivered; }));
  system.join();
}

TEST_F(RuntimeTest, DeadlocksAndOffMainCallsStopTheProcess) {
  SerialQueue queue("com.norvale.v2.reader", loop.shared_virtual_clocks());
  queue.sync([] {});  // the main thread reads the queue with sync
  // Main has synced onto this queue, so a queue job that syncs onto main would close a cycle; the
  // process stops with a message naming both sides.
  EXPECT_DEATH(
      {
        queue.post([&] { loop.sync([] {}); });
        loop.run_until([] { return false; });
      },
      "syncs onto \"main\", which syncs onto");
  // A sync onto a queue from a job already running on it stops the process.
  EXPECT_DEATH(queue.sync([&] { queue.sync([] {}); }), "from its own thread would wait forever");
  EXPECT_DEATH(queue.sync([] { assert_main_actor("ProtectionManager.updateStatus"); }),
               "ProtectionManager.updateStatus ran off the main loop \\(on \"com.norvale.v2.reader\"\\)");
  // A second ManualMainLoop while the fixture's one exists stops the process.
  EXPECT_DEATH(ManualMainLoop second, "a second main loop");
}

TEST(RealMainLoopTest, RunsPostedJobsAndTimersUntilStopped) {
  RealMainLoop loop;
  std::vector<std::string> seen;
  std::thread other([&] { loop.post([&] { seen.push_back("posted"); }); });
  other.join();
  // This timer stops the loop so run returns; the job posted from another thread runs first and
  // the cancelled timer never fires.
  loop.post_after(20ms, [&] {
    seen.push_back("timer");
    loop.stop();
  });
  TimerHandle never = loop.post_after(1ms, [&] { seen.push_back("cancelled"); });
  never.cancel();
  loop.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"posted", "timer"}));
}

}  // namespace
}  // namespace norvale::app::platform
