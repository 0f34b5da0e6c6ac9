// The workspace's notices that an application was launched or terminated, delivered on the
// main loop.
//
// PollingApplicationWatch stands in for the notices on Linux, which has no such broadcast: while
// anyone observes, it lists the workspace's running applications every `interval` on the main
// loop and sends a launch notice when a process appeared since the last look and a termination
// notice when one went (processes are told apart by process id and launch date, so a reused
// id counts as a new process). ScriptedApplicationWatch is the tests' fake, sending notices
// when told.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <utility>

#include "platform/clocks.h"
#include "platform/observers.h"
#include "platform/runtime.h"
#include "platform/workspace.h"

namespace norvale::app::platform {

class ApplicationWatch {
 public:
  virtual ~ApplicationWatch() = default;
  virtual Subscription observeLaunches(std::function<void()> observer) = 0;
  virtual Subscription observeTerminations(std::function<void()> observer) = 0;
};

class PollingApplicationWatch final : public ApplicationWatch, public std::enable_shared_from_this<PollingApplicationWatch> {
 public:
  // The workspace must outlive the watch. On the main loop.
  static std::shared_ptr<PollingApplicationWatch> create(Workspace& workspace, Nanos interval);
  ~PollingApplicationWatch() override;

  Subscription observeLaunches(std::function<void()> observer) override;
  Subscription observeTerminations(std::function<void()> observer) override;
  // One look now (the timer's job).
  void poll();

 private:
  PollingApplicationWatch(Workspace& workspace, Nanos interval) : workspace_(workspace), interval_(interval) {}
  Subscription observe(ObserverList<>& list, std::function<void()> observer);
  std::set<std::pair<int, int64_t>> snapshot();

  Workspace& workspace_;
  Nanos interval_;
  ObserverList<> launches_;
  ObserverList<> terminations_;
  int observers_ = 0;
  TimerHandle timer_;
  std::set<std::pair<int, int64_t>> known_;
};

class ScriptedApplicationWatch final : public ApplicationWatch {
 public:
  Subscription observeLaunches(std::function<void()> observer) override;
  Subscription observeTerminations(std::function<void()> observer) override;
  void launched() { launches_.notify(); }
  void terminated() { terminations_.notify(); }
  // Registrations that have not ended.
  int liveObservers() const { return *live_; }

 private:
  Subscription counted(Subscription inner);
  ObserverList<> launches_;
  ObserverList<> terminations_;
  std::shared_ptr<int> live_ = std::make_shared<int>(0);
};

}  // namespace norvale::app::platform
