// The shared I/O runtime at a normal exit: tasks still running then must not meet the program's
// destroyed static objects.
#include "runtime.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <asio/error.hpp>
#include <asio/post.hpp>

#include <cstdlib>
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
