/*
 * Takes an exclusive flock without waiting and ties it to a move-only owner of the descriptor.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace norvale::app::platform {

LockedFile::LockedFile(LockedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    // Releases any lock this object already holds before taking over the other's descriptor.
    this->~LockedFile();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockedFile::~LockedFile() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

LockedFile::Attempt LockedFile::try_lock(const std::filesystem::path& path, unsigned mode) {
  // O_CREAT makes the lock file on first use; mode applies only then.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return {Outcome::unavailable, std::nullopt};
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {Outcome::acquired, LockedFile(fd)};
  // errno is saved first because close may change it. EWOULDBLOCK means another open file holds
  // the lock; any other error counts as unavailable.
  const int err = errno;
  ::close(fd);
  return {err == EWOULDBLOCK ? Outcome::held_elsewhere : Outcome::unavailable, std::nullopt};
}

}  // namespace norvale::app::platform
