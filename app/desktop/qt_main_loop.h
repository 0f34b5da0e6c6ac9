// The application's main loop over Qt's event loop, for the desktop front end: the main actor
// is the thread that runs the Qt application, and the runtime's jobs and timers run between Qt's
// own events, so every main-actor assertion keeps holding while windows, menus and the tray are
// served.
//
//   QtMainLoop     made on the thread that made the QApplication (which must exist first and
//                  outlive it). post() may be called from any thread and wakes the Qt loop;
//                  timers follow the loop's clocks: on real clocks a Qt timer wakes the loop at
//                  the next deadline, on virtual clocks every move of time does. Jobs run in
//                  bounded batches, so a job that keeps posting work never starves Qt's input
//                  and painting. After each batch the after-jobs hook runs (the front end brings
//                  the screen up to date with the model there).
//   run()/stop()   run() serves Qt's loop until stop(), which may be called from any thread,
//                  before run() too (run() then returns at once).
//   process()      for tests: serves Qt's pending events and every job that is ready, once.
// This header stays free of Qt, so the program's entry can include it.
#pragma once

#include <functional>
#include <memory>

#include "platform/runtime.h"

namespace norvale::app::desktop {

class QtMainLoop final : public platform::MainLoop {
 public:
  explicit QtMainLoop(std::shared_ptr<const platform::Clocks> clocks = platform::system_clocks());
  ~QtMainLoop() override;

  void run();
  void stop();
  void process();
  // Called on the main thread after every batch of jobs that ran at least one.
  void setAfterJobs(std::function<void()> hook);

  void post(platform::Job job) override;

 protected:
  platform::TimerHandle add_timer(platform::Nanos delay, platform::Nanos repeat, platform::Job job) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvale::app::desktop
