#include "runtime.h"

#include <pthread.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <mutex>
#include <string>
#include <thread>

#include "fatal.h"
#include "runtime_asio.h"

namespace norvale::runtime {
namespace {

struct Runtime {
  asio::io_context io{static_cast<int>(kWorkerThreads)};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
};

std::mutex g_mu;
Runtime* g_runtime = nullptr;  // never freed: the runtime outlives everything that uses it

void worker(Runtime* rt) {
  for (;;) {
    try {
      rt->io.run();
      return;
    } catch (...) {
      // An internal fault ends the handler it happened in, not the worker.
    }
  }
}

Runtime& get() {
  std::lock_guard lock(g_mu);
  if (g_runtime == nullptr) {
    try {
      auto* rt = new Runtime();
      const std::string name(kThreadName);
      for (unsigned i = 0; i < kWorkerThreads; ++i) {
        std::thread t(worker, rt);
        // Named before ensure() returns, so the name is there as soon as the runtime is.
        pthread_setname_np(t.native_handle(), name.c_str());
        t.detach();
      }
      g_runtime = rt;
    } catch (...) {
      fatal("the I/O runtime could not be built");
    }
  }
  return *g_runtime;
}

}  // namespace

void ensure() { get(); }

asio::io_context& context() { return get().io; }

asio::any_io_executor handle() { return get().io.get_executor(); }

void AbortHandle::abort() {
  {
    std::lock_guard lock(mu_);
    if (aborted_) return;
    aborted_ = true;
  }
  // A cancellation signal may only be emitted where its task runs.
  asio::post(strand_, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
}

bool AbortHandle::aborted() const {
  std::lock_guard lock(mu_);
  return aborted_;
}

bool AbortHandle::report(const std::function<void()>& report) {
  std::lock_guard lock(mu_);
  if (aborted_) return false;
  report();
  return true;
}

std::shared_ptr<AbortHandle> spawn_task(const asio::any_io_executor& base, TaskBody body) {
  asio::any_io_executor strand = asio::make_strand(base);
  auto handle = std::make_shared<AbortHandle>(strand);
  asio::co_spawn(
      strand, [handle, body = std::move(body)]() -> asio::awaitable<void> { co_await body(handle); },
      asio::bind_cancellation_slot(handle->signal().slot(), asio::detached));
  return handle;
}

void spawn_detached(const asio::any_io_executor& base, std::function<asio::awaitable<void>()> body) {
  asio::co_spawn(
      asio::make_strand(base), [body = std::move(body)]() -> asio::awaitable<void> { co_await body(); },
      asio::detached);
}

uint64_t Notifier::version() const {
  std::lock_guard lock(mu_);
  return version_;
}

asio::awaitable<void> Notifier::wait_change(uint64_t seen) {
  auto ex = co_await asio::this_coro::executor;
  // A timer that never expires on its own: the notifier cancels it on the waiter's strand.
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(mu_);
    if (version_ != seen) co_return;
    wakers_.push_back([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  }
  asio::error_code ignored;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

void Notifier::notify() {
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(mu_);
    ++version_;
    wakers.swap(wakers_);
  }
  for (auto& wake : wakers) wake();
}

}  // namespace norvale::runtime
