// The shared I/O runtime: a handler that faults ends alone, and at a normal exit tasks still
// running must not meet the program's destroyed static objects.
#include "runtime.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <asio/error.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

#include "runtime_asio.h"

namespace norvale::runtime {
namespace {

// A task that never ends: it keeps describing a cancelled wait, as a connection does when its
// read is cancelled while it closes, and posts itself again.
void describe_forever(const asio::any_io_executor& ex) {
  asio::post(ex, [ex] {
    const std::string text = asio::error_code(asio::error::operation_aborted).message();
    if (!text.empty()) describe_forever(ex);
  });
}

TEST(RuntimeFaults, AHandlerThatFaultsEndsAloneAndEveryWorkerGoesOn) {
  const auto ex = handle();
  for (unsigned i = 0; i < 2 * kWorkerThreads; ++i) asio::post(ex, [] { throw std::runtime_error("handler fault"); });
  // Handlers that can only finish together, so each needs a worker of its own.
  std::mutex mu;
  std::condition_variable cv;
  unsigned arrived = 0;
  unsigned met = 0;
  for (unsigned i = 0; i < kWorkerThreads; ++i) {
    asio::post(ex, [&] {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == kWorkerThreads; })) ++met;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  cv.wait_for(lock, std::chrono::seconds(20), [&] { return met == kWorkerThreads; });
  EXPECT_EQ(met, kWorkerThreads) << "a worker was lost to a faulting handler";
}

TEST(RuntimeExit, TasksStillRunningAtExitNeverMeetDestroyedStatics) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Racy by nature when it fails, so a few exits in a row; a sound exit passes every time.
  for (int round = 0; round < 5; ++round) {
    EXPECT_EXIT(
        {
          alarm(30);  // an exit that hangs (a crash reported during teardown) fails rather than hangs
          const auto ex = handle();
          for (unsigned i = 0; i < 2 * kWorkerThreads; ++i) describe_forever(ex);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "round " << round;
  }
}

}  // namespace
}  // namespace norvale::runtime
