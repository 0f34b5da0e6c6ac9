// Tests that make TUN interfaces and routes change the machine's network: they run only where
// that network is a private one the test owns (a namespace with loopback alone, as the test
// runs set up), and only with CAP_NET_ADMIN and a kernel that offers TUN.
#pragma once

#include <optional>
#include <string>

namespace norvale::app::testing {

// None when a TUN interface can be made in a loopback-only network here; else why not, for
// GTEST_SKIP.
std::optional<std::string> whyNoPrivateTun();

}  // namespace norvale::app::testing
