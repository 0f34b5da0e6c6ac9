/*
 * Turns periodic snapshots of the workspace's running applications into launch and termination
 * notices. Observers of both lists share one main-loop timer: the first registration takes a
 * baseline snapshot and starts it, and the last to end cancels it. Each poll compares (process id,
 * launch date) pairs with the previous snapshot, then notifies while the round workspace answers
 * from that snapshot.
 */
#include "platform/application_watch.h"

namespace norvale::app::platform {

std::shared_ptr<PollingApplicationWatch> PollingApplicationWatch::create(Workspace& workspace, Nanos interval) {
  assert_main_actor("PollingApplicationWatch.create");
  // The constructor is private, so make_shared cannot reach it; the watch must still be owned by a
  // shared_ptr because observe hands weak_from_this to the timer and to every subscription.
  return std::shared_ptr<PollingApplicationWatch>(new PollingApplicationWatch(workspace, interval));
}

PollingApplicationWatch::~PollingApplicationWatch() { timer_.cancel(); }

std::set<std::pair<int, int64_t>> PollingApplicationWatch::processes(const std::vector<RunningApplication>& apps) {
  std::set<std::pair<int, int64_t>> out;
  for (const RunningApplication& app : apps) {
    // An application with no launch date is keyed with 0, so such a process is told apart by its
    // id alone.
    out.emplace(app.pid, app.launch_date ? app.launch_date->time_since_epoch().count() : 0);
  }
  return out;
}

Subscription PollingApplicationWatch::observe(ObserverList<>& list, std::function<void()> observer) {
  assert_main_actor("PollingApplicationWatch.observe");
  // One count covers both lists, so launch and termination observers together keep a single timer;
  // the baseline taken here keeps the first poll from reporting every running application as
  // launched.
  if (observers_++ == 0) {
    known_ = processes(workspace_.running_applications());
    timer_ = main_loop().post_every(interval_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->poll();
    });
  }
  Subscription inner = list.add(std::move(observer));
  auto shared = std::make_shared<Subscription>(std::move(inner));
  return Subscription([weak = weak_from_this(), shared] {
    shared->reset();
    // A subscription that ends after the watch is gone only drops its registration.
    if (auto self = weak.lock(); self && --self->observers_ == 0) self->timer_.cancel();
  });
}

Subscription PollingApplicationWatch::observeLaunches(std::function<void()> observer) {
  return observe(launches_, std::move(observer));
}

Subscription PollingApplicationWatch::observeTerminations(std::function<void()> observer) {
  return observe(terminations_, std::move(observer));
}

void PollingApplicationWatch::poll() {
  const std::vector<RunningApplication> look = workspace_.running_applications();
  std::set<std::pair<int, int64_t>> now = processes(look);
  bool appeared = false;
  bool went = false;
  for (const auto& process : now) appeared = appeared || !known_.contains(process);
  for (const auto& process : known_) went = went || !now.contains(process);
  known_ = std::move(now);
  // The observers' checks read this look instead of walking the process table again each.
  round_.look_ = &look;
  struct EndOfRound {
    RoundWorkspace& round;
    // Clearing the pointer in a destructor keeps it from outliving `look`, even when an observer
    // throws.
    ~EndOfRound() { round.look_ = nullptr; }
  } end{round_};
  if (appeared) launches_.notify();
  if (went) terminations_.notify();
}

Subscription ScriptedApplicationWatch::counted(Subscription inner) {
  ++*live_;
  auto shared = std::make_shared<Subscription>(std::move(inner));
  // The counter is shared, so a registration that ends after the fake is destroyed still
  // decrements live memory.
  return Subscription([live = live_, shared] {
    shared->reset();
    --*live;
  });
}

Subscription ScriptedApplicationWatch::observeLaunches(std::function<void()> observer) {
  return counted(launches_.add(std::move(observer)));
}

Subscription ScriptedApplicationWatch::observeTerminations(std::function<void()> observer) {
  return counted(terminations_.add(std::move(observer)));
}

}  // namespace norvale::app::platform
