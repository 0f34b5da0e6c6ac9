/*
 * Implements the coroutine runtime's cancellation contexts, root-task bookkeeping and sleeps.
 * spawn_in takes the frame out of a Task, records its address in the main loop's task registry and
 * posts its first resumption. When the task returns, its FinalAwaiter calls finish_root, which
 * marks the handle done, takes the frame off the registry and destroys it. A TaskContext runs its
 * cancel callbacks once, and a child context is cancelled through a callback on its parent. A
 * Sleeper shared by a timer and a cancel callback resumes its waiting task exactly once, on the
 * main loop.
 */
#include "platform/task.h"

#include <string>

namespace norvale::app::platform {

// ---- cancellation ----

void TaskContext::cancel() {
  {
    // Only the flag is set under mu_. The callbacks are notified after the lock is released, so a
    // callback that calls on_cancel or cancel on this context does not block on the non-recursive
    // mutex.
    std::lock_guard lock(mu_);
    // A second or later cancel returns here, so the callbacks run only for the first call.
    if (cancelled_) return;
    cancelled_ = true;
  }
  callbacks_.notify();
}

Subscription TaskContext::on_cancel(std::function<void()> callback) {
  {
    // The check and the add hold the same lock that cancel() holds while it sets the flag. A
    // callback is therefore either registered before the flag is set, and notified, or it sees the
    // flag and runs below. No callback is lost in between.
    std::unique_lock lock(mu_);
    if (!cancelled_) return callbacks_.add(std::move(callback));
  }
  // The context is already cancelled: the callback runs now on the calling thread, and an empty
  // Subscription is returned.
  callback();
  return Subscription();
}

std::shared_ptr<TaskContext> TaskContext::make_child() {
  auto child = std::make_shared<TaskContext>();
  // The child is captured weakly, so the parent's callback list does not keep it alive, and a
  // child that is already gone is skipped. If the parent is already cancelled, on_cancel runs the
  // lambda at once, and the child comes back already cancelled.
  std::weak_ptr<TaskContext> weak = child;
  child->parent_link_ = on_cancel([weak] {
    if (auto c = weak.lock()) c->cancel();
  });
  return child;
}

namespace detail {

// The main loop's list of root-task frames; the loop destroys what is left of them.
struct TaskRegistry {
  static void adopt(MainLoop& loop, void* frame) {
    std::lock_guard lock(loop.tasks_mu_);
    // Spawning while the loop tears down its tasks is fatal, because a frame adopted now would
    // never be resumed or destroyed by the loop.
    if (loop.ending_) fatal("a task was spawned while the main loop is being destroyed");
    loop.tasks_.insert(frame);
  }
  static bool owns(MainLoop& loop, void* frame) {
    std::lock_guard lock(loop.tasks_mu_);
    return loop.tasks_.contains(frame);
  }
  static void forget(MainLoop& loop, void* frame) {
    std::lock_guard lock(loop.tasks_mu_);
    loop.tasks_.erase(frame);
  }
  static bool ending(MainLoop& loop) {
    std::lock_guard lock(loop.tasks_mu_);
    return loop.ending_;
  }
};

struct TaskAccess {
  static std::coroutine_handle<Promise<void>> release(Task<void>& task) { return task.release(); }
  static TaskHandle handle(std::shared_ptr<TaskContext> context, std::shared_ptr<std::atomic<bool>> done) {
    return TaskHandle(std::move(context), std::move(done));
  }
};

// The message names the executor the task resumed on, when the thread has one.
void check_resumed_on_main() {
  if (is_main_actor()) return;
  const Executor* on = Executor::current();
  fatal(std::string("a task resumed off the main loop") + (on != nullptr ? " (on \"" + on->label() + "\")" : ""));
}

// With no main loop this returns false, so dropping an unstarted Task is still fatal there.
bool tasks_ending() {
  MainLoop* loop = MainLoop::instance();
  return loop != nullptr && TaskRegistry::ending(*loop);
}

void PromiseBase::unhandled_exception() noexcept {
  // The application reports failures as values; an exception escaping a task is a fault.
  try {
    // Rethrows the exception in flight so that its what() text can go into the fatal message.
    throw;
  } catch (const std::exception& e) {
    fatal(std::string("an exception escaped a task: ") + e.what());
  } catch (...) {
    fatal("an exception escaped a task");
  }
}

void finish_root(std::coroutine_handle<> frame, std::shared_ptr<std::atomic<bool>> done) {
  // done is set before the frame is destroyed, so a TaskHandle reports done() as soon as the frame
  // is gone.
  if (done) *done = true;
  TaskRegistry::forget(main_loop(), frame.address());
  frame.destroy();
}

TaskHandle spawn_in(std::shared_ptr<TaskContext> context, Task<void> task) {
  MainLoop& loop = main_loop();
  auto h = TaskAccess::release(task);
  if (!h) fatal("spawn of an empty Task");
  Promise<void>& promise = h.promise();
  if (promise.started) fatal("spawn of a Task that already runs");
  // The promise is marked started, so Task::drop never treats this frame as forgotten. A second
  // spawn or await of the same frame is caught by the checks on started.
  promise.started = true;
  promise.context = std::move(context);
  promise.done = std::make_shared<std::atomic<bool>>(false);
  TaskHandle handle = TaskAccess::handle(promise.context, promise.done);
  void* frame = h.address();
  TaskRegistry::adopt(loop, frame);
  // Only the frame address is captured. The loop may destroy leftover frames before this job runs,
  // so the registry is consulted and a frame it no longer owns is never resumed.
  loop.post([&loop, frame] {
    if (TaskRegistry::owns(loop, frame)) std::coroutine_handle<>::from_address(frame).resume();
  });
  return handle;
}

void post_resume(std::function<std::coroutine_handle<>()> take_waiter) {
  main_loop().post([take_waiter = std::move(take_waiter)] {
    // take_waiter runs on the main loop. It returns an empty handle when the waiter has already
    // gone, for example an awaiter destroyed while waiting, and then nothing is resumed.
    if (std::coroutine_handle<> waiter = take_waiter()) waiter.resume();
  });
}

// One sleep: resumed exactly once, by its timer or by a cancellation, on the main loop.
struct Sleeper {
  std::coroutine_handle<> waiter;
  bool finished = false;
  bool by_timer = false;
  TimerHandle timer;
  Subscription on_cancel;

  // The timer and a cancellation can both post a wake. finished makes the second one a no-op, and
  // by_timer records which one came first: true means the whole time passed.
  void wake(bool timer_fired) {
    if (finished) return;
    finished = true;
    by_timer = timer_fired;
    timer.cancel();
    on_cancel.reset();
    waiter.resume();
  }
  // Used when the awaiter is destroyed without being resumed. Setting finished stops any wake that
  // is already posted from resuming a destroyed frame.
  void abandon() {
    finished = true;
    timer.cancel();
    on_cancel.reset();
  }
};

}  // namespace detail

TaskHandle spawn(Task<void> task) { return detail::spawn_in(std::make_shared<TaskContext>(), std::move(task)); }

SleepAwaiter::~SleepAwaiter() {
  if (sleeper_) sleeper_->abandon();
}

void SleepAwaiter::await_suspend(std::coroutine_handle<> h) {
  // The Sleeper is shared with the timer and cancel lambdas, so it outlives this awaiter when one
  // of them fires late.
  sleeper_ = std::make_shared<detail::Sleeper>();
  sleeper_->waiter = h;
  MainLoop& loop = main_loop();
  sleeper_->timer = loop.post_after(duration_, [s = sleeper_] { s->wake(true); });
  if (context_) {
    // Cancellation may come from any thread; the wake-up always runs on the main loop.
    sleeper_->on_cancel = context_->on_cancel([s = sleeper_, &loop] { loop.post([s] { s->wake(false); }); });
  }
}

// If await_ready found the task already cancelled, await_suspend never ran and sleeper_ is null,
// so the result is false.
bool SleepAwaiter::await_resume() const { return sleeper_ && sleeper_->by_timer; }

// The sleep waits on a OneShot with no TaskContext bound, so cancellation never ends it early. The
// timer handle is kept in a local so that it lives for the whole wait.
Task<void> pause(Nanos duration) {
  OneShot<bool> done;
  const TimerHandle timer = main_loop().post_after(duration, [done] { done.answer(true); });
  (void)co_await done;
}

}  // namespace norvale::app::platform
