/*
 * Turns SIGTERM, SIGINT and SIGHUP into handler calls on a thread of this object. The constructor
 * opens a signalfd for the three signals and an eventfd used only to stop, then polls both. The
 * signals arrive on the signalfd only while blocked, so block() must have run first; the
 * destructor writes the eventfd, joins and closes both.
 */
#include "platform/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/fatal.h"

namespace norvale::app::platform {

namespace {

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void TerminationSignals::block() {
  const sigset_t set = termination_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TerminationSignals::TerminationSignals(std::function<void(int)> handler) : handler_(std::move(handler)) {
  const sigset_t set = termination_set();
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signal_fd_ < 0 || wake_fd_ < 0) fatal("cannot wait for termination signals");
  thread_ = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      // An interrupted poll is retried; any other poll failure ends the thread, and no handler
      // runs after that.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop request is checked before reading signals, so signals still pending at
      // destruction are not handled.
      if (fds[1].revents != 0) return;
      signalfd_siginfo info{};
      // The descriptor is non-blocking, so this loop drains every queued record and stops when a
      // read comes up short.
      while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        handler_(static_cast<int>(info.ssi_signo));
      }
    }
  });
}

TerminationSignals::~TerminationSignals() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(signal_fd_);
  ::close(wake_fd_);
}

}  // namespace norvale::app::platform
