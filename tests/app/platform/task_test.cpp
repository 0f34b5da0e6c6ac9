/*
 * Drives the coroutine Task machinery on a ManualMainLoop whose time is virtual and moved forward
 * by the test. spawn starts a task on the next loop turn, and sleep and with_timeout wait on the
 * virtual clocks. OneShot hands a single value from any thread to one awaiting task, and run_on
 * moves work to a SerialQueue and back. Misuse, such as dropping a task, resuming it off the main
 * loop or sharing a OneShot between two awaiting tasks, ends the process.
 */
#include "platform/task.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace norvale::app::platform {
namespace {

using namespace std::chrono_literals;

class TaskTest : public ::testing::Test {
 protected:
  // The threadsafe style re-runs the test binary for each death test, which the death tests below
  // need because they start threads.
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  Nanos elapsed() { return loop.virtual_clocks().monotonic_now() - start; }

  ManualMainLoop loop;
  // Declared after loop, so loop is already constructed when the start time is read.
  Nanos start = loop.virtual_clocks().monotonic_now();
};

Task<int> twice(int x) {
  // One virtual second per call, so chain's two calls take 2 s and give 2 * (2 * 3) = 12.
  co_await sleep(1s);
  co_return 2 * x;
}

Task<std::string> chain(std::vector<std::string>* log) {
  log->push_back("chain starts");
  const int a = co_await twice(3);
  const int b = co_await twice(a);
  log->push_back("chain ends");
  co_return std::to_string(b);
}

TEST_F(TaskTest, SpawnedTasksStartOnTheNextTurnAndSleepOnVirtualTime) {
  std::vector<std::string> log;
  std::string result;
  TaskHandle handle = spawn([&]() -> Task<void> { result = co_await chain(&log); });
  EXPECT_TRUE(log.empty());  // not inline: on the next turn of the main loop
  // The first turn runs chain up to its first sleep.
  loop.run_until_idle();
  EXPECT_EQ(log, std::vector<std::string>{"chain starts"});
  // At 1999 ms the second sleep has not ended yet; one more millisecond completes the chain.
  loop.advance(1999ms);
  EXPECT_EQ(result, "");
  EXPECT_FALSE(handle.done());
  loop.advance(1ms);
  EXPECT_EQ(result, "12");
  EXPECT_TRUE(handle.done());
}

// The OneShot is taken by value, yet the caller's copy answers it, so copies share one answer.
Task<void> await_answer(OneShot<int> answer, std::vector<int>* got, bool* on_main) {
  got->push_back(co_await answer);
  *on_main = is_main_actor();
}

TEST_F(TaskTest, OneShotTakesTheFirstAnswerFromAnyThreadAndResumesOnTheMainLoop) {
  OneShot<int> answer;
  std::vector<int> got;
  bool on_main = false;
  spawn(await_answer(answer, &got, &on_main));
  loop.run_until_idle();
  std::vector<bool> accepted(2);
  std::thread system([&] {
    accepted[0] = answer.answer(7);
    // The second answer is refused with false; only the first is delivered.
    accepted[1] = answer.answer(8);
  });
  system.join();
  // The answer comes from another thread, so the loop is run until the resumed task has recorded
  // it.
  EXPECT_TRUE(loop.run_until([&] { return !got.empty(); }));
  EXPECT_EQ(got, std::vector<int>{7});
  EXPECT_EQ(accepted, (std::vector<bool>{true, false}));
  EXPECT_TRUE(on_main);

  // An answer that comes before anyone awaits is kept for the awaiting task.
  OneShot<int> early;
  early.answer(5);
  spawn(await_answer(early, &got, &on_main));
  loop.run_until_idle();
  EXPECT_EQ(got, (std::vector<int>{7, 5}));
}

Task<bool> never_completes(OneShot<bool> never) { co_return co_await never; }

Task<void> nap(Nanos d) { co_await sleep(d); }

Task<bool> completes_after(Nanos d, bool value) {
  co_await sleep(d);
  co_return value;
}

TEST_F(TaskTest, WithTimeoutReturnsAtItsLimitEvenWhenTheOperationNeverCompletes) {
  OneShot<bool> never;  // nobody answers it: the operation stays suspended until teardown
  std::optional<std::optional<bool>> timed_out;
  // The outer optional shows whether the task finished at all; the inner one is empty when the
  // limit was reached.
  spawn([&]() -> Task<void> { timed_out = co_await with_timeout(10s, never_completes(never)); });
  std::optional<std::optional<bool>> in_time;
  spawn([&]() -> Task<void> { in_time = co_await with_timeout(10s, completes_after(3s, true)); });
  loop.advance(3s);
  EXPECT_EQ(in_time, std::optional<std::optional<bool>>(std::optional<bool>(true)));
  // The limit is 10 s after the start: 3 s plus 7 s minus 1 ns falls one nanosecond short of it.
  loop.advance(7s - 1ns);
  EXPECT_FALSE(timed_out.has_value());
  loop.advance(1ns);
  EXPECT_EQ(timed_out, std::optional<std::optional<bool>>(std::optional<bool>()));
  EXPECT_EQ(loop.pending_timers(), 0u);  // the in-time call's timer was cancelled
}

TEST_F(TaskTest, CancellingATaskEndsItsSleepsAndTimeLimitsAtOnce) {
  std::vector<std::pair<std::string, Nanos>> events;
  TaskHandle handle = spawn([&]() -> Task<void> {
    const bool slept = co_await sleep(1h);
    events.emplace_back(slept ? "slept" : "woken", elapsed());
    const bool in_time = co_await with_timeout(1h, nap(1s));
    events.emplace_back(in_time ? "in time" : "limit", elapsed());
    events.emplace_back((co_await cancelled()) ? "cancelled" : "running", elapsed());
  });
  // When cancelled at 5 s, the task is parked in its one-hour sleep.
  loop.advance(5s);
  handle.cancel();
  EXPECT_TRUE(handle.cancelled());
  loop.run_until_idle();
  // Every event at 5 s shows nothing waited after the cancel: the sleep returns false, the time
  // limit reports its limit before the 1 s nap could finish, and cancelled() reports true.
  const std::vector<std::pair<std::string, Nanos>> want = {{"woken", 5s}, {"limit", 5s}, {"cancelled", 5s}};
  EXPECT_EQ(events, want);
  EXPECT_TRUE(handle.done());
}

Task<int> on_queue_value(SerialQueue* queue, bool* ran_on_queue) {
  // The lambda copies the queue pointer and runs on the queue, where is_current() is true; its
  // return value becomes the awaited result.
  co_return co_await run_on(*queue, [=] {
    *ran_on_queue = queue->is_current();
    return 41 + 1;
  });
}

TEST_F(TaskTest, RunOnDoesBlockingWorkOnAQueueAndResumesOnTheMainLoop) {
  SerialQueue queue("com.norvale.v2.work", loop.shared_virtual_clocks());
  bool ran_on_queue = false;
  int got = 0;
  bool resumed_on_main = false;
  spawn([&]() -> Task<void> {
    got = co_await on_queue_value(&queue, &ran_on_queue);
    resumed_on_main = is_main_actor();
  });
  // The work runs on the queue rather than in a loop turn, so the loop is run until the result has
  // arrived.
  EXPECT_TRUE(loop.run_until([&] { return got != 0; }));
  EXPECT_EQ(got, 42);
  EXPECT_TRUE(ran_on_queue);
  EXPECT_TRUE(resumed_on_main);
}

// An awaitable that (wrongly) resumes its task on a thread of its own.
struct ResumesOnAnotherThread {
  // The new thread is stored here so the death statement can join it.
  std::thread* thread;
  bool await_ready() { return false; }
  // Resumes the handle on a fresh thread, which the task machinery must detect and abort on.
  void await_suspend(std::coroutine_handle<> h) {
    *thread = std::thread([h] { h.resume(); });
  }
  void await_resume() {}
};

TEST_F(TaskTest, MisuseStopsTheProcess) {
  // Each death statement runs in a child process, and the regex is matched against what that
  // process prints before it dies.
  EXPECT_DEATH({ [[maybe_unused]] Task<int> forgotten = twice(1); }, "dropped without being awaited or spawned");
  EXPECT_DEATH(
      {
        std::thread thread;
        spawn([&]() -> Task<void> { co_await ResumesOnAnotherThread{&thread}; });
        loop.run_until_idle();
        thread.join();
      },
      "a task resumed off the main loop");
  // Both tasks receive copies of one OneShot, so this is two tasks awaiting the same answer.
  EXPECT_DEATH(
      {
        OneShot<int> shared;
        std::vector<int> got;
        bool on_main = false;
        spawn(await_answer(shared, &got, &on_main));
        spawn(await_answer(shared, &got, &on_main));
        loop.run_until_idle();
      },
      "awaited by two tasks");
}

}  // namespace
}  // namespace norvale::app::platform
