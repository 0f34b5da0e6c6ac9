// The threads of this process by their names, as /proc/self/task lists them: for tests that
// count a pool's threads and benchmarks that add up their CPU time.
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>

namespace norvale::testing {

// Calls fn(task directory, thread id) for every thread of this process named `name`.
template <typename F>
void for_each_thread_named(const std::string& name, F&& fn) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(task + "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) fn(task, std::stoi(e->d_name));
  }
  closedir(dir);
}

}  // namespace norvale::testing
