/*
 * Works out the network path, meaning which interfaces are up and running, their types, and
 * whether a non-loopback one carries a default route, and hands it to a handler on an executor.
 * readSystemPath does the reading, from interface ioctls and the /proc routing tables.
 * SystemPathMonitor runs a watcher thread on a netlink socket subscribed to link, address and
 * route changes; a wake-up only schedules a delayed delivery, which rereads the whole path on the
 * executor, so a burst of changes gives one read. ScriptedPathMonitor delivers the paths tests set
 * through the same executor. In both monitors, cancel clears a shared alive flag that silences
 * deliveries already queued.
 */
#include "platform/path_monitor.h"

// net/if.h before the kernel's headers, which then leave out what it already declares.
#include <net/if.h>
#include <net/if_arp.h>
// clang-format off
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/wireless.h>
// clang-format on
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace norvale::app::platform {

using namespace std::chrono_literals;

bool NetworkPath::usesInterfaceType(InterfaceType type) const {
  for (const NetworkInterface& i : availableInterfaces) {
    if (i.type == type) return true;
  }
  return false;
}

// ---- ScriptedPathMonitor ----

void ScriptedPathMonitor::start(Executor& queue, Handler handler) {
  NetworkPath first;
  {
    std::lock_guard lock(mu_);
    queue_ = &queue;
    handler_ = std::move(handler);
    first = current_;
  }
  // The first path is copied under the lock and delivered after it is released, since deliver
  // takes the same lock.
  deliver(std::move(first));
}

void ScriptedPathMonitor::cancel() {
  std::lock_guard lock(mu_);
  // Clearing the shared flag also silences deliveries already posted to the executor.
  cancelled_ = true;
  *alive_ = false;
}

NetworkPath ScriptedPathMonitor::currentPath() const {
  std::lock_guard lock(mu_);
  return current_;
}

void ScriptedPathMonitor::setPath(NetworkPath path) {
  {
    std::lock_guard lock(mu_);
    // Stored even before start, so start delivers the latest path.
    current_ = path;
  }
  deliver(std::move(path));
}

void ScriptedPathMonitor::deliver(NetworkPath path) {
  std::lock_guard lock(mu_);
  // Before start or after cancel nothing is posted; the task carries copies of the flag and
  // handler instead of touching the monitor.
  if (queue_ == nullptr || cancelled_) return;
  queue_->post([alive = alive_, handler = handler_, path = std::move(path)] {
    if (*alive) handler(path);
  });
}

// ---- reading the system's path ----

namespace {

struct Socket {
  // A plain datagram socket, used only as the handle for the interface ioctls.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

InterfaceType typeOf(int fd, const std::string& name, short flags) {
  if ((flags & IFF_LOOPBACK) != 0) return InterfaceType::loopback;
  iwreq wireless{};
  // Copying at most IFNAMSIZ - 1 bytes leaves the zeroed last byte as the terminator.
  std::strncpy(wireless.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // Tried before the hardware check, since wireless cards also report an Ethernet hardware type;
  // the call succeeds only for interfaces with wireless extensions.
  if (::ioctl(fd, SIOCGIWNAME, &wireless) == 0) return InterfaceType::wifi;
  ifreq hw{};
  std::strncpy(hw.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFHWADDR, &hw) == 0 && hw.ifr_hwaddr.sa_family == ARPHRD_ETHER) {
    return InterfaceType::wiredEthernet;
  }
  return InterfaceType::other;
}

// Interfaces with a default route in the main tables (/proc/net is this network namespace's).
std::set<std::string> defaultRouteInterfaces() {
  constexpr unsigned long routeUp = 0x0001;
  constexpr unsigned long routeReject = 0x0200;
  std::set<std::string> out;
  std::ifstream v4("/proc/net/route");
  std::string line;
  // Discards the column header line.
  std::getline(v4, line);  // the header
  while (std::getline(v4, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    const unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
    // A default route has an all-zero destination and mask; it counts only when it is up and is
    // not a reject route.
    if (destination == "00000000" && mask == "00000000" && (f & routeUp) != 0 && (f & routeReject) == 0) {
      out.insert(iface);
    }
  }
  // This table has no header line; a default route here has a 32-digit zero destination and prefix
  // length 00.
  std::ifstream v6("/proc/net/ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream fields(line);
    std::string destination, prefix, source, sourcePrefix, next, metric, refcnt, use, flags, iface;
    if (!(fields >> destination >> prefix >> source >> sourcePrefix >> next >> metric >> refcnt >> use >> flags >>
          iface)) {
      continue;
    }
    const unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
    if (destination == std::string(32, '0') && prefix == "00" && (f & routeUp) != 0 && (f & routeReject) == 0) {
      out.insert(iface);
    }
  }
  return out;
}

}  // namespace

NetworkPath readSystemPath() {
  NetworkPath path;
  Socket sock;
  // Without a socket the path keeps its defaults and lists no interfaces.
  if (sock.fd < 0) return path;
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) return path;
  // The list ends with an entry whose index is 0.
  for (const struct if_nameindex* it = names; it->if_index != 0 && it->if_name != nullptr; ++it) {
    const std::string name = it->if_name;
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(sock.fd, SIOCGIFFLAGS, &request) != 0) continue;
    const short flags = request.ifr_flags;
    // Only interfaces that are both switched up and running are listed.
    if ((flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0) continue;
    path.availableInterfaces.push_back({name, typeOf(sock.fd, name, flags)});
  }
  if_freenameindex(names);
  const std::set<std::string> defaults = defaultRouteInterfaces();
  for (const NetworkInterface& i : path.availableInterfaces) {
    // Becomes satisfied when a listed non-loopback interface has a default route; a route on a
    // down interface is ignored because that interface was never listed.
    if (i.type != InterfaceType::loopback && defaults.contains(i.name)) path.status = NetworkPath::Status::satisfied;
  }
  return path;
}

// ---- SystemPathMonitor ----

SystemPathMonitor::~SystemPathMonitor() { cancel(); }

void SystemPathMonitor::start(Executor& queue, Handler handler) {
  {
    std::lock_guard lock(state_->mu);
    state_->queue = &queue;
    state_->handler = std::move(handler);
  }
  const int nl = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (nl >= 0) {
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Subscribing to the link, address and route groups wakes the watcher on any change that could
    // alter the path.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    // The eventfd lets cancel wake the watcher out of its poll.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ >= 0 && ::bind(nl, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
      // If the eventfd or bind fails, no watcher runs, and the one delivery posted below is all
      // the handler gets.
      watcher_ = std::thread([this, nl] { watch(nl); });
    } else {
      ::close(nl);
    }
  }
  // Posted whether or not watching started, so the handler receives at least one path.
  queue.post([state = state_] { deliver(state); });  // the first path, at once
}

void SystemPathMonitor::cancel() {
  // Cleared before the join, so deliveries already queued do nothing.
  state_->alive = false;
  if (watcher_.joinable()) {
    const uint64_t one = 1;
    // Makes the eventfd readable, which ends the watcher's loop.
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    watcher_.join();
  }
  if (wakeFd_ >= 0) {
    ::close(wakeFd_);
    wakeFd_ = -1;
  }
}

NetworkPath SystemPathMonitor::currentPath() const { return readSystemPath(); }

void SystemPathMonitor::deliver(const std::shared_ptr<State>& state) {
  Handler handler;
  {
    std::lock_guard lock(state->mu);
    // Clearing pending before the read lets a change arriving during the read schedule another
    // delivery.
    state->pending = false;
    handler = state->handler;
  }
  if (!state->alive || !handler) return;
  const NetworkPath path = readSystemPath();
  // Checked again because cancel may run on another thread while the path is being read.
  if (state->alive) handler(path);
}

void SystemPathMonitor::schedule(const std::shared_ptr<State>& state) {
  std::lock_guard lock(state->mu);
  // Only one delivery waits at a time; changes within its 100 ms wait fold into it.
  if (state->pending || state->queue == nullptr || !state->alive) return;
  state->pending = true;
  state->queue->post_after(100ms, [state] { deliver(state); });
}

void SystemPathMonitor::watch(int netlinkFd) {
  std::vector<char> buffer(16384);
  for (;;) {
    pollfd fds[2] = {{netlinkFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // Waits with no timeout for either a notice or the wake-up.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The wake-up takes precedence over notices still pending.
    if ((fds[1].revents & POLLIN) != 0) break;
    if ((fds[0].revents & POLLIN) == 0) break;  // an error on the netlink socket
    // The notices only say that something changed: the path is read afresh. An overrun
    // (ENOBUFS) says the same.
    for (;;) {
      const ssize_t n = ::recv(netlinkFd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      // Drains everything queued without blocking; the contents are discarded.
      if (n > 0 || (n < 0 && (errno == ENOBUFS || errno == EINTR))) continue;
      break;
    }
    schedule(state_);
  }
  ::close(netlinkFd);
}

}  // namespace norvale::app::platform
