#include "dial.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/sim_sleep.h"
#include "transport.h"

namespace norvale::dial {
namespace {

using testing::SimSleep;

struct FakeConn : Connection {
  explicit FakeConn(int n) : number(n) {}
  bool alive() const override { return is_alive; }
  void close(std::string_view reason) override { closes.emplace_back(reason); }
  asio::awaitable<Expected<Bytes>> exchange(Bytes query) override { co_return query; }
  int number;
  bool is_alive = true;
  std::vector<std::string> closes;
};

ConnPtr conn_of(const Outcome& out) { return out ? *out : nullptr; }

// A connect procedure that takes `handshake_ms` of virtual time and then hands out a new
// connection, or fails with `error` when set.
struct FakeConnector {
  SimSleep sim;
  uint64_t handshake_ms = 50;
  std::optional<std::string> error;
  int calls = 0;
  int abandoned = 0;
  std::function<void()> on_call;

  Connector connector() {
    return [this]() -> asio::awaitable<Outcome> {
      const int n = ++calls;
      if (on_call) on_call();
      struct Abandon {
        FakeConnector* self;
        bool finished = false;
        ~Abandon() {
          if (!finished) ++self->abandoned;
        }
      } abandon{this};
      co_await sim.sleep(handshake_ms);
      abandon.finished = true;
      if (error) co_return fail(*error);
      co_return ConnPtr(std::make_shared<FakeConn>(n));
    };
  }
};

class DialTest : public ::testing::Test {
 protected:
  void SetUp() override { ctx = std::make_shared<DialContext>(io.get_executor(), fake.sim.sleeper()); }

  // Runs every handler that is ready; virtual time does not move.
  void settle() {
    io.restart();
    io.poll();
  }

  struct Result {
    bool done = false;
    std::optional<Outcome> out;
    ConnPtr conn() const { return out ? conn_of(*out) : nullptr; }
    std::string error() const { return out && !*out ? out->error() : std::string(); }
  };

  // `on`: where the acquiring task runs (the fixture's context unless the test holds it back).
  std::shared_ptr<Result> acquire(bool doh = false, std::shared_ptr<runtime::AbortHandle>* handle = nullptr,
                                  asio::io_context* on = nullptr) {
    auto result = std::make_shared<Result>();
    auto connect = fake.connector();
    auto task = [this, result, connect, doh](std::shared_ptr<runtime::AbortHandle>) -> asio::awaitable<void> {
      if (doh) {
        result->out = co_await acquire_doh(ctx, connect);
      } else {
        result->out = co_await acquire_doq(ctx, connect);
      }
      result->done = true;
    };
    auto h = runtime::spawn_task((on != nullptr ? *on : io).get_executor(), std::move(task));
    if (handle != nullptr) *handle = h;
    return result;
  }

  // Caches a connection through one complete dial.
  std::shared_ptr<FakeConn> dial_one() {
    auto r = acquire();
    settle();
    fake.sim.advance(fake.handshake_ms);
    settle();
    EXPECT_TRUE(r->done && r->conn()) << r->error();
    return std::static_pointer_cast<FakeConn>(r->conn());
  }

  asio::io_context io;
  FakeConnector fake;
  std::shared_ptr<DialContext> ctx;
};

TEST_F(DialTest, TenQueriesAtOnceShareOneDial) {
  std::vector<std::shared_ptr<Result>> results;
  for (int i = 0; i < 10; ++i) results.push_back(acquire());
  settle();
  EXPECT_EQ(fake.calls, 1);
  EXPECT_TRUE(ctx->dial_in_flight());
  for (const auto& r : results) EXPECT_FALSE(r->done);
  fake.sim.advance(50);
  settle();
  EXPECT_FALSE(ctx->dial_in_flight());
  for (const auto& r : results) {
    ASSERT_TRUE(r->done);
    EXPECT_EQ(r->conn(), results[0]->conn());
  }
  EXPECT_EQ(ctx->peek_cached(), results[0]->conn());
  // The next query reuses it without a dial.
  auto again = acquire();
  settle();
  EXPECT_TRUE(again->done);
  EXPECT_EQ(again->conn(), results[0]->conn());
  EXPECT_EQ(fake.calls, 1);
}

TEST_F(DialTest, AFailedDialFailsEveryWaiterWithItsTextAndIsNotRepeated) {
  fake.error = "127.0.0.1:443: refused";
  auto a = acquire();
  auto b = acquire(true);
  settle();
  fake.sim.advance(50);
  settle();
  ASSERT_TRUE(a->done && b->done);
  EXPECT_EQ(a->error(), "127.0.0.1:443: refused");
  EXPECT_EQ(b->error(), "127.0.0.1:443: refused");
  EXPECT_EQ(fake.calls, 1);
  EXPECT_EQ(ctx->peek_cached(), nullptr);
  // The next query dials again.
  fake.error.reset();
  dial_one();
  EXPECT_EQ(fake.calls, 2);
}

TEST_F(DialTest, ASlowDialFailsAtTheDeadline) {
  fake.handshake_ms = 4'000;
  auto r = acquire();
  settle();
  fake.sim.advance(3'499);
  settle();
  EXPECT_FALSE(r->done);
  EXPECT_EQ(fake.abandoned, 0);
  fake.sim.advance(1);
  settle();
  ASSERT_TRUE(r->done);
  EXPECT_EQ(r->conn(), nullptr);
  EXPECT_EQ(r->error(), "handshake timed out");
  EXPECT_EQ(classify_transport_error(r->error(), false), TransportErrorClass::Timeout);
  EXPECT_EQ(fake.abandoned, 1);  // the connect procedure was given up where it was
  EXPECT_EQ(ctx->peek_cached(), nullptr);
  EXPECT_FALSE(ctx->dial_in_flight());
}

TEST_F(DialTest, ReopenRetiresTheCachedConnectionBeforeItIsClosed) {
  auto first = dial_one();
  EXPECT_EQ(fake.calls, 1);

  // reopen: the epoch rises at once; its close task has not run yet.
  ctx->epoch.fetch_add(1);
  bool first_open_at_dial = false;
  fake.on_call = [&] { first_open_at_dial = first->closes.empty(); };
  auto r = acquire();
  settle();
  EXPECT_EQ(fake.calls, 2);
  EXPECT_TRUE(first_open_at_dial);

  // The close task finds the old connection still cached and closes it.
  EXPECT_TRUE(retire_cached(*ctx, kReopenReason));
  EXPECT_EQ(first->closes, std::vector<std::string>{"reopen"});
  fake.sim.advance(50);
  settle();
  ASSERT_TRUE(r->done);
  ASSERT_NE(r->conn(), nullptr);
  EXPECT_NE(r->conn(), first);
  EXPECT_EQ(ctx->conn_epoch.load(), 1u);

  // With nothing cached a close task finds nothing to report.
  take_cached(*ctx);
  EXPECT_FALSE(retire_cached(*ctx, kReopenReason));
}

TEST_F(DialTest, AReopenDuringADialInvalidatesItForItsWaitersOnly) {
  auto r = acquire();
  settle();
  ctx->epoch.fetch_add(1);
  fake.sim.advance(50);
  settle();
  ASSERT_TRUE(r->done);
  EXPECT_EQ(r->error(), "connection invalidated by a concurrent reopen");
  // The dial's connection is stamped with the new epoch, so later queries use it.
  auto later = acquire();
  settle();
  ASSERT_TRUE(later->done);
  EXPECT_NE(later->conn(), nullptr);
  EXPECT_EQ(fake.calls, 1);
}

TEST_F(DialTest, ADeadConnectionIsNeverReused) {
  auto first = dial_one();
  first->is_alive = false;
  auto second = dial_one();
  EXPECT_EQ(fake.calls, 2);
  EXPECT_NE(second, first);
  EXPECT_EQ(ctx->peek_cached(), second);
}

TEST_F(DialTest, DohRedialsOnceWhenTheCachedSenderIsNotReady) {
  auto first = dial_one();
  first->is_alive = false;
  auto r = acquire(true);
  settle();
  EXPECT_EQ(ctx->peek_cached(), nullptr);  // emptied at once
  fake.sim.advance(50);
  settle();
  ASSERT_TRUE(r->done);
  EXPECT_NE(r->conn(), nullptr);
  EXPECT_EQ(fake.calls, 2);
}

TEST_F(DialTest, DohGivesUpAfterTwoSendersThatAreNotReady) {
  dial_one()->is_alive = false;
  // Every sender this dial makes is dead on arrival.
  auto connect = [this]() -> asio::awaitable<Outcome> {
    ++fake.calls;
    auto c = std::make_shared<FakeConn>(fake.calls);
    c->is_alive = false;
    co_return ConnPtr(c);
  };
  auto result = std::make_shared<Result>();
  runtime::spawn_task(io.get_executor(), [this, result, connect](auto) -> asio::awaitable<void> {
    result->out = co_await acquire_doh(ctx, connect);
    result->done = true;
  });
  settle();
  ASSERT_TRUE(result->done);
  EXPECT_EQ(result->error(), "cached DoH sender not ready");
  EXPECT_EQ(fake.calls, 2);  // the first dial, then one more
  EXPECT_EQ(ctx->peek_cached(), nullptr);
}

TEST_F(DialTest, AWaiterScheduledLateGetsAConnectionWhenItsDialsOneHasEnded) {
  for (const bool doh : {true, false}) {
    SCOPED_TRACE(doh ? "DoH" : "DoQ");
    ctx = std::make_shared<DialContext>(io.get_executor(), fake.sim.sleeper());
    fake.calls = 0;
    // The waiter's task runs on a context of its own that the test holds back, as a thread the
    // scheduler runs late would be.
    asio::io_context late;
    auto poll_late = [&] {
      late.restart();
      late.poll();
    };
    auto first = acquire(doh);
    auto waiter = acquire(doh, nullptr, &late);
    settle();
    poll_late();
    EXPECT_EQ(fake.calls, 1);
    fake.sim.advance(50);
    settle();
    ASSERT_TRUE(first->done && first->conn()) << first->error();
    EXPECT_FALSE(waiter->done);

    // Before the waiter runs, the server ends the fresh connection (a GOAWAY): a query cut
    // off there acquires again, finds it ended and dials anew; DoH also drops it from the cache.
    std::static_pointer_cast<FakeConn>(first->conn())->is_alive = false;
    auto retried = acquire(doh);
    settle();
    EXPECT_EQ(ctx->peek_cached(), doh ? nullptr : first->conn());
    EXPECT_EQ(fake.calls, 2);

    // The waiter wakes to the dial's ended connection and joins the running dial, rather than
    // failing or taking the ended one.
    poll_late();
    EXPECT_FALSE(waiter->done) << waiter->error();
    fake.sim.advance(50);
    settle();
    poll_late();
    ASSERT_TRUE(waiter->done && retried->done);
    ASSERT_NE(waiter->conn(), nullptr) << waiter->error();
    EXPECT_EQ(waiter->conn(), retried->conn());
    EXPECT_TRUE(waiter->conn()->alive());
    EXPECT_EQ(ctx->peek_cached(), waiter->conn());
    EXPECT_EQ(fake.calls, 2);
  }
}

TEST_F(DialTest, CancellingTheQueryThatStartedADialLeavesTheDialRunning) {
  std::shared_ptr<runtime::AbortHandle> handle;
  auto r = acquire(false, &handle);
  settle();
  handle->abort();
  settle();
  EXPECT_FALSE(r->done);
  fake.sim.advance(50);
  settle();
  EXPECT_FALSE(r->done);
  ASSERT_NE(ctx->peek_cached(), nullptr);
  auto next = acquire();
  settle();
  ASSERT_TRUE(next->done);
  EXPECT_EQ(next->conn(), ctx->peek_cached());
  EXPECT_EQ(fake.calls, 1);
}

TEST_F(DialTest, ADialDroppedBeforeItPublishesEndsItsWaiters) {
  auto other = std::make_unique<asio::io_context>();
  ctx->handle = other->get_executor();
  auto r = acquire();
  settle();
  EXPECT_TRUE(ctx->dial_in_flight());
  other.reset();  // the dial task is destroyed without having run
  settle();
  ASSERT_TRUE(r->done);
  EXPECT_EQ(r->error(), "dial task ended without result");
  EXPECT_FALSE(ctx->dial_in_flight());
}

// The server rotation, through acquire with a rotating connector.
class RotationTest : public DialTest {
 protected:
  Connector rotating() {
    return [this]() -> asio::awaitable<Outcome> {
      co_return co_await rotate(servers, dials, kNoDoqEndpoints,
                                [this](const netaddr::SocketAddr& s) -> asio::awaitable<Outcome> {
                                  tried.back().push_back(s.port);
                                  if (accept.count(s.port) != 0) co_return ConnPtr(std::make_shared<FakeConn>(s.port));
                                  co_return fail("refused");
                                },
                                [this] { ++connected; });
    };
  }

  Outcome dial() {
    take_cached(*ctx);
    tried.emplace_back();
    auto result = std::make_shared<Result>();
    auto connect = rotating();
    runtime::spawn_task(io.get_executor(), [this, result, connect](auto) -> asio::awaitable<void> {
      result->out = co_await acquire_doq(ctx, connect);
      result->done = true;
    });
    settle();
    EXPECT_TRUE(result->done);
    return result->out.value_or(fail("no outcome"));
  }

  std::shared_ptr<std::vector<netaddr::SocketAddr>> servers = std::make_shared<std::vector<netaddr::SocketAddr>>();
  std::atomic<uint64_t> dials{0};
  std::set<uint16_t> accept;
  std::vector<std::vector<uint16_t>> tried;
  int connected = 0;
};

TEST_F(RotationTest, SuccessiveDialsStartAtSuccessiveServers) {
  for (const char* text : {"127.0.0.1:1000", "127.0.0.1:1001", "127.0.0.1:1002"}) {
    servers->push_back(*netaddr::parse_socket_addr(text));
  }
  accept = {1002};
  for (int i = 0; i < 4; ++i) EXPECT_NE(conn_of(dial()), nullptr);
  const std::vector<std::vector<uint16_t>> expected = {
      {1000, 1001, 1002}, {1001, 1002}, {1002}, {1000, 1001, 1002}};
  EXPECT_EQ(tried, expected);
  EXPECT_EQ(dials.load(), 4u);
  EXPECT_EQ(connected, 4);

  accept.clear();
  auto failed = dial();  // the fifth dial starts at index 1
  EXPECT_EQ(failed.error(), "127.0.0.1:1001: refused; 127.0.0.1:1002: refused; 127.0.0.1:1000: refused");
  EXPECT_EQ(connected, 4);
}

TEST_F(RotationTest, NoServersFailsWithoutCounting) {
  auto out = dial();
  EXPECT_EQ(out.error(), "no DoQ endpoints configured");
  EXPECT_EQ(dials.load(), 0u);
}

TEST_F(RotationTest, IPv6EntriesUseBrackets) {
  servers->push_back(*netaddr::parse_socket_addr("[::1]:853"));
  auto out = dial();
  EXPECT_EQ(out.error(), "[::1]:853: refused");
}

}  // namespace
}  // namespace norvale::dial
