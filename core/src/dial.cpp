#include "dial.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <variant>

namespace norvale::dial {
namespace {

asio::awaitable<void> steady_sleep(uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

// A connect procedure that throws has failed; it must not look like a time-out.
asio::awaitable<Outcome> run_connector(const Connector& connect) {
  try {
    co_return co_await connect();
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

// The publishing end of one dial. It is a parameter of the dial task, so the task's frame owns
// it even before the task starts: a task dropped without publishing (its frame destroyed)
// still empties `inflight` and tells its waiters that it ended.
class Publisher {
 public:
  Publisher(std::shared_ptr<DialContext> ctx, std::shared_ptr<DialWatch> watch)
      : ctx_(std::move(ctx)), watch_(std::move(watch)) {}
  Publisher(Publisher&& other) noexcept : ctx_(std::move(other.ctx_)), watch_(std::move(other.watch_)) {}
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;
  Publisher& operator=(Publisher&&) = delete;
  ~Publisher() {
    if (!watch_) return;
    {
      std::lock_guard lock(ctx_->inflight_mu);
      leave_inflight();
      watch_->close();
    }
    watch_->wake();
  }
  DialContext& ctx() { return *ctx_; }
  // Caches the connection of a Ready signal, empties `inflight` and settles the watch in one
  // step under `inflight_mu`: an acquire either joined before and hears this outcome, or comes
  // after and finds the connection cached or no dial running; it never joins a dial that has
  // already ended. The waiters are woken once the locks are released.
  void publish(DialSignal signal) {
    {
      std::lock_guard lock(ctx_->inflight_mu);
      if (signal.state == DialSignal::State::Ready) {
        std::lock_guard cached_lock(ctx_->cached_mu);
        ctx_->cached = signal.conn;  // whatever was cached before is dropped
        ctx_->conn_epoch.store(ctx_->epoch.load());
      }
      leave_inflight();
      watch_->settle(std::move(signal));
    }
    auto watch = std::move(watch_);
    watch->wake();
  }

 private:
  void leave_inflight() {
    if (ctx_->inflight == watch_) ctx_->inflight.reset();
  }

  std::shared_ptr<DialContext> ctx_;
  std::shared_ptr<DialWatch> watch_;
};

// The dial task: the connect procedure under the deadline, then its outcome published.
asio::awaitable<void> dial_task(Publisher publisher, Connector connect) {
  DialContext& ctx = publisher.ctx();
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (run_connector(connect) || ctx.sleep(ctx.deadline_ms));
  if (raced.index() == 1) {
    publisher.publish({DialSignal::State::Failed, std::string(kHandshakeTimedOut), nullptr});
    co_return;
  }
  Outcome out = std::get<0>(std::move(raced));
  if (!out) {
    publisher.publish({DialSignal::State::Failed, std::move(out).error(), nullptr});
  } else {
    publisher.publish({DialSignal::State::Ready, {}, std::move(out).value()});
  }
}

// One acquire attempt: the cached connection when it is of the current epoch (and, with
// `check_alive`, alive), otherwise the outcome of the running dial or of a new one.
asio::awaitable<Outcome> attempt(const std::shared_ptr<DialContext>& ctx, const Connector& connect,
                                 bool check_alive) {
  const uint64_t snapshot = ctx->epoch.load();
  auto usable = [&] { return ctx->reusable(snapshot, check_alive); };
  if (ConnPtr conn = usable()) co_return conn;
  std::shared_ptr<DialWatch> watch;
  ConnPtr late;
  {
    std::lock_guard lock(ctx->inflight_mu);
    if (ctx->inflight) {
      watch = ctx->inflight;
    } else if ((late = usable())) {
      // A dial stored its connection and ended between the check above and this lock: use it
      // rather than dial again.
    } else {
      watch = std::make_shared<DialWatch>();
      ctx->inflight = watch;
      // co_spawn only posts the start, so nothing runs under this lock.
      asio::co_spawn(asio::make_strand(ctx->handle), dial_task(Publisher(ctx, watch), connect), asio::detached);
    }
  }
  if (late) co_return late;
  DialSignal signal = co_await watch->outcome();
  watch.reset();
  if (signal.state == DialSignal::State::Failed) co_return fail(std::move(signal.error));
  if (ctx->epoch.load() != snapshot) co_return fail(std::string(kInvalidatedByReopen));
  // The dial's own connection, even when it is no longer cached: by the time a late waiter
  // runs, another acquire may have found it ended and dropped it, or a later dial replaced it.
  // The acquire procedures look again when it has ended.
  co_return std::move(signal.conn);
}

}  // namespace

DialSignal DialWatch::current() const {
  std::lock_guard lock(mu_);
  return value_;
}

bool DialWatch::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void DialWatch::settle(DialSignal signal) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  value_ = std::move(signal);
  closed_ = true;
}

void DialWatch::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void DialWatch::wake() { changed_.notify(); }

asio::awaitable<DialSignal> DialWatch::outcome() {
  for (;;) {
    const uint64_t seen = changed_.version();
    {
      std::lock_guard lock(mu_);
      if (value_.state != DialSignal::State::Pending) co_return value_;
      if (closed_) co_return DialSignal{DialSignal::State::Failed, std::string(kDialEndedWithoutResult), nullptr};
    }
    co_await changed_.wait_change(seen);
  }
}

DialContext::DialContext(asio::any_io_executor h, Sleep s, uint64_t deadline)
    : handle(std::move(h)), sleep(s ? std::move(s) : Sleep(steady_sleep)), deadline_ms(deadline) {}

bool DialContext::dial_in_flight() {
  std::lock_guard lock(inflight_mu);
  return inflight != nullptr;
}

ConnPtr DialContext::peek_cached() {
  std::lock_guard lock(cached_mu);
  return cached;
}

ConnPtr DialContext::reusable(uint64_t snapshot, bool check_alive) {
  std::lock_guard lock(cached_mu);
  if (cached && (!check_alive || cached->alive()) && conn_epoch.load() == snapshot) return cached;
  return nullptr;
}

bool nothing_sent(std::string_view acquire_error) { return acquire_error == kDohSenderNotReady; }

asio::awaitable<Outcome> acquire_doq(std::shared_ptr<DialContext> ctx, Connector connect) {
  Outcome out = co_await attempt(ctx, connect, true);
  if (!out || (*out)->alive()) co_return out;
  // Only a dial's connection can have ended here (a cached one was tested): the server closed
  // it before this waiter ran. Look once more; the cached one is left for the next dial to
  // replace. A second ended connection goes to the exchange, which reports the close.
  co_return co_await attempt(ctx, connect, true);
}

asio::awaitable<Outcome> acquire_doh(std::shared_ptr<DialContext> ctx, Connector connect) {
  for (int i = 0; i < 2; ++i) {
    Outcome out = co_await attempt(ctx, connect, false);
    if (!out) co_return out;  // a failed dial is not retried here
    if ((*out)->alive()) co_return out;
    // The connection behind the sender has ended: forget it and dial again. Only that one: a
    // connection another acquire has dialed meanwhile stays cached for it.
    {
      std::lock_guard lock(ctx->cached_mu);
      if (ctx->cached == *out) ctx->cached.reset();
    }
  }
  co_return fail(std::string(kDohSenderNotReady));
}

ConnPtr take_cached(DialContext& ctx) {
  std::lock_guard lock(ctx.cached_mu);
  return std::move(ctx.cached);
}

bool retire_cached(DialContext& ctx, std::string_view reason) {
  ConnPtr conn = take_cached(ctx);
  if (!conn) return false;
  conn->close(reason);
  return true;
}

asio::awaitable<Outcome> rotate(std::shared_ptr<const std::vector<netaddr::SocketAddr>> servers,
                                std::atomic<uint64_t>& dials, std::string_view empty_text, ConnectOne connect_one,
                                std::function<void()> on_connected) {
  const size_t n = servers ? servers->size() : 0;
  if (n == 0) co_return fail(std::string(empty_text));
  const size_t start = static_cast<size_t>(dials.fetch_add(1) % n);
  std::string errors;
  for (size_t i = 0; i < n; ++i) {
    const netaddr::SocketAddr& server = (*servers)[(start + i) % n];
    Outcome out = co_await connect_one(server);
    if (out) {
      if (on_connected) on_connected();
      co_return out;
    }
    if (!errors.empty()) errors += "; ";
    errors += netaddr::to_string(server) + ": " + out.error();
  }
  co_return fail(std::move(errors));
}

}  // namespace norvale::dial
