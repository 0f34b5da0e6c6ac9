/*
 * Reads and narrows the process's capability sets through the raw capget and capset system calls
 * with version-3 headers, which carry two 32-bit words for each set. keepOnlyNetAdmin first trims
 * the bounding set, then replaces permitted, effective and inheritable with CAP_NET_ADMIN alone,
 * and only then raises it as ambient.
 */
#include "platform/capabilities.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace norvale::app::platform {

namespace {

struct CapabilitySets {
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

bool read(CapabilitySets& sets) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, sets.data) == 0;
}

bool holds(const CapabilitySets& sets, int cap, uint32_t __user_cap_data_struct::*set) {
  // Capability n lives in word n / 32 at bit n % 32: capability 35 is word 1, bit 3.
  return (sets.data[cap / 32].*set & (1u << (cap % 32))) != 0;
}

int lastCapability() {
  // The kernel's highest capability number; the drop loop runs up to and including it.
  std::ifstream in("/proc/sys/kernel/cap_last_cap");
  int last = 40;
  in >> last;
  return last;
}

}  // namespace

bool runsAsRoot() { return ::geteuid() == 0; }

bool hasNetAdmin() {
  CapabilitySets sets;
  return read(sets) && holds(sets, CAP_NET_ADMIN, &__user_cap_data_struct::effective);
}

std::optional<std::string> keepOnlyNetAdmin() {
  CapabilitySets sets;
  if (!read(sets)) return std::string("capget: ") + std::strerror(errno);
  if (!holds(sets, CAP_NET_ADMIN, &__user_cap_data_struct::permitted)) return "the process lacks CAP_NET_ADMIN";
  // The bounding set first, while CAP_SETPCAP (if held) is still there. Without it the
  // bounding set stays, which is harmless: the permitted set below is what counts.
  if (holds(sets, CAP_SETPCAP, &__user_cap_data_struct::effective)) {
    for (int cap = 0; cap <= lastCapability(); ++cap) {
      // The result of each single drop is ignored.
      if (cap != CAP_NET_ADMIN) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    }
  }
  CapabilitySets only;
  const uint32_t bit = 1u << (CAP_NET_ADMIN % 32);
  only.data[CAP_NET_ADMIN / 32].permitted = bit;
  only.data[CAP_NET_ADMIN / 32].effective = bit;
  // Inheritable must hold CAP_NET_ADMIN too, because the kernel raises an ambient capability only
  // when it is both permitted and inheritable.
  only.data[CAP_NET_ADMIN / 32].inheritable = bit;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  if (::syscall(SYS_capset, &header, only.data) != 0) return std::string("capset: ") + std::strerror(errno);
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) != 0) {
    return std::string("ambient CAP_NET_ADMIN: ") + std::strerror(errno);
  }
  return std::nullopt;
}

}  // namespace norvale::app::platform
