#include "channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace norvale::channel {
namespace {

TEST(WakeChannel, ManyWakesAreOneAndDrainEmptiesIt) {
  auto [tx, rx] = open_wake();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(tx.wake());
  EXPECT_EQ(rx.recv_timeout(0), RecvStatus::Ready);
  EXPECT_FALSE(rx.drain());
  EXPECT_EQ(rx.recv_timeout(1), RecvStatus::TimedOut);
}

TEST(WakeChannel, WakeFromAnotherThreadEndsTheWait) {
  auto [tx, rx] = open_wake();
  std::thread t([tx = tx] { tx.wake(); });
  EXPECT_EQ(rx.recv_timeout(60'000), RecvStatus::Ready);
  t.join();
}

TEST(WakeChannel, DisconnectedOnceEverySenderIsGoneAndNothingWaits) {
  auto [tx, rx] = open_wake();
  {
    WakeSender copy = tx;
    copy.wake();
    tx = WakeSender();
  }
  EXPECT_EQ(rx.recv_timeout(0), RecvStatus::Ready);  // the wake sent before is still taken
  EXPECT_EQ(rx.recv_timeout(60'000), RecvStatus::Disconnected);
}

TEST(WakeChannel, SendAfterReceiverIsGoneReportsFalse) {
  auto [tx, rx] = open_wake();
  { WakeReceiver gone = std::move(rx); }
  EXPECT_FALSE(tx.wake());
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
    ASSERT_EQ(rx.recv_timeout(60'000, v), RecvStatus::Ready);
    EXPECT_EQ(*v, i);
  }
  t.join();
  EXPECT_EQ(rx.recv_timeout(60'000, v), RecvStatus::Disconnected);
  EXPECT_FALSE(rx.try_recv());
}

TEST(Channel, SendToAGoneReceiverIsDropped) {
  auto [tx, rx] = open<std::string>();
  { Receiver<std::string> gone = std::move(rx); }
  EXPECT_FALSE(tx.send("lost"));
}

}  // namespace
}  // namespace norvale::channel
