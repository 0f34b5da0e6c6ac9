// The application's execution model: executors, the main loop and serial queues.
//
// An executor runs jobs one at a time, in the order they were posted, on a thread of its own:
//   - The main loop is the application's one "main actor": everything the application does on
//     its main thread runs there, and main-actor methods begin with assert_main_actor(). The
//     thread that creates the main loop is the main thread. Exactly one main loop exists at a
//     time (a second one stops the process); main_loop() finds it, and coroutines (task.h)
//     always resume on it.
//       RealMainLoop   runs on real time from run() until stop().
//       ManualMainLoop is the tests' loop on VirtualClocks: nothing runs until the test calls
//                      run_until_idle(), advance(d) — which fires due timers in deadline order,
//                      each at its own virtual time — or run_until(condition) to wait for jobs
//                      that other threads post.
//   - A SerialQueue ("com.norvale.v2.*") is one thread for work that must not block the main
//     loop (file writes, blocking system calls). Its timers follow its clocks: on virtual
//     clocks they fire when a test moves time, asynchronously to the test thread; a test that
//     needs them done calls queue.sync([] {}) afterwards (timers that are due when a job is
//     posted always run before it).
//
// post() may be called from any thread. post_after() and post_every() run a job once or
// repeatedly on the executor's monotonic clock and hand back a TimerHandle that cancels it.
// sync() posts a job and blocks the caller until it has run. Deadlocks are refused, loudly: a
// sync() onto the executor the caller runs on stops the process, and so does a pair of
// executors that both sync onto each other — in particular a queue that the main thread reads
// with sync() must never sync onto the main loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/clocks.h"

namespace norvale::app::platform {

// A move-only job (it may own a task, a file or a unique_ptr).
class Job {
 public:
  Job() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Job> && std::is_invocable_v<std::decay_t<F>&>)
  Job(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}  // NOLINT: implicit on purpose
  Job(Job&&) noexcept = default;
  Job& operator=(Job&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    template <class G>
    explicit Impl(G&& g) : f(std::forward<G>(g)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

namespace detail {
struct TimerCell {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> fired{false};  // a one-shot timer's job has started
  bool repeating = false;
};
class WorkList;
}  // namespace detail

// Cancels a job of post_after or post_every. Copies share one timer; dropping every copy does
// not cancel it (as a scheduled timer of the platform stays scheduled).
class TimerHandle {
 public:
  TimerHandle() = default;
  // True when this call kept the job from running (for a repeating timer: from running again).
  bool cancel() const;
  // Armed, not cancelled, and (one-shot) not yet run.
  bool pending() const;
  explicit operator bool() const { return cell_ != nullptr; }

 private:
  friend class detail::WorkList;
  explicit TimerHandle(std::shared_ptr<detail::TimerCell> cell) : cell_(std::move(cell)) {}
  std::shared_ptr<detail::TimerCell> cell_;
};

namespace detail {

// Jobs and timers of one executor; not thread-safe: the executor guards it with its own lock.
// Exposed so that another main-loop implementation (a desktop toolkit's event loop) can share it.
class WorkList {
 public:
  void push(Job job);
  TimerHandle add_timer(Nanos deadline, Nanos repeat, Job job);
  // Moves the timers due at `now` to the end of the job list, earliest deadline first (arming
  // order among equal deadlines), and re-arms repeating ones.
  void collect_due(Nanos now);
  // The next job, or an empty Job.
  Job pop();
  bool has_jobs() const { return !jobs_.empty(); }
  // Earliest deadline of a timer that is not cancelled.
  std::optional<Nanos> next_deadline();
  size_t live_timers() const;
  // Empties the list, handing the jobs and timer jobs back so the caller destroys them outside
  // its lock (a job's captures may run any destructor).
  struct Leftovers {
    std::deque<Job> jobs;
    std::vector<std::shared_ptr<Job>> timer_jobs;
  };
  Leftovers take_all();

 private:
  struct Timer {
    Nanos deadline;
    uint64_t seq;
    Nanos repeat;
    std::shared_ptr<Job> job;
    std::shared_ptr<TimerCell> cell;
  };
  static bool later(const Timer& a, const Timer& b);
  std::deque<Job> jobs_;
  std::vector<Timer> timers_;  // a min-heap on (deadline, seq)
  uint64_t next_seq_ = 0;
};

}  // namespace detail

class Executor {
 public:
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  virtual ~Executor();

  virtual void post(Job job) = 0;
  TimerHandle post_after(Nanos delay, Job job);
  TimerHandle post_every(Nanos interval, Job job);
  // Runs `job` on this executor and returns once it has run (see the deadlock rule above).
  void sync(Job job);
  // The calling thread is this executor's thread.
  bool is_current() const { return current() == this; }
  const std::string& label() const { return label_; }
  // The executor whose thread is calling, or nullptr on any other thread.
  static Executor* current();

 protected:
  explicit Executor(std::string label);
  // A negative delay counts as 0; repeat is 0 for a one-shot timer.
  virtual TimerHandle add_timer(Nanos delay, Nanos repeat, Job job) = 0;
  static void set_current(Executor* executor);

 private:
  std::string label_;
};

class SerialQueue final : public Executor {
 public:
  explicit SerialQueue(std::string label, std::shared_ptr<const Clocks> clocks = system_clocks());
  // Runs the jobs already posted (and those they post), drops pending timers, joins the thread.
  ~SerialQueue() override;

  void post(Job job) override;

 protected:
  TimerHandle add_timer(Nanos delay, Nanos repeat, Job job) override;

 private:
  struct State;
  void run();
  std::shared_ptr<State> state_;
  Subscription clock_listener_;
  std::thread thread_;
};

namespace detail {
struct TaskRegistry;
}

class MainLoop : public Executor {
 public:
  ~MainLoop() override;

  const Clocks& clocks() const { return *clocks_; }
  const std::shared_ptr<const Clocks>& shared_clocks() const { return clocks_; }

  // The live main loop, or nullptr.
  static MainLoop* instance();

 protected:
  MainLoop(std::string label, std::shared_ptr<const Clocks> clocks);
  // Subclasses call this first in their destructor: it destroys every task frame still
  // suspended (their awaiters let go of timers and one-shots) while the loop still works.
  void end_tasks();

 private:
  friend struct detail::TaskRegistry;
  std::shared_ptr<const Clocks> clocks_;
  std::mutex tasks_mu_;
  std::unordered_set<void*> tasks_;  // frames of root tasks, owned by the loop
  bool ending_ = false;
};

// The live main loop; stops the process when there is none.
MainLoop& main_loop();
// The calling thread is the main loop's thread.
bool is_main_actor();
// Stops the process when called off the main loop; `what` names the caller in the message.
void assert_main_actor(std::string_view what = {});

class RealMainLoop final : public MainLoop {
 public:
  RealMainLoop();
  ~RealMainLoop() override;

  // Runs jobs and timers until stop(); on the main thread only.
  void run();
  // From any thread: run() returns once the job in progress is done.
  void stop();

  void post(Job job) override;

 protected:
  TimerHandle add_timer(Nanos delay, Nanos repeat, Job job) override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  detail::WorkList work_;
  bool stop_ = false;
};

class ManualMainLoop final : public MainLoop {
 public:
  explicit ManualMainLoop(std::shared_ptr<VirtualClocks> clocks = std::make_shared<VirtualClocks>());
  ~ManualMainLoop() override;

  VirtualClocks& virtual_clocks() { return *virtual_clocks_; }
  const std::shared_ptr<VirtualClocks>& shared_virtual_clocks() const { return virtual_clocks_; }

  // Runs posted jobs and due timers until none is left; returns how many ran. A loop that never
  // becomes idle (a job re-posting itself forever) stops the process.
  size_t run_until_idle();
  // Moves virtual time forward by `by`, firing every timer due on the way at its own time, in
  // deadline order, with the jobs each one posts run before the next timer.
  void advance(Nanos by);
  // Runs jobs until `done()` holds, waiting (in real time, up to `real_limit`) for jobs that other
  // threads post; virtual time does not move. Returns done().
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds real_limit = std::chrono::seconds(10));
  size_t pending_timers();
  // Virtual time until the next timer, if any.
  std::optional<Nanos> next_timer_in();

  void post(Job job) override;

 protected:
  TimerHandle add_timer(Nanos delay, Nanos repeat, Job job) override;

 private:
  Job next_job();
  std::shared_ptr<VirtualClocks> virtual_clocks_;
  std::mutex mu_;
  std::condition_variable cv_;
  detail::WorkList work_;
};

}  // namespace norvale::app::platform
