#include "runtime.h"

#include <pthread.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "fatal.h"
#include "runtime_asio.h"

namespace norvale::runtime {
namespace {

// How long a normal exit waits for the workers to finish the handlers they are in.
constexpr auto kExitWait = std::chrono::seconds(5);

struct Runtime {
  asio::io_context io{static_cast<int>(kWorkerThreads)};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  pid_t pid = ::getpid();
  std::mutex mu;
  std::condition_variable left;
  unsigned running = 0;  // workers inside io.run(), guarded by mu
};

std::mutex g_mu;
Runtime* g_runtime = nullptr;  // never freed: the runtime outlives everything that uses it
thread_local bool t_worker = false;

void worker(Runtime* rt) {
  t_worker = true;
  for (;;) {
    try {
      rt->io.run();
      break;
    } catch (...) {
      // An internal fault ends the handler it happened in, not the worker.
    }
  }
  std::lock_guard lock(rt->mu);
  --rt->running;
  rt->left.notify_all();
}

// At a normal exit the program's static objects and its libraries' global state are torn down
// while the workers would still run tasks (a connection winding down, a timer). Stop them
// between two handlers first, and wait (bounded) for the handlers they are in. Nothing is
// destroyed: tasks not finished by then never run again.
void stop_at_exit() {
  Runtime* rt = nullptr;
  {
    std::lock_guard lock(g_mu);
    rt = g_runtime;
  }
  // A forked child has none of the workers.
  if (rt == nullptr || rt->pid != ::getpid()) return;
  rt->io.stop();
  const unsigned self = t_worker ? 1 : 0;  // exit() called from a handler
  std::unique_lock lock(rt->mu);
  rt->left.wait_for(lock, kExitWait, [&] { return rt->running <= self; });
}

Runtime& get() {
  std::lock_guard lock(g_mu);
  if (g_runtime == nullptr) {
    try {
      // Static objects built after the exit hook is registered are destroyed before it runs;
      // build the error categories that handlers use before registering it.
      (void)asio::error::get_system_category();
      (void)asio::error::get_netdb_category();
      (void)asio::error::get_addrinfo_category();
      (void)asio::error::get_misc_category();
      auto* rt = new Runtime();
      const std::string name(kThreadName);
      for (unsigned i = 0; i < kWorkerThreads; ++i) {
        {
          std::lock_guard started(rt->mu);
          ++rt->running;
        }
        std::thread t(worker, rt);
        // Named before ensure() returns, so the name is there as soon as the runtime is.
        pthread_setname_np(t.native_handle(), name.c_str());
        t.detach();
      }
      g_runtime = rt;
      if (std::atexit(stop_at_exit) != 0) fatal("the I/O runtime could not be built");
    } catch (...) {
      fatal("the I/O runtime could not be built");
    }
  }
  return *g_runtime;
}

}  // namespace

void ensure() { get(); }

bool on_worker_thread() { return t_worker; }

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

// Keeps a waiter listed exactly while its channel exists, however its coroutine ends (a frame
// destroyed without being resumed included).
struct Notifier::Registration {
  Notifier& owner;
  Waiter& waiter;
  ~Registration() {
    std::lock_guard lock(owner.mu_);
    std::erase(owner.waiters_, &waiter);
  }
};

asio::awaitable<void> Notifier::wait_change(uint64_t seen) {
  Waiter waiter(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(mu_);
    if (version_ != seen) co_return;
    waiters_.push_back(&waiter);
  }
  Registration listed{*this, waiter};
  asio::error_code ignored;
  co_await waiter.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
}

void Notifier::notify() {
  std::lock_guard lock(mu_);
  ++version_;
  // Under the lock, so no waiter's channel goes away meanwhile; try_send only posts.
  for (Waiter* waiter : waiters_) waiter->try_send(asio::error_code{}, 0);
  waiters_.clear();
}

}  // namespace norvale::runtime
