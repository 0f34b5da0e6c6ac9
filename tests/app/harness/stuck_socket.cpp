/*
 * Builds a listening Unix stream socket that never accepts, then fills its backlog with
 * non-blocking connections of its own; ready() is true only when the kernel refused one more with
 * EAGAIN. The listener and every queued connection stay open until the destructor closes them.
 */
#include "harness/stuck_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace norvale::app::testing {

StuckSocket::StuckSocket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that cannot fit in sun_path with its terminating NUL leaves the object not ready.
  if (path.string().size() >= sizeof address.sun_path) return;
  std::strcpy(address.sun_path, path.c_str());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 0) != 0) {
    return;
  }
  // Non-blocking connections until the kernel refuses one more: the backlog is full.
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      // Only EAGAIN means the backlog is full; any other error, or 64 connections all accepted,
      // leaves ready_ false.
      const bool full = errno == EAGAIN;
      ::close(fd);
      ready_ = full;
      return;
    }
    // Kept open: closing it would free a backlog slot.
    queued_.push_back(fd);
  }
}

StuckSocket::~StuckSocket() {
  for (const int fd : queued_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

}  // namespace norvale::app::testing
