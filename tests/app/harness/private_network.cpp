#include "harness/private_network.h"

#include <net/if.h>

#include <memory>

#include "platform/capabilities.h"
#include "platform/tun_device.h"

namespace norvale::app::testing {

namespace {

// The interfaces of this process's network namespace (if_nameindex asks the kernel, unlike
// /sys/class/net, which shows the namespace of whoever mounted it).
bool onlyLoopback() {
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) return false;
  bool only = true;
  for (const struct if_nameindex* n = names; n->if_index != 0; ++n) {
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
  if (!platform::TunDevice::open("nvprobe%d", why)) return "no TUN interface can be made here: " + why;
  return std::nullopt;
}

}  // namespace norvale::app::testing
