#include "platform/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

extern char** environ;

namespace norvale::app::platform {

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

struct Stream {
  Fd fd;
  std::string* text;
  bool* truncated;
  bool open() const { return fd.get() >= 0; }
};

// Reads what is there, at most `budget` bytes; closes the stream at end of file or on an error.
void drain(Stream& s, size_t cap, size_t budget = SIZE_MAX) {
  char buf[65536];
  while (budget > 0) {
    const ssize_t n = ::read(s.fd.get(), buf, std::min(sizeof buf, budget));
    if (n > 0) {
      budget -= static_cast<size_t>(n);
      const size_t room = cap > s.text->size() ? cap - s.text->size() : 0;
      const size_t keep = std::min(room, static_cast<size_t>(n));
      s.text->append(buf, keep);
      if (keep < static_cast<size_t>(n)) *s.truncated = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    s.fd.reset();  // end of file, or an error: nothing more will come
    return;
  }
}

std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProcessResult PosixProcessRunner::run(const ProcessRequest& request) {
  ProcessResult result;
  if (request.argv.empty()) {
    result.error = "no program given";
    return result;
  }
  // Only our ends are non-blocking: the flag belongs to the open pipe end, and the child's
  // writes must block rather than fail when the pipe is full.
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (request.working_directory) posix_spawn_file_actions_addchdir_np(&actions, request.working_directory->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);  // ignored signals would stay ignored across exec
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv = c_strings(request.argv);
  std::vector<char*> envp;
  if (request.environment) envp = c_strings(*request.environment);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), request.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  out_write.reset();
  err_write.reset();
  if (rc != 0) {
    result.error = std::string("cannot run ") + request.argv[0] + ": " + std::strerror(rc);
    return result;
  }
  result.started = true;
  result.pid = pid;
  if (request.on_started) request.on_started(pid);

  // A pidfd says when the child ends; without one (an old kernel), look every 10 ms.
  Fd child(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Stream streams[2] = {{std::move(out_read), &result.out, &result.out_truncated},
                       {std::move(err_read), &result.err, &result.err_truncated}};
  const auto start = Clock::now();
  const auto term_at = start + request.deadline;
  const auto kill_at = term_at + request.kill_grace;
  // A process that escaped the group may hold the pipes open: stop reading one grace later.
  const auto give_up_at = kill_at + request.kill_grace;
  // The child is only seen to end (waitid's WNOWAIT) while it matters: as a zombie of ours its id,
  // and so its group's, cannot be given to another process, and only such a child is signalled.
  // It is reaped when nothing more is to be sent to it.
  bool ended = false;
  // Reaped, here or by someone else (when this process ignores SIGCHLD, say): its id is no longer ours.
  bool gone = false;
  bool termed = false;
  bool killed = false;

  auto unreaped = [&] {
    siginfo_t info{};
    return !gone && ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
  };
  auto signal_group = [&](int sig) {
    if (!unreaped()) return;
    ::kill(-pid, sig);
    if (!ended) ::kill(pid, sig);  // in case the group was not set up
  };
  auto see_end = [&] {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      // Nothing to wait for: without this, a loop that waits for its end would never end.
      if (errno == ECHILD) ended = gone = true;
      return;
    }
    if (info.si_pid != pid) return;
    ended = true;
    if (info.si_code == CLD_EXITED) {
      result.exit_status = info.si_status;
    } else {
      result.signal = info.si_status;
    }
    if (request.end_group_with_program) ::kill(-pid, SIGKILL);
  };
  auto reap = [&] {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid && !ended) {
      if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    }
    ended = gone = true;
  };

  while (!ended || streams[0].open() || streams[1].open()) {
    const auto now = Clock::now();
    if (!termed && now >= term_at) {
      termed = true;
      result.timed_out = true;
      signal_group(SIGTERM);
    }
    if (!killed && now >= kill_at) {
      killed = true;
      signal_group(SIGKILL);
    }
    if (now >= give_up_at && ended) break;

    pollfd fds[3];
    nfds_t n = 0;
    for (auto& s : streams) {
      if (s.open()) fds[n++] = {s.fd.get(), POLLIN, 0};
    }
    if (!ended && child.get() >= 0) fds[n++] = {child.get(), POLLIN, 0};
    auto next = !termed ? term_at : !killed ? kill_at : give_up_at;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now) + std::chrono::milliseconds(1);
    if (!ended && child.get() < 0) wait = std::min(wait, std::chrono::milliseconds(10));
    const int ready = ::poll(fds, n, static_cast<int>(std::max<int64_t>(wait.count(), 0)));
    if (ready < 0 && errno != EINTR) break;
    for (auto& s : streams) {
      if (s.open()) drain(s, request.max_output_bytes);
    }
    if (!ended) see_end();
    if (ended && request.on_ended) break;
  }
  // Only when poll itself failed is it still running here: make sure nothing is left behind.
  if (!ended) signal_group(SIGKILL);
  if (!gone) reap();
  if (request.on_ended) {
    request.on_ended(pid);
    // All the program wrote is in the pipes by now; what others write after it is not waited for.
    // The budget bounds the reading should someone go on writing.
    for (auto& s : streams) {
      if (s.open()) drain(s, request.max_output_bytes, request.max_output_bytes);
      s.fd.reset();
    }
  }
  return result;
}

bool spawn_detached(const std::vector<std::string>& argv, std::chrono::milliseconds delay) {
  if (argv.empty()) return false;
  // Everything the children need is made before fork: after it, only calls that are safe in a
  // child of a threaded process.
  std::vector<char*> args = c_strings(argv);
  const timespec wait{static_cast<time_t>(delay.count() / 1000), static_cast<long>(delay.count() % 1000) * 1'000'000};
  sigset_t empty;
  sigemptyset(&empty);
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // The middle process: a new session, then the waiting grandchild, then gone, so that the
    // grandchild belongs to init and never to us.
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::syscall(SYS_close_range, 3U, ~0U, 0U);  // no lock or socket of ours is held while waiting
    timespec left = wait;
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace norvale::app::platform
