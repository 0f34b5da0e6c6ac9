/*
 * Opens the kernel's TUN device, binds it to a new interface and moves IP packets through a
 * nonblocking descriptor. read() and cancel() share an eventfd and an atomic flag: cancel() sets
 * the flag and signals the eventfd, which wakes a read() waiting in poll. write() waits up to one
 * second for room each time the device reports it full.
 */
#include "platform/tun_device.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace norvale::app::platform {

bool TunDevice::available() {
  struct stat info {};
  return ::stat(devicePath, &info) == 0 && S_ISCHR(info.st_mode);
}

std::unique_ptr<TunDevice> TunDevice::open(const std::string& nameTemplate, std::string& error) {
  // IFNAMSIZ counts the terminator, so 15 characters is the longest name.
  if (nameTemplate.empty() || nameTemplate.size() >= IFNAMSIZ) {
    error = "the interface name must have 1 to 15 characters";
    return nullptr;
  }
  // O_NONBLOCK lets read() wait in poll on both descriptors; a blocking read could not be woken by
  // cancel().
  const int fd = ::open(devicePath, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = std::string(devicePath) + ": " + std::strerror(errno);
    return nullptr;
  }
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The zeroed request keeps the last byte as the terminator.
  std::strncpy(request.ifr_name, nameTemplate.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    error = std::string("cannot create the TUN interface: ") + std::strerror(errno) +
            (errno == EPERM ? " (it needs CAP_NET_ADMIN)" : "");
    ::close(fd);
    return nullptr;
  }
  // The kernel writes the name it chose back into ifr_name, so a template with %d comes back with
  // its number filled in.
  return std::unique_ptr<TunDevice>(new TunDevice(fd, request.ifr_name));
}

TunDevice::TunDevice(int fd, std::string name)
    : fd_(fd), cancelFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), name_(std::move(name)) {}

TunDevice::~TunDevice() {
  ::close(fd_);
  if (cancelFd_ >= 0) ::close(cancelFd_);
}

void TunDevice::cancel() {
  // Only the first call writes to the eventfd; the counter stays nonzero, so every later poll also
  // sees it readable.
  if (cancelled_.exchange(true)) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(cancelFd_, &one, sizeof one);
}

std::optional<std::vector<uint8_t>> TunDevice::read() {
  // Large enough for any IPv4 packet, whose length field tops out at 65,535.
  std::vector<uint8_t> packet(65'536);
  for (;;) {
    if (cancelled_) return std::nullopt;
    const ssize_t n = ::read(fd_, packet.data(), packet.size());
    if (n > 0) {
      packet.resize(static_cast<size_t>(n));
      return packet;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means nothing is queued yet, and a zero-byte read also falls through; both wait in
    // poll below.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {cancelFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return std::nullopt;
    // Cancellation wins over a packet that arrived at the same moment.
    if ((fds[1].revents & POLLIN) != 0) return std::nullopt;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return std::nullopt;
  }
}

bool TunDevice::write(std::span<const uint8_t> packet) {
  for (;;) {
    const ssize_t n = ::write(fd_, packet.data(), packet.size());
    // A short write counts as a failure.
    if (n >= 0) return static_cast<size_t>(n) == packet.size();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd_, POLLOUT, 0};
      // A timeout after 1000 ms, or a poll error, gives up with false.
      if (::poll(&p, 1, 1000) <= 0) return false;
      continue;
    }
    return false;
  }
}

}  // namespace norvale::app::platform
