/*
 * Checks whether a test may make TUN interfaces in a network of its own, and moves the calling
 * thread into a fresh network namespace while a PrivateNetworkNamespace lives. whyNoPrivateTun
 * runs its checks cheapest first and ends by really opening a probe interface. enter keeps a
 * handle on the thread's former namespace, taken before unshare, and the destructor hands that
 * handle to setns to go back. ip starts the system ip tool from the same thread, so the tool sees
 * the private namespace and not the process's other one.
 */
#include "harness/private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/capabilities.h"
#include "platform/process_runner.h"
#include "platform/tun_device.h"

namespace norvale::app::testing {

namespace {

// The interfaces of this process's network namespace (if_nameindex asks the kernel, unlike
// /sys/class/net, which shows the namespace of whoever mounted it).
bool onlyLoopback() {
  // The list ends with an entry whose index is 0; a null result means the kernel could not be
  // asked, which counts as not loopback-only, so the caller skips.
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) return false;
  bool only = true;
  for (const struct if_nameindex* n = names; n->if_index != 0; ++n) {
    // Any interface besides lo, for example eth0 next to lo, marks the network as shared.
    if (std::string(n->if_name) != "lo") only = false;
  }
  ::if_freenameindex(names);
  return only;
}

}  // namespace

std::optional<std::string> whyNoPrivateTun() {
  if (!platform::TunDevice::available()) return "this kernel offers no TUN device (/dev/net/tun)";
  if (!platform::hasNetAdmin()) return "making a TUN interface needs root or CAP_NET_ADMIN";
  if (!onlyLoopback()) {
    return "the network here is not a private one with loopback alone (run the tests in their "
           "own network namespace: unshare -n)";
  }
  std::string why;
  // Opening a real interface catches refusals the checks above cannot see; %d lets the kernel
  // choose a free number, and the open's own reason is added to the message.
  if (!platform::TunDevice::open("nvprobe%d", why)) return "no TUN interface can be made here: " + why;
  return std::nullopt;
}

std::unique_ptr<PrivateNetworkNamespace> PrivateNetworkNamespace::enter(std::string& why) {
  // thread-self names this thread's namespace, which is the one unshare below changes; O_CLOEXEC
  // keeps the handle out of child processes such as the ip tool.
  const int original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (original < 0) {
    why = std::string("no network namespace to return to: ") + std::strerror(errno);
    return nullptr;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    why = std::string("no private network namespace: ") + std::strerror(errno);
    ::close(original);
    // The saved handle is closed first, so a failed enter leaves no descriptor open.
    return nullptr;
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<PrivateNetworkNamespace>(new PrivateNetworkNamespace(original));
}

PrivateNetworkNamespace::~PrivateNetworkNamespace() {
  // Must run on the thread that called enter, since only that thread moved; a failure is recorded
  // as a non-fatal test failure instead of being thrown from a destructor.
  EXPECT_EQ(::setns(original_, CLONE_NEWNET), 0) << std::strerror(errno);
  ::close(original_);
}

std::optional<std::string> PrivateNetworkNamespace::ip(const std::vector<std::string>& arguments) const {
  std::optional<std::string> tool;
  for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    // The first path that exists wins; the !tool test stops later candidates from replacing it.
    if (!tool && std::filesystem::exists(candidate)) tool = candidate;
  }
  if (!tool) return std::string("no ip tool");
  platform::ProcessRequest request;
  request.argv = {*tool};
  request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
  request.deadline = std::chrono::seconds(60);
  // Started from this thread, the tool runs in its namespace.
  const platform::ProcessResult result = platform::PosixProcessRunner().run(request);
  // A tool that ran and failed returns its error output; one that never started returns the
  // runner's own error.
  if (result.started && result.exit_status == 0) return std::nullopt;
  return result.started ? result.err : result.error;
}

}  // namespace norvale::app::testing
