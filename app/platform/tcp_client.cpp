/*
 * Implements a blocking-style TCP client on top of non-blocking sockets. Every wait goes through
 * waitFor, which polls the socket together with an eventfd. cancel() writes to that eventfd from
 * any thread, so a waiting call returns at once. connect resolves the host and tries each address
 * in turn. sendAll and read retry on EINTR and wait when the socket would block. Failures are
 * returned as text, never thrown.
 */
#include "platform/tcp_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace norvale::app::platform {

// If eventfd fails, cancelFd_ stays -1, and connect refuses to run.
TcpClient::TcpClient() : cancelFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TcpClient::~TcpClient() {
  if (fd_ >= 0) ::close(fd_);
  if (cancelFd_ >= 0) ::close(cancelFd_);
}

void TcpClient::cancel() {
  // exchange lets only the first cancel write. The eventfd counter is never read back, so it stays
  // readable, and every later poll sees POLLIN.
  if (cancelled_.exchange(true)) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(cancelFd_, &one, sizeof one);
}

bool TcpClient::waitFor(short events) {
  for (;;) {
    if (cancelled_) return false;
    pollfd fds[2] = {{fd_, events, 0}, {cancelFd_, POLLIN, 0}};
    // A timeout of -1 means the poll waits without limit; only readiness or cancellation ends it.
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Cancellation wins even when the socket became ready in the same poll.
    if (n < 0 || (fds[1].revents & POLLIN) != 0) return false;
    // Any revents on the socket, including POLLERR or POLLHUP, counts as ready. The caller's next
    // system call reports the actual error.
    if (fds[0].revents != 0) return true;
  }
}

std::optional<std::string> TcpClient::connect(const std::string& host, uint16_t port) {
  if (cancelFd_ < 0) return "no event descriptor";
  if (cancelled_) return "cancelled";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // AF_UNSPEC lets the resolver return both IPv4 and IPv6 addresses, and each is tried in the
  // resolver's order.
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return std::string("cannot resolve host: ") + ::gai_strerror(rc);
  }
  std::string why = "no address";
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    // The socket from a previous failed attempt is closed before this one replaces it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(found);
      return std::nullopt;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect; any other errno moves on to the
    // next address.
    if (errno != EINPROGRESS) {
      why = std::strerror(errno);
      continue;
    }
    if (!waitFor(POLLOUT)) {
      ::freeaddrinfo(found);
      return "cancelled";
    }
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR holds the outcome of the asynchronous connect once the socket becomes writable. 0
    // means the connection succeeded.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
      ::freeaddrinfo(found);
      return std::nullopt;
    }
    why = std::strerror(error != 0 ? error : errno);
  }
  ::freeaddrinfo(found);
  // why holds the failure of the last address tried, or "no address" when the resolver returned
  // none.
  return why;
}

std::optional<std::string> TcpClient::sendAll(std::string_view data) {
  if (fd_ < 0) return "not connected";
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a peer that has closed its side produce an EPIPE error instead of a
    // SIGPIPE signal to the process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(POLLOUT)) return "cancelled";
      continue;
    }
    return std::string(std::strerror(errno));
  }
  return std::nullopt;
}

TcpClient::ReadResult TcpClient::read(size_t maxBytes) {
  ReadResult result;
  if (fd_ < 0) {
    result.error = "not connected";
    return result;
  }
  // A maxBytes of 0 is read as 1. A zero-length recv would return 0, which is indistinguishable
  // from the peer closing.
  result.data.resize(maxBytes == 0 ? 1 : maxBytes);
  for (;;) {
    const ssize_t n = ::recv(fd_, result.data.data(), result.data.size(), 0 | MSG_DONTWAIT);
    if (n > 0) {
      result.data.resize(static_cast<size_t>(n));
      return result;
    }
    // recv returning 0 is an orderly shutdown by the peer: no data, complete set.
    if (n == 0) {
      result.data.clear();
      result.complete = true;
      return result;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (waitFor(POLLIN)) continue;
      result.error = "cancelled";
    } else {
      result.error = std::strerror(errno);
    }
    result.data.clear();
    return result;
  }
}

// A resolver failure gives an empty list. With no family hint, both IPv4 and IPv6 answers are
// listed as numeric text, and a repeat keeps only its first position.
std::vector<std::string> resolveHostAddresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> out;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    char text[NI_MAXHOST] = {};
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace norvale::app::platform
