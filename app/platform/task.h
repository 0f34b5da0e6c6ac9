// The application's one asynchronous style: C++20 coroutines that run on the main loop.
//
//   Task<T>       A lazy coroutine returning T. It starts when another task co_awaits it or when
//                 it is handed to spawn(). A Task created and dropped without either stops the
//                 process (a forgotten "Task { }"), and so does an exception escaping a task.
//                 Every task runs and resumes on the main loop: an awaitable that resumes it on
//                 any other thread stops the process at once.
//   spawn(task)   Starts a root task on the next turn of the main loop (callable from any thread)
//                 and returns a TaskHandle to cancel it or see it finish. spawn(callable) takes a
//                 lambda returning Task<void> and keeps it, with its captures, alive for as long
//                 as the task runs. A capturing coroutine lambda called directly lives only to the
//                 end of its statement: co_await it there, or hand the lambda itself to spawn().
//   sleep(d)      Suspends for d of the main loop's monotonic clock. Returns true when the whole
//                 time passed, false when it ended early because the task was cancelled; a
//                 cancelled task's sleep returns at once.
//   pause(d)      Like sleep(d), but a cancelled task waits out the whole time too.
//   cancelled()   `co_await cancelled()` tells whether the task was cancelled. Cancellation is
//                 cooperative: a task and everything it awaits share one cancellation, and only
//                 sleep() and with_timeout() react to it by themselves.
//   OneShot<T>    A result answered exactly once, from any thread: the first answer() wins and
//                 later ones are ignored (they return false). One task awaits it and resumes on
//                 the main loop with the value.
//   with_timeout(limit, task)
//                 Runs `task` and gives its result (optional<T>; for Task<void>, whether it
//                 completed), or nothing once `limit` has passed or the caller is cancelled — at
//                 the limit even when the task never completes. The task then goes on by itself
//                 (cancelled, its late result dropped).
//   run_on(executor, fn)
//                 Runs fn on a serial queue and resumes on the main loop with its result.
// Tasks still suspended when the main loop is destroyed are destroyed with it, innermost frames
// included; their awaiters let go of timers and one-shots as they go.
#pragma once

#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/fatal.h"
#include "platform/observers.h"
#include "platform/runtime.h"

namespace norvale::app::platform {

template <class T = void>
class Task;

namespace detail {
struct TaskAccess;
}

// The cancellation a root task shares with everything it awaits.
class TaskContext {
 public:
  // From any thread; the first call runs the on_cancel callbacks on the calling thread.
  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  // Calls `callback` once when the context is cancelled (at once, on this thread, when it already
  // is), unless the subscription has ended first.
  Subscription on_cancel(std::function<void()> callback);
  // A context cancelled with this one (but not the other way round).
  std::shared_ptr<TaskContext> make_child();

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mu_;
  ObserverList<> callbacks_;
  Subscription parent_link_;
};

class TaskHandle {
 public:
  TaskHandle() = default;
  // From any thread.
  void cancel() const {
    if (context_) context_->cancel();
  }
  bool cancelled() const { return context_ && context_->cancelled(); }
  // The root task has returned.
  bool done() const { return done_ && done_->load(); }

 private:
  friend struct detail::TaskAccess;
  TaskHandle(std::shared_ptr<TaskContext> context, std::shared_ptr<std::atomic<bool>> done)
      : context_(std::move(context)), done_(std::move(done)) {}
  std::shared_ptr<TaskContext> context_;
  std::shared_ptr<std::atomic<bool>> done_;
};

namespace detail {

// Stops the process unless the caller runs on the main loop; used after every resumption.
void check_resumed_on_main();
// The main loop is destroying its tasks: an unstarted Task may be dropped now.
bool tasks_ending();

// Wraps every awaitable a task awaits, so that a resumption off the main loop is caught.
template <class Aw>
struct OnMainAwaiter {
  Aw aw;
  bool await_ready() { return aw.await_ready(); }
  template <class P>
  auto await_suspend(std::coroutine_handle<P> h) {
    return aw.await_suspend(h);
  }
  decltype(auto) await_resume() {
    check_resumed_on_main();
    return aw.await_resume();
  }
};

struct PromiseBase {
  std::coroutine_handle<> continuation;      // the awaiting task; none for a root
  std::shared_ptr<TaskContext> context;       // shared with the root and its other awaits
  std::shared_ptr<std::atomic<bool>> done;    // roots only: set when the task returns
  bool started = false;

  std::suspend_always initial_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept;

  template <class A>
  auto await_transform(A&& a) {
    if constexpr (requires { a.bind_context(context); }) a.bind_context(context);
    if constexpr (requires { std::forward<A>(a).operator co_await(); }) {
      using Aw = decltype(std::forward<A>(a).operator co_await());
      return OnMainAwaiter<Aw>{std::forward<A>(a).operator co_await()};
    } else {
      return OnMainAwaiter<A&&>{std::forward<A>(a)};
    }
  }
};

// Ends a root task: marks it done, takes it off the main loop's list and destroys its frame.
void finish_root(std::coroutine_handle<> frame, std::shared_ptr<std::atomic<bool>> done);

template <class P>
struct FinalAwaiter {
  bool await_ready() noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
    PromiseBase& promise = h.promise();
    if (promise.continuation) return promise.continuation;
    finish_root(h, promise.done);  // destroys the frame: nothing here may touch it afterwards
    return std::noop_coroutine();
  }
  void await_resume() noexcept {}
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object();
  FinalAwaiter<Promise> final_suspend() noexcept { return {}; }
  void return_value(T v) { value.emplace(std::move(v)); }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object();
  FinalAwaiter<Promise> final_suspend() noexcept { return {}; }
  void return_void() {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
  static_assert(!std::is_reference_v<T>, "a Task returns a value");

 public:
  using promise_type = detail::Promise<T>;

  Task(Task&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      drop();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { drop(); }

  // Awaiting (through the awaiting task's await_transform).
  void bind_context(const std::shared_ptr<TaskContext>& context) { h_.promise().context = context; }
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) {
    promise_type& p = h_.promise();
    if (p.started) fatal("a Task was awaited twice");
    p.started = true;
    p.continuation = awaiting;
    return h_;
  }
  T await_resume() {
    if constexpr (!std::is_void_v<T>) return std::move(*h_.promise().value);
  }

 private:
  friend struct detail::Promise<T>;
  friend struct detail::TaskAccess;
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> release() { return std::exchange(h_, nullptr); }
  void drop() {
    if (!h_) return;
    if (!h_.promise().started && !detail::tasks_ending()) {
      fatal("a Task was dropped without being awaited or spawned");
    }
    std::exchange(h_, nullptr).destroy();
  }

  std::coroutine_handle<promise_type> h_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

template <class F>
Task<void> call_owned(F fn) {
  co_await fn();
}
}  // namespace detail

TaskHandle spawn(Task<void> task);

template <class F>
  requires std::is_invocable_r_v<Task<void>, F&>
TaskHandle spawn(F fn) {
  return spawn(detail::call_owned(std::move(fn)));
}

// ---- sleep and cancellation ----

namespace detail {
struct Sleeper;
}

class SleepAwaiter {
 public:
  explicit SleepAwaiter(Nanos duration) : duration_(duration) {}
  SleepAwaiter(const SleepAwaiter&) = delete;
  SleepAwaiter& operator=(const SleepAwaiter&) = delete;
  ~SleepAwaiter();

  void bind_context(const std::shared_ptr<TaskContext>& context) { context_ = context; }
  bool await_ready() const { return context_ && context_->cancelled(); }
  void await_suspend(std::coroutine_handle<> h);
  bool await_resume() const;

 private:
  Nanos duration_;
  std::shared_ptr<TaskContext> context_;
  std::shared_ptr<detail::Sleeper> sleeper_;
};

inline SleepAwaiter sleep(Nanos duration) { return SleepAwaiter(duration); }
// Suspends for the whole of d of the main loop's clock, cancelled or not (where a loop paces
// itself and sleep() would turn it into a busy one once its task is cancelled).
Task<void> pause(Nanos duration);

namespace detail {
// Hands the awaiting task's context back without suspending.
struct ContextQuery {
  std::shared_ptr<TaskContext> context;
  void bind_context(const std::shared_ptr<TaskContext>& c) { context = c; }
  bool await_ready() const noexcept { return true; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  std::shared_ptr<TaskContext> await_resume() const { return context; }
};
struct CancelQuery {
  std::shared_ptr<TaskContext> context;
  void bind_context(const std::shared_ptr<TaskContext>& c) { context = c; }
  bool await_ready() const noexcept { return true; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  bool await_resume() const { return context && context->cancelled(); }
};
// Starts a root task under an existing context.
TaskHandle spawn_in(std::shared_ptr<TaskContext> context, Task<void> task);
// Posts the resumption of `waiter` (if it still waits) to the main loop.
void post_resume(std::function<std::coroutine_handle<>()> take_waiter);
}  // namespace detail

inline detail::CancelQuery cancelled() { return {}; }

// ---- OneShot ----

template <class T>
class OneShot {
  struct State {
    std::mutex mu;
    std::optional<T> value;
    bool answered = false;
    bool taken = false;
    std::coroutine_handle<> waiter;
  };

 public:
  OneShot() : s_(std::make_shared<State>()) {}

  // From any thread. True when this was the answer; false when one came first.
  bool answer(T value) const {
    bool wakes = false;
    {
      std::lock_guard lock(s_->mu);
      if (s_->answered) return false;
      s_->answered = true;
      s_->value.emplace(std::move(value));
      wakes = static_cast<bool>(s_->waiter);
    }
    if (wakes) {
      detail::post_resume([s = s_] {
        std::lock_guard lock(s->mu);
        return std::exchange(s->waiter, nullptr);
      });
    }
    return true;
  }

  bool answered() const {
    std::lock_guard lock(s_->mu);
    return s_->answered;
  }

  class Awaiter {
   public:
    explicit Awaiter(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Awaiter(Awaiter&& other) noexcept : s_(std::move(other.s_)), me_(std::exchange(other.me_, nullptr)) {}
    Awaiter(const Awaiter&) = delete;
    ~Awaiter() {
      if (!me_) return;
      std::lock_guard lock(s_->mu);
      if (s_->waiter == me_) s_->waiter = nullptr;  // destroyed while waiting: nobody resumes it
    }
    bool await_ready() {
      std::lock_guard lock(s_->mu);
      return s_->answered;
    }
    bool await_suspend(std::coroutine_handle<> h) {
      std::lock_guard lock(s_->mu);
      if (s_->answered) return false;
      if (s_->waiter) fatal("a OneShot was awaited by two tasks");
      s_->waiter = h;
      me_ = h;
      return true;
    }
    T await_resume() {
      std::lock_guard lock(s_->mu);
      if (s_->taken) fatal("a OneShot was awaited after its answer was taken");
      s_->taken = true;
      return std::move(*s_->value);
    }

   private:
    std::shared_ptr<State> s_;
    std::coroutine_handle<> me_;
  };

  Awaiter operator co_await() const { return Awaiter(s_); }

 private:
  std::shared_ptr<State> s_;
};

// ---- with_timeout and run_on ----

namespace detail {
template <class T>
Task<void> deliver(Task<T> operation, OneShot<std::optional<T>> to) {
  T value = co_await std::move(operation);
  to.answer(std::optional<T>(std::move(value)));
}
inline Task<void> deliver_void(Task<void> operation, OneShot<bool> to) {
  co_await std::move(operation);
  to.answer(true);
}
}  // namespace detail

template <class T>
Task<std::optional<T>> with_timeout(Nanos limit, Task<T> operation) {
  OneShot<std::optional<T>> first;
  const std::shared_ptr<TaskContext> caller = co_await detail::ContextQuery{};
  const std::shared_ptr<TaskContext> child = caller ? caller->make_child() : std::make_shared<TaskContext>();
  detail::spawn_in(child, detail::deliver(std::move(operation), first));
  const TimerHandle timer = main_loop().post_after(limit, [first] { first.answer(std::nullopt); });
  Subscription on_cancel = child->on_cancel([first] { first.answer(std::nullopt); });
  std::optional<T> result = co_await first;
  timer.cancel();
  on_cancel.reset();
  if (!result) child->cancel();
  co_return std::move(result);
}

// True when the operation completed within the limit.
inline Task<bool> with_timeout(Nanos limit, Task<void> operation) {
  OneShot<bool> first;
  const std::shared_ptr<TaskContext> caller = co_await detail::ContextQuery{};
  const std::shared_ptr<TaskContext> child = caller ? caller->make_child() : std::make_shared<TaskContext>();
  detail::spawn_in(child, detail::deliver_void(std::move(operation), first));
  const TimerHandle timer = main_loop().post_after(limit, [first] { first.answer(false); });
  Subscription on_cancel = child->on_cancel([first] { first.answer(false); });
  const bool completed = co_await first;
  timer.cancel();
  on_cancel.reset();
  if (!completed) child->cancel();
  co_return completed;
}

template <class F>
auto run_on(Executor& executor, F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    OneShot<bool> done;
    executor.post([fn = std::move(fn), done]() mutable {
      fn();
      done.answer(true);
    });
    co_await done;
  } else {
    OneShot<R> done;
    executor.post([fn = std::move(fn), done]() mutable { done.answer(fn()); });
    co_return co_await done;
  }
}

}  // namespace norvale::app::platform
