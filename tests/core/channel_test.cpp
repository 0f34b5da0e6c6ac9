/*
 * Exercises the wake channel, a signal that carries no count, and the typed Channel. Any number of
 * wakes before a receive collapse into one Ready. Coalesced wakes may be held for a short window
 * after the last drain, as the pure plan_wake_wait decides, while prompt wakes go out at once.
 * HoldWakes gathers the current thread's wakes until its outermost scope ends. The typed channel
 * keeps send order and reports Disconnected once every sender is gone and the queue is empty.
 */
#include "channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace norvale::channel {
namespace {

TEST(WakeChannel, ManyWakesAreOneAndDrainEmptiesIt) {
  auto [tx, rx] = open_wake();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(tx.wake());
  EXPECT_EQ(rx.recv_timeout(0), RecvStatus::Ready);
  // The receive took the one pending signal, so drain finds nothing more and the next short wait
  // times out.
  EXPECT_FALSE(rx.drain());
  EXPECT_EQ(rx.recv_timeout(1), RecvStatus::TimedOut);
}

TEST(WakeChannel, WakeFromAnotherThreadEndsTheWait) {
  auto [tx, rx] = open_wake();
  // The thread gets its own copy of the sender.
  std::thread t([tx = tx] { tx.wake(); });
  EXPECT_EQ(rx.recv_timeout(60'000), RecvStatus::Ready);
  t.join();
}

TEST(WakeChannel, DisconnectedOnceEverySenderIsGoneAndNothingWaits) {
  auto [tx, rx] = open_wake();
  {
    WakeSender copy = tx;
    copy.wake();
    // Replacing tx leaves copy as the only sender, and it goes when the scope ends.
    tx = WakeSender();
  }
  EXPECT_EQ(rx.recv_timeout(0), RecvStatus::Ready);  // the wake sent before is still taken
  EXPECT_EQ(rx.recv_timeout(60'000), RecvStatus::Disconnected);
}

TEST(WakeChannel, SendAfterReceiverIsGoneReportsFalse) {
  auto [tx, rx] = open_wake();
  { WakeReceiver gone = std::move(rx); }
  // wake returns false once the receiver is destroyed.
  EXPECT_FALSE(tx.wake());
}

TEST(WakeChannel, TheWaitPlanServesPromptWakesAtOnceAndCoalescedOnesWithinTheirWindow) {
  using namespace std::chrono_literals;
  using Kind = WakePlan::Kind;
  const auto t0 = std::chrono::steady_clock::time_point{} + 10s;
  constexpr auto w = kCoalesceWindow;
  struct Case {
    const char* name;
    bool prompt, deferred;
    std::chrono::steady_clock::duration now, limit, last_drain;  // after t0
    Kind kind;
    std::chrono::steady_clock::duration until;  // Sleep only
    bool covered;
  };
  // Worked: with the last drain at t0 and now at t0 + 300us, a coalesced wake sleeps until t0 + w
  // with covered set. A time-out earlier than that shortens the sleep, and one already past gives
  // TimedOut. The table needs w to exceed 500us.
  const Case cases[] = {
      {"a prompt wake", true, false, 0us, 0us, 0us, Kind::Ready, {}, false},
      {"a prompt wake beside a held one", true, true, 100us, 60s, 0us, Kind::Ready, {}, false},
      {"a coalesced wake after a quiet spell", false, true, 0us, 60s, -5ms, Kind::Ready, {}, false},
      {"a coalesced wake when the window has passed", false, true, w, 60s, 0us, Kind::Ready, {}, false},
      {"a coalesced wake within the window", false, true, 300us, 60s, 0us, Kind::Sleep, w, true},
      {"a coalesced wake whose window outlasts the time-out", false, true, 100us, 500us, 0us, Kind::Sleep, 500us, true},
      {"a coalesced wake past the time-out", false, true, 600us, 500us, 0us, Kind::TimedOut, {}, false},
      {"nothing, a long time-out", false, false, 0us, 60s, 0us, Kind::Sleep, 60s, false},
      {"nothing, a time-out within the window", false, false, 0us, 500us, 0us, Kind::Sleep, 500us, true},
      {"nothing, the time-out has passed", false, false, 2s, 1s, 0us, Kind::TimedOut, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WakePlan plan = plan_wake_wait(c.prompt, c.deferred, t0 + c.now, t0 + c.limit, t0 + c.last_drain);
    EXPECT_EQ(plan.kind, c.kind);
    if (c.kind != Kind::Sleep) continue;
    EXPECT_EQ(plan.until, t0 + c.until);
    EXPECT_EQ(plan.covered, c.covered);
  }
}

TEST(WakeChannel, CoalescedWakesAreOneAndServedWithoutTheTimeOutWhileAPromptOneIsNeverHeld) {
  auto [tx, rx] = open_wake();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(tx.wake_coalesced());
  EXPECT_EQ(rx.recv_timeout(60'000), RecvStatus::Ready);
  EXPECT_FALSE(rx.drain());  // the ten were one
  // Right after a drain the window has begun: the wake may be held for it, never for the wait.
  EXPECT_TRUE(tx.wake_coalesced());
  EXPECT_EQ(rx.recv_timeout(60'000), RecvStatus::Ready);
  EXPECT_TRUE(tx.wake_coalesced());
  // A prompt wake beside a held coalesced one is delivered by a zero wait.
  EXPECT_TRUE(tx.wake());
  EXPECT_EQ(rx.recv_timeout(0), RecvStatus::Ready);
  EXPECT_FALSE(rx.drain());
}

TEST(WakeChannel, ACoalescedWakeFromAnotherThreadEndsALongWait) {
  auto [tx, rx] = open_wake();
  rx.drain();  // a window has begun: the wake may be held, not lost
  std::thread t([tx = tx] { tx.wake_coalesced(); });
  EXPECT_EQ(rx.recv_timeout(60'000), RecvStatus::Ready);
  t.join();
}

TEST(WakeChannel, HeldWakesGoOutOncePerReceiverWhenTheOutermostHoldEnds) {
  auto [tx, rx] = open_wake();
  auto [other_tx, other_rx] = open_wake();
  {
    HoldWakes outer;
    {
      HoldWakes inner;
      EXPECT_TRUE(tx.wake());
      // A copy made inside the hold is held too, and so is the other channel's wake.
      EXPECT_TRUE(WakeSender(tx).wake());
      EXPECT_TRUE(other_tx.wake());
    }
    EXPECT_EQ(rx.recv_timeout(0), RecvStatus::TimedOut);
    EXPECT_EQ(other_rx.recv_timeout(0), RecvStatus::TimedOut);
  }
  EXPECT_EQ(rx.recv_timeout(0), RecvStatus::Ready);
  EXPECT_EQ(other_rx.recv_timeout(0), RecvStatus::Ready);
  // A hold gathers only its own thread's wakes.
  std::thread([&] {
    HoldWakes elsewhere;
    EXPECT_TRUE(tx.wake());
  }).join();
  EXPECT_EQ(rx.recv_timeout(0), RecvStatus::Ready);
  {
    HoldWakes mine;
    // A wake from another thread is not gathered by this thread's hold.
    std::thread([&] { EXPECT_TRUE(tx.wake()); }).join();
    EXPECT_EQ(rx.recv_timeout(0), RecvStatus::Ready);
  }
}

TEST(Channel, KeepsOrderAndReportsTheEnd) {
  auto [tx, rx] = open<int>();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.send(i));
  std::thread t([tx = std::move(tx)]() mutable {
    tx.send(5);
    Sender<int> drop = std::move(tx);
  });
  std::optional<int> v;
  for (int i = 0; i <= 5; ++i) {
    // Values arrive in send order, with the thread's 5 last.
    ASSERT_EQ(rx.recv_timeout(60'000, v), RecvStatus::Ready);
    EXPECT_EQ(*v, i);
  }
  t.join();
  // With the thread's sender dropped and the queue empty, the wait reports Disconnected.
  EXPECT_EQ(rx.recv_timeout(60'000, v), RecvStatus::Disconnected);
  EXPECT_FALSE(rx.try_recv());
}

TEST(Channel, SendToAGoneReceiverIsDropped) {
  auto [tx, rx] = open<std::string>();
  { Receiver<std::string> gone = std::move(rx); }
  // send returns false and the value is discarded.
  EXPECT_FALSE(tx.send("lost"));
}

}  // namespace
}  // namespace norvale::channel
