#include "platform/path_monitor.h"

#include <gtest/gtest.h>

#include <mutex>

#include "harness/child_process.h"
#include "harness/private_network.h"
#include "platform/process_runner.h"
#include "platform/tun_device.h"

namespace norvale::app::platform {
namespace {

using namespace std::chrono_literals;

// The real monitor in the test's network namespace, which starts with loopback only: an
// interface that comes up, and a default route through it, are reported as they happen.
TEST(SystemPathMonitorTest, ReportsInterfacesAndTheDefaultRouteAsTheyChange) {
  if (const std::optional<std::string> why = testing::whyNoPrivateTun()) GTEST_SKIP() << *why;
  std::string why;
  std::unique_ptr<TunDevice> tun = TunDevice::open("pmtest%d", why);
  ASSERT_TRUE(tun) << why;

  SerialQueue queue("com.norvale.v2.pathrelay");
  std::mutex mu;
  std::vector<NetworkPath> paths;
  SystemPathMonitor monitor;
  monitor.start(queue, [&](const NetworkPath& path) {
    std::lock_guard lock(mu);
    paths.push_back(path);
  });
  const auto latest = [&]() -> std::optional<NetworkPath> {
    std::lock_guard lock(mu);
    return paths.empty() ? std::nullopt : std::optional(paths.back());
  };
  const auto has = [](const NetworkPath& path, const std::string& name) {
    for (const NetworkInterface& i : path.availableInterfaces) {
      if (i.name == name) return i.type == InterfaceType::other;  // a tunnel is "other"
    }
    return false;
  };
  ASSERT_TRUE(testing::eventually([&] { return latest().has_value(); }));

  PosixProcessRunner runner;
  const auto ip = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/ip");
    return runner.run({.argv = args}).exit_status == 0;
  };
  ASSERT_TRUE(ip({"link", "set", "dev", tun->name(), "up"}));
  ASSERT_TRUE(ip({"route", "add", "default", "dev", tun->name()}));
  ASSERT_TRUE(testing::eventually([&] {
    const auto path = latest();
    return path && path->satisfied() && has(*path, tun->name());
  }));
  EXPECT_EQ(monitor.currentPath(), *latest());

  const std::string name = tun->name();
  tun.reset();  // the interface goes, and the default route with it
  EXPECT_TRUE(testing::eventually([&] {
    const auto path = latest();
    return path && !path->satisfied() && !has(*path, name);
  }));
  monitor.cancel();
}

}  // namespace
}  // namespace norvale::app::platform
