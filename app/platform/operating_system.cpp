/*
 * Answers questions about the running system: the kernel's name and release from uname, and
 * whether this process's effective or supplementary groups include a named group, looked up in the
 * group database.
 */
#include "platform/operating_system.h"

#include <grp.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace norvale::app::platform {

std::string operatingSystemVersionString() {
  struct utsname names {};
  if (::uname(&names) != 0) return "unknown";
  return std::string(names.sysname) + " " + names.release;
}

bool memberOfAnyGroup(std::initializer_list<std::string_view> names) {
  // A size of 0 only counts; the second call may return fewer, so the vector shrinks to that, and
  // an error leaves it empty.
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<size_t>(std::max(count, 0)));
  if (count > 0) groups.resize(static_cast<size_t>(std::max(::getgroups(count, groups.data()), 0)));
  // Added because the supplementary list may leave out the effective group.
  groups.push_back(::getegid());
  std::vector<char> buffer(16 * 1024);
  for (std::string_view name : names) {
    const std::string wanted(name);
    group entry {};
    group* found = nullptr;
    int rc;
    // A group with many members needs more room than the first guess.
    while ((rc = ::getgrnam_r(wanted.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (size_t{1} << 24)) {
      buffer.resize(buffer.size() * 2);
    }
    if (rc == 0 && found != nullptr && std::find(groups.begin(), groups.end(), found->gr_gid) != groups.end()) {
      return true;
    }
  }
  return false;
}

}  // namespace norvale::app::platform
