// The workspace's notices that an application was launched or terminated, delivered on the
// main loop.
//
// PollingApplicationWatch stands in for the notices on Linux, which has no such broadcast: while
// anyone observes, it lists the workspace's running applications every `interval` on the main
// loop and sends a launch notice when a process appeared since the last look and a termination
// notice when one went (processes are told apart by process id and launch date, so a reused
// id counts as a new process). Its workspace() is the one the checks that follow the notices
// read: while a look's notices are delivered it answers with the applications that look found,
// so that one walk of the process table serves every check of the round; at other times it asks
// the workspace. ScriptedApplicationWatch is the tests' fake, sending notices when told.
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
  // Lives as long as the watch.
  Workspace& workspace() { return round_; }

 private:
  // The workspace, or the applications of the look whose notices are being delivered.
  class RoundWorkspace final : public Workspace {
   public:
    explicit RoundWorkspace(Workspace& workspace) : workspace_(workspace) {}
    std::vector<RunningApplication> running_applications() override {
      return look_ ? *look_ : workspace_.running_applications();
    }
    RunningApplication current_application() override { return workspace_.current_application(); }
    void activate(const RunningApplication& app) override { workspace_.activate(app); }
    bool process_exists(int pid) override { return workspace_.process_exists(pid); }
    const std::vector<RunningApplication>* look_ = nullptr;

   private:
    Workspace& workspace_;
  };

  PollingApplicationWatch(Workspace& workspace, Nanos interval)
      : workspace_(workspace), round_(workspace), interval_(interval) {}
  Subscription observe(ObserverList<>& list, std::function<void()> observer);
  static std::set<std::pair<int, int64_t>> processes(const std::vector<RunningApplication>& apps);

  Workspace& workspace_;
  RoundWorkspace round_;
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
