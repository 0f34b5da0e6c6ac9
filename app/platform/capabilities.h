// The process's Linux capabilities: the tunnel host keeps CAP_NET_ADMIN (its TUN interface,
// addresses and routes, the WireGuard interface) and gives up every other one.
//
//   keepOnlyNetAdmin()  drops every other capability from the bounding set (where the process
//                       may), from the permitted, effective and inheritable sets, and makes
//                       CAP_NET_ADMIN ambient so the tools it runs (ip, wg) get it and no more.
//                       Why not, when the process does not hold CAP_NET_ADMIN or the kernel
//                       refuses; the capabilities it had are then left as they were.
//   hasNetAdmin()       CAP_NET_ADMIN is effective now.
//   runsAsRoot()        the effective user id is 0: a step that needs an administrator runs
//                       directly, with no helper asking for a password.
#pragma once

#include <optional>
#include <string>

namespace norvale::app::platform {

std::optional<std::string> keepOnlyNetAdmin();
bool hasNetAdmin();
bool runsAsRoot();

}  // namespace norvale::app::platform
