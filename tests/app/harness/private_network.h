// Tests that make TUN interfaces and routes change the machine's network: they run only where
// that network is a private one the test owns (a namespace with loopback alone, as the test
// runs set up), and only with CAP_NET_ADMIN and a kernel that offers TUN.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvale::app::testing {

// None when a TUN interface can be made in a loopback-only network here; else why not, for
// GTEST_SKIP.
std::optional<std::string> whyNoPrivateTun();

// The calling thread in a network namespace of its own (loopback alone, down) while the object
// lives; the process's other threads stay where they are, and the thread returns to its former
// namespace at the end. Links made in it go with it.
class PrivateNetworkNamespace {
 public:
  // None, with the reason in `why`, when no namespace can be made here (no CAP_SYS_ADMIN).
  static std::unique_ptr<PrivateNetworkNamespace> enter(std::string& why);
  ~PrivateNetworkNamespace();
  PrivateNetworkNamespace(const PrivateNetworkNamespace&) = delete;
  PrivateNetworkNamespace& operator=(const PrivateNetworkNamespace&) = delete;

  // Runs the ip tool with these arguments from this thread, so in this namespace; none when it
  // succeeded, else what it said.
  std::optional<std::string> ip(const std::vector<std::string>& arguments) const;

 private:
  explicit PrivateNetworkNamespace(int original) : original_(original) {}
  int original_;  // the former namespace
};

}  // namespace norvale::app::testing
