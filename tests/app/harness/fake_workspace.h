// A workspace whose running applications a test sets, recording what is activated.
#pragma once

#include <set>
#include <vector>

#include "platform/workspace.h"

namespace norvale::app::testing {

class FakeWorkspace final : public platform::Workspace {
 public:
  std::vector<platform::RunningApplication> apps;  // in the order the system gives them
  platform::RunningApplication current;
  std::set<int> exited;                            // pids whose kill(pid, 0) fails
  std::vector<int> activated;
  int walks = 0;                                   // calls of running_applications

  std::vector<platform::RunningApplication> running_applications() override {
    ++walks;
    return apps;
  }
  platform::RunningApplication current_application() override { return current; }
  void activate(const platform::RunningApplication& app) override { activated.push_back(app.pid); }
  bool process_exists(int pid) override { return !exited.contains(pid); }
};

}  // namespace norvale::app::testing
