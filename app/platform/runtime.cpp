/*
 * Runs jobs on executors: a serial queue on its own thread, a main loop on the thread that made
 * it, or a manual main loop that moves virtual time only when told to. Each executor keeps a
 * WorkList, a FIFO of jobs plus a heap of timers ordered by deadline and then sequence.
 * collect_due moves due timers into the FIFO as wrappers that check cancellation again when they
 * run. sync() posts a job and blocks on it, and a process-wide set of wait edges stops two
 * executors from syncing onto each other. At most one MainLoop exists at a time, registered in
 * g_main.
 */
#include "platform/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <coroutine>
#include <set>

#include "platform/fatal.h"

namespace norvale::app::platform {

// ---- timers ----

bool TimerHandle::cancel() const {
  // A default handle has no cell and cancels nothing.
  if (!cell_) return false;
  // exchange lets only the first cancel report success.
  const bool was_cancelled = cell_->cancelled.exchange(true);
  // True when it stopped something: a repeating timer, or a one-shot whose job has not run. fired
  // is set when the job runs, so a timer already collected but not yet run still counts as
  // stopped, and its wrapper skips it.
  return !was_cancelled && (cell_->repeating || !cell_->fired.load());
}

bool TimerHandle::pending() const {
  return cell_ && !cell_->cancelled.load() && (cell_->repeating || !cell_->fired.load());
}

namespace detail {

bool WorkList::later(const Timer& a, const Timer& b) {
  // true when a should run after b, which puts the earliest deadline at the heap's front; on equal
  // deadlines the lower seq, added first, runs first.
  return a.deadline != b.deadline ? a.deadline > b.deadline : a.seq > b.seq;
}

void WorkList::push(Job job) { jobs_.push_back(std::move(job)); }

TimerHandle WorkList::add_timer(Nanos deadline, Nanos repeat, Job job) {
  auto cell = std::make_shared<TimerCell>();
  cell->repeating = repeat > Nanos::zero();
  // The job sits behind a shared_ptr, so the queued wrapper and the re-armed timer share one job.
  timers_.push_back(Timer{deadline, next_seq_++, repeat, std::make_shared<Job>(std::move(job)), cell});
  std::push_heap(timers_.begin(), timers_.end(), later);
  return TimerHandle(cell);
}

void WorkList::collect_due(Nanos now) {
  while (!timers_.empty() && timers_.front().deadline <= now) {
    std::pop_heap(timers_.begin(), timers_.end(), later);
    Timer timer = std::move(timers_.back());
    timers_.pop_back();
    // A cancelled timer is dropped here and never re-armed.
    if (timer.cell->cancelled) continue;
    // The cell is checked again when the job runs: a cancel between now and then still holds.
    jobs_.push_back([cell = timer.cell, job = timer.job] {
      if (cell->cancelled) return;
      if (!cell->repeating) cell->fired = true;
      (*job)();
    });
    if (timer.repeat > Nanos::zero()) {
      Nanos next = timer.deadline + timer.repeat;
      // Deadline 10, repeat 5, now 23: 15 is not after 23, so the next run is at 28, and the runs
      // at 15 and 20 are skipped.
      if (next <= now) next = now + timer.repeat;  // missed runs are skipped, not caught up
      // A fresh seq puts it after timers added meanwhile with the same deadline.
      timers_.push_back(Timer{next, next_seq_++, timer.repeat, timer.job, timer.cell});
      std::push_heap(timers_.begin(), timers_.end(), later);
    }
  }
}

Job WorkList::pop() {
  // An empty Job means no work; callers loop with if (Job job = pop()).
  if (jobs_.empty()) return Job();
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

std::optional<Nanos> WorkList::next_deadline() {
  // Only cancelled timers at the front are discarded, so the deadline returned belongs to a live
  // timer. Cancelled ones deeper in the heap wait until they reach the front.
  while (!timers_.empty() && timers_.front().cell->cancelled) {
    std::pop_heap(timers_.begin(), timers_.end(), later);
    timers_.pop_back();
  }
  if (timers_.empty()) return std::nullopt;
  return timers_.front().deadline;
}

size_t WorkList::live_timers() const {
  return static_cast<size_t>(
      std::count_if(timers_.begin(), timers_.end(), [](const Timer& t) { return !t.cell->cancelled; }));
}

WorkList::Leftovers WorkList::take_all() {
  // Jobs and timer jobs are handed to the caller, so their captures are destroyed wherever the
  // caller chooses, outside its lock.
  Leftovers leftovers{std::exchange(jobs_, {}), {}};
  for (auto& timer : timers_) leftovers.timer_jobs.push_back(std::move(timer.job));
  timers_.clear();
  return leftovers;
}

}  // namespace detail

// ---- executors ----

namespace {

// The executor whose thread this is; SerialQueue::run and the MainLoop constructor set it.
thread_local Executor* tl_current = nullptr;

// Which executor has synced onto which: a pair that waits both ways would deadlock.
std::mutex g_waits_mu;
// Each pair is (waiter, executor waited on); edges stay until either executor is destroyed.
std::set<std::pair<const Executor*, const Executor*>> g_waits;

void note_wait(const Executor& from, const Executor& onto) {
  std::lock_guard lock(g_waits_mu);
  // The reverse edge means the other executor has already synced onto this one, so waiting both
  // ways is fatal.
  if (g_waits.contains({&onto, &from})) {
    fatal("\"" + from.label() + "\" syncs onto \"" + onto.label() + "\", which syncs onto \"" + from.label() +
          "\": the two would deadlock");
  }
  g_waits.insert({&from, &onto});
}

void forget_waits(const Executor* executor) {
  std::lock_guard lock(g_waits_mu);
  // Edges go with the executor, so a later executor at the same address starts with none.
  std::erase_if(g_waits, [executor](const auto& edge) { return edge.first == executor || edge.second == executor; });
}

// Linux keeps 15 bytes of a thread name; the common label prefix would fill all of them.
void name_thread(const std::string& label) {
  std::string name = label;
  constexpr std::string_view prefix = "com.norvale.v2.";
  // "com.norvale.v2.tunnel-host-worker" becomes "tunnel-host-wor", its first 15 bytes after the
  // prefix. A label equal to the prefix is kept whole and then cut.
  if (name.starts_with(prefix) && name.size() > prefix.size()) name = name.substr(prefix.size());
  name.resize(std::min<size_t>(name.size(), 15));
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

Executor::Executor(std::string label) : label_(std::move(label)) {}

Executor::~Executor() { forget_waits(this); }

Executor* Executor::current() { return tl_current; }

void Executor::set_current(Executor* executor) { tl_current = executor; }

TimerHandle Executor::post_after(Nanos delay, Job job) {
  // A negative delay is clamped to zero, so the job runs at the next collect.
  return add_timer(std::max(delay, Nanos::zero()), Nanos::zero(), std::move(job));
}

TimerHandle Executor::post_every(Nanos interval, Job job) {
  if (interval <= Nanos::zero()) fatal("post_every on \"" + label_ + "\" needs a positive interval");
  // The first run comes one interval after this call, not at once.
  return add_timer(interval, interval, std::move(job));
}

void Executor::sync(Job job) {
  Executor* from = current();
  // The job would sit behind the caller on its own thread, which waits for it.
  if (from == this) fatal("sync onto \"" + label_ + "\" from its own thread would wait forever");
  // A thread with no executor records no edge.
  if (from != nullptr) note_wait(*from, *this);
  // These live on the caller's stack, which stays until the caller sees done.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  post([&] {
    job();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_one();  // under the lock: the waiter cannot return and destroy cv before this
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

// ---- serial queues ----

struct SerialQueue::State {
  std::mutex mu;
  std::condition_variable cv;
  detail::WorkList work;
  bool stopping = false;
  std::shared_ptr<const Clocks> clocks;
};

SerialQueue::SerialQueue(std::string label, std::shared_ptr<const Clocks> clocks)
    : Executor(std::move(label)), state_(std::make_shared<State>()) {
  state_->clocks = std::move(clocks);
  if (state_->clocks->is_virtual()) {
    // The queue waits for virtual deadlines on its condition variable; every move of time
    // wakes it to look again. The listener holds the state, not the queue.
    clock_listener_ = state_->clocks->on_change([state = state_] {
      std::lock_guard lock(state->mu);
      state->cv.notify_all();
    });
  }
  thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
  if (is_current()) fatal("\"" + label() + "\" was destroyed by one of its own jobs");
  {
    std::lock_guard lock(state_->mu);
    // run() checks stopping only when no job is ready, so queued and already-due jobs still run;
    // later timers do not.
    state_->stopping = true;
  }
  state_->cv.notify_all();
  // Joined before the listener is dropped, so the thread can still be woken by clock moves while
  // it drains.
  thread_.join();
  clock_listener_.reset();
  auto leftovers = state_->work.take_all();  // destroyed here, outside the lock
}

void SerialQueue::post(Job job) {
  {
    std::lock_guard lock(state_->mu);
    // Timers already due run before a job posted after their deadline, even when the thread has
    // not woken up yet: a sync() after moving time waits for them.
    state_->work.collect_due(state_->clocks->monotonic_now());
    // The job joins the FIFO after the due timers.
    state_->work.push(std::move(job));
  }
  state_->cv.notify_all();
}

TimerHandle SerialQueue::add_timer(Nanos delay, Nanos repeat, Job job) {
  TimerHandle handle;
  {
    std::lock_guard lock(state_->mu);
    // The delay counts from the queue's clock at the time of the call.
    handle = state_->work.add_timer(state_->clocks->monotonic_now() + delay, repeat, std::move(job));
  }
  // Wakes the thread so it waits again for a deadline that may now be earlier.
  state_->cv.notify_all();
  return handle;
}

void SerialQueue::run() {
  // Makes is_current() and sync()'s checks see this queue on its thread.
  set_current(this);
  name_thread(label());
  State& s = *state_;
  std::unique_lock lock(s.mu);
  for (;;) {
    s.work.collect_due(s.clocks->monotonic_now());
    if (Job job = s.work.pop()) {
      // Each job runs without the lock, so it can post to this very queue.
      lock.unlock();
      job();
      job = Job();  // the job's captures die before the lock is taken again
      lock.lock();
      continue;
    }
    if (s.stopping) break;
    const std::optional<Nanos> next = s.work.next_deadline();
    // On virtual clocks the wait has no time-out, and the clock listener wakes it on every move.
    // Otherwise the deadline is read as a steady_clock time since that clock's epoch.
    if (!next || s.clocks->is_virtual()) {
      s.cv.wait(lock);
    } else {
      s.cv.wait_until(lock, std::chrono::steady_clock::time_point(
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(*next)));
    }
  }
  set_current(nullptr);
}

// ---- the main loop ----

namespace {
// The one live main loop, or null.
std::atomic<MainLoop*> g_main{nullptr};
}  // namespace

MainLoop::MainLoop(std::string label, std::shared_ptr<const Clocks> clocks)
    : Executor(std::move(label)), clocks_(std::move(clocks)) {
  MainLoop* expected = nullptr;
  // Compare-and-swap, so of two constructors racing only one registers.
  if (!g_main.compare_exchange_strong(expected, this)) fatal("a second main loop was created while one exists");
  // The main loop claims the thread that builds it, which must not belong to another executor.
  if (current() != nullptr) fatal("a main loop was created on the thread of \"" + current()->label() + "\"");
  set_current(this);
}

MainLoop::~MainLoop() {
  // Coroutine frames are destroyed before the loop is unregistered.
  end_tasks();
  if (current() == this) set_current(nullptr);
  g_main = nullptr;
}

MainLoop* MainLoop::instance() { return g_main.load(); }

// ending_ is raised under the lock on each pass. Each frame is taken out under the lock and
// destroyed outside it, so no frame's destruction runs with tasks_mu_ held.
void MainLoop::end_tasks() {
  for (;;) {
    void* frame = nullptr;
    {
      std::lock_guard lock(tasks_mu_);
      ending_ = true;
      if (tasks_.empty()) return;
      frame = *tasks_.begin();
      tasks_.erase(tasks_.begin());
    }
    // Frames are kept by address and rebuilt here to destroy them.
    std::coroutine_handle<>::from_address(frame).destroy();
  }
}

MainLoop& main_loop() {
  MainLoop* loop = MainLoop::instance();
  if (loop == nullptr) fatal("no main loop exists");
  return *loop;
}

bool is_main_actor() {
  MainLoop* loop = MainLoop::instance();
  // Off the loop's thread, or with no loop at all, this is false.
  return loop != nullptr && loop->is_current();
}

void assert_main_actor(std::string_view what) {
  if (is_main_actor()) return;
  const Executor* on = Executor::current();
  std::string message = what.empty() ? std::string("main-actor code") : std::string(what);
  message += " ran off the main loop";
  // assert_main_actor("X") on a queue labelled "net" ends with: X ran off the main loop (on
  // "net").
  if (on != nullptr) message += " (on \"" + on->label() + "\")";
  fatal(message);
}

// ---- the real main loop ----

RealMainLoop::RealMainLoop() : MainLoop("main", system_clocks()) {}

RealMainLoop::~RealMainLoop() {
  // Called here as well because ~MainLoop runs after this class's members, work_ among them, are
  // gone; frames are thus destroyed while they still exist.
  end_tasks();
  // Declared outside the lock, so the leftover jobs are destroyed after it is released.
  detail::WorkList::Leftovers leftovers;
  {
    std::lock_guard lock(mu_);
    leftovers = work_.take_all();
  }
}

void RealMainLoop::run() {
  assert_main_actor("RealMainLoop::run");
  std::unique_lock lock(mu_);
  // stop_ is checked after each job, so stop() returns run() after the current job; jobs still
  // queued stay for the next run().
  while (!stop_) {
    work_.collect_due(clocks().monotonic_now());
    if (Job job = work_.pop()) {
      lock.unlock();
      job();
      job = Job();
      lock.lock();
      continue;
    }
    // The wait ends at the earliest live deadline, or sooner when post, add_timer or stop
    // notifies.
    if (const std::optional<Nanos> next = work_.next_deadline()) {
      cv_.wait_until(lock, std::chrono::steady_clock::time_point(
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(*next)));
    } else {
      cv_.wait(lock);
    }
  }
  // Reset, so run() can be called again.
  stop_ = false;
}

void RealMainLoop::stop() {
  std::lock_guard lock(mu_);
  stop_ = true;
  cv_.notify_all();
}

void RealMainLoop::post(Job job) {
  std::lock_guard lock(mu_);
  // Due timers are queued before the new job, as in SerialQueue::post.
  work_.collect_due(clocks().monotonic_now());
  work_.push(std::move(job));
  cv_.notify_all();
}

TimerHandle RealMainLoop::add_timer(Nanos delay, Nanos repeat, Job job) {
  std::lock_guard lock(mu_);
  TimerHandle handle = work_.add_timer(clocks().monotonic_now() + delay, repeat, std::move(job));
  // Wakes run() so it waits again for a deadline that may now be earlier.
  cv_.notify_all();
  return handle;
}

// ---- the manual main loop ----

ManualMainLoop::ManualMainLoop(std::shared_ptr<VirtualClocks> clocks)
    : MainLoop("main", clocks), virtual_clocks_(std::move(clocks)) {}

ManualMainLoop::~ManualMainLoop() {
  end_tasks();
  detail::WorkList::Leftovers leftovers;
  {
    std::lock_guard lock(mu_);
    leftovers = work_.take_all();
  }
}

void ManualMainLoop::post(Job job) {
  std::lock_guard lock(mu_);
  work_.collect_due(virtual_clocks_->monotonic_now());
  work_.push(std::move(job));
  // Wakes a run_until waiting for work posted from another thread.
  cv_.notify_all();
}

TimerHandle ManualMainLoop::add_timer(Nanos delay, Nanos repeat, Job job) {
  std::lock_guard lock(mu_);
  // No notify: virtual time moves only through advance, which runs due timers itself.
  return work_.add_timer(virtual_clocks_->monotonic_now() + delay, repeat, std::move(job));
}

Job ManualMainLoop::next_job() {
  std::lock_guard lock(mu_);
  work_.collect_due(virtual_clocks_->monotonic_now());
  return work_.pop();
}

size_t ManualMainLoop::run_until_idle() {
  assert_main_actor("ManualMainLoop::run_until_idle");
  // Ten million jobs in one call are taken as work that never ends, and are fatal.
  constexpr size_t kNeverIdle = 10'000'000;
  size_t ran = 0;
  while (Job job = next_job()) {
    // Jobs run without the lock; whatever they post this loop runs too.
    job();
    if (++ran == kNeverIdle) fatal("the main loop never became idle: a job keeps posting work");
  }
  return ran;
}

void ManualMainLoop::advance(Nanos by) {
  assert_main_actor("ManualMainLoop::advance");
  if (by < Nanos::zero()) fatal("virtual time cannot run backwards");
  // Time moves in steps to each timer deadline up to the target, running work after each, so
  // timers added or re-armed on the way fire at their own virtual times. advance(100 ms) from 0
  // with a 40 ms repeating timer runs it at 40 and 80; its next deadline, 120, is past the target,
  // so the clock stops at 100.
  const Nanos target = virtual_clocks_->monotonic_now() + by;
  run_until_idle();
  for (;;) {
    std::optional<Nanos> next;
    {
      std::lock_guard lock(mu_);
      next = work_.next_deadline();
    }
    if (!next || *next > target) break;
    const Nanos now = virtual_clocks_->monotonic_now();
    // Only forward: a deadline already reached needs no move of the clock.
    if (*next > now) virtual_clocks_->advance(*next - now);
    run_until_idle();
  }
  const Nanos now = virtual_clocks_->monotonic_now();
  if (target > now) virtual_clocks_->advance(target - now);
  run_until_idle();
}

bool ManualMainLoop::run_until(const std::function<bool()>& done, std::chrono::milliseconds real_limit) {
  assert_main_actor("ManualMainLoop::run_until");
  // A real-time limit, independent of virtual time.
  const auto give_up = std::chrono::steady_clock::now() + real_limit;
  for (;;) {
    run_until_idle();
    if (done()) return true;
    std::unique_lock lock(mu_);
    // Due timers become jobs first, so the wait below sees them.
    work_.collect_due(virtual_clocks_->monotonic_now());
    // Waits for jobs posted from other threads; on reaching the limit done() gets one last look.
    if (!cv_.wait_until(lock, give_up, [&] { return work_.has_jobs(); })) return done();
  }
}

size_t ManualMainLoop::pending_timers() {
  std::lock_guard lock(mu_);
  // Cancelled timers still in the heap are not counted.
  return work_.live_timers();
}

std::optional<Nanos> ManualMainLoop::next_timer_in() {
  std::lock_guard lock(mu_);
  const std::optional<Nanos> next = work_.next_deadline();
  if (!next) return std::nullopt;
  // Zero when the earliest deadline has already passed.
  return std::max(*next - virtual_clocks_->monotonic_now(), Nanos::zero());
}

}  // namespace norvale::app::platform
