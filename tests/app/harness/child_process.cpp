/*
 * A test harness for starting and stopping child programs. environmentUnder builds an environment
 * that points HOME and the XDG folders into a test's folder. ownCopyOf gives a program a file of
 * its own. ChildProcess starts a program with posix_spawn, resetting signal state, and optionally
 * sends its stdout to a file. It keeps the pid until wait reaps the child and caches the wait
 * status. After that, signal and the destructor leave the pid alone. eventually is the polling
 * loop that wait and the tests use.
 */
#include "harness/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace norvale::app::testing {

// Only the five folder variables plus PATH and the three sanitizer option variables reach the
// child; everything else in this process's environment is dropped.
std::vector<std::string> environmentUnder(const std::filesystem::path& root) {
  std::vector<std::string> env = {"HOME=" + (root / "home").string(),
                                  "XDG_DATA_HOME=" + (root / "home/.local/share").string(),
                                  "XDG_CONFIG_HOME=" + (root / "home/.config").string(),
                                  "XDG_RUNTIME_DIR=" + (root / "run").string(), "TMPDIR=" + (root / "tmp").string()};
  // Each variable is copied only when it is set here, so an unset LSAN_OPTIONS adds no entry.
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

std::filesystem::path ownCopyOf(const std::filesystem::path& program, const std::filesystem::path& folder) {
  const std::filesystem::path copy = folder / program.filename();
  std::error_code ec;
  // The error_code overload makes a failed link (for example across file systems) fall through to
  // a copy; copy_file without one throws if that fails too.
  std::filesystem::create_hard_link(program, copy, ec);
  if (ec) std::filesystem::copy_file(program, copy);
  return copy;
}

// args and env point into the strings of argv and environment, which outlive the posix_spawn call
// below.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                           const std::optional<std::filesystem::path>& output) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's descriptor 1 is opened on `output`, truncated or created with mode 0644, before
  // the program runs.
  if (output) posix_spawn_file_actions_addopen(&actions, 1, output->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Ignored signals and the mask survive exec: a test run under nohup, or as a script's background
  // job, would otherwise start a child that never sees the signals the test sends it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // With every signal in the default set, handlers and SIG_IGN dispositions inherited from this
  // process are reset in the child.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // posix_spawn, not posix_spawnp: argv[0] is used as a path and PATH is not searched.
  const int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // ADD_FAILURE marks the test failed but lets it go on, with pid_ left at -1 so signal, wait and
  // the destructor do nothing.
  if (rc != 0) ADD_FAILURE() << "cannot start " << argv[0] << ": " << rc;
  pid_ = rc == 0 ? pid : -1;
}

ChildProcess::~ChildProcess() {
  // A child that was already reaped by wait is skipped, since its pid may belong to another
  // process by now.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // waitpid is retried when interrupted, so the killed child is always reaped and leaves no
    // zombie.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  // A cached status is returned again without another waitpid; a child that never started yields
  // none.
  if (status_ || pid_ <= 0) return status_;
  eventually(
      [&] {
        int status = 0;
        // WNOHANG keeps each poll from blocking, so `limit` bounds the whole wait.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_.has_value();
      },
      limit);
  return status_;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is checked before the clock. A zero limit still checks it once, and one last
    // check follows the final sleep before giving up.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace norvale::app::testing
