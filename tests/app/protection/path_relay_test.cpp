/*
 * Tests PathRelay, which takes paths from a scripted monitor and turns each into a PathSnapshot
 * using the current interface addresses. It forwards changed snapshots and changed
 * TLS-interception advisory flags to a recording core, and hands every path, changed or not, to
 * its portal probe runner. The fixture wires the relay through PathRelay::Parts with lambdas, so
 * tests can change the addresses between deliveries and capture each probe's completion to answer
 * it by hand. settle() drains the relay's queue and then the runner's, so work the relay passes on
 * has been queued before the runner is drained.
 */
#include "protection/path_relay.h"

#include <gtest/gtest.h>

#include "harness/recording_core.h"
#include "harness/test_platform.h"

namespace norvale::app::protection {
namespace {

using namespace std::chrono_literals;
using platform::InterfaceAddress;
using platform::InterfaceType;
using platform::NetworkPath;

// Wi-Fi en0 always comes first and the extra interfaces follow it. The network identifier lists
// interfaces in path order.
NetworkPath wifiPath(std::vector<platform::NetworkInterface> extra = {}) {
  NetworkPath path;
  path.status = NetworkPath::Status::satisfied;
  path.availableInterfaces = {{"en0", InterfaceType::wifi}};
  path.availableInterfaces.insert(path.availableInterfaces.end(), extra.begin(), extra.end());
  return path;
}

class PathRelayTest : public ::testing::Test {
 protected:
  PathRelayTest() {
    PathRelay::Parts parts;
    parts.core = core;
    // The tunnel's own addresses. One of them is the derived gateway in the resolver test below.
    parts.ownTunAddresses = {"10.0.0.2", "192.168.7.1"};
    parts.monitor = monitor;
    parts.advisory = &advisory;
    parts.probe = {.probeURL = "http://127.0.0.1/probe", .vendorDomain = "norvale.test"};
    parts.clocks = p.loop.shared_virtual_clocks();
    // Captures this, so each call reads the fixture's current list, which tests change between
    // deliveries.
    parts.addresses = [this] { return addresses; };
    // Keeps each completion for the test to call later and returns an empty handle, so no real
    // network is touched.
    parts.prober = [this](const std::string&, platform::Nanos, std::function<void(PortalProbeVerdict)> done) {
      probes.push_back(std::move(done));
      return std::shared_ptr<void>();
    };
    // Members are destroyed in reverse order, so relay, declared last, goes before the core,
    // monitor and advisory it points at.
    relay = std::make_unique<PathRelay>(std::move(parts));
  }
  // Lets a path through the relay and its probe runner.
  void deliver(const NetworkPath& path) {
    monitor->setPath(path);
    settle();
  }
  void settle() {
    relay->queue().sync([] {});
    relay->probeRunner().queue().sync([] {});
  }

  testing::TestPlatform p;
  std::shared_ptr<testing::RecordingCore> core = std::make_shared<testing::RecordingCore>();
  std::shared_ptr<platform::ScriptedPathMonitor> monitor = std::make_shared<platform::ScriptedPathMonitor>(wifiPath());
  support::TlsInterceptionAdvisory advisory{p.preferences, p.loop.shared_virtual_clocks(), p.log};
  // One IPv4 address on en0 in a /24. The expected network identifier and DNS server below follow
  // from it.
  NetworkResolvers::AddressList addresses =
      std::vector<InterfaceAddress>{{"en0", true, false, false, InterfaceAddress::Family::ipv4, "192.168.1.23",
                                     "255.255.255.0"}};
  std::vector<std::function<void(PortalProbeVerdict)>> probes;
  std::unique_ptr<PathRelay> relay;
};

TEST_F(PathRelayTest, TheFirstPathSendsSnapshotAndAdvisoryAsTheTableSays) {
  relay->start();
  settle();
  ASSERT_EQ(core->paths().size(), 1u);
  const PathSnapshot sent = core->paths()[0];
  // The identifier combines the interface type and name, bracketed flags and the interface
  // address.
  EXPECT_EQ(sent.networkId, "wifi:en0[--s]@192.168.1.23");
  EXPECT_EQ(sent.interfaceSignature, sent.networkId);
  EXPECT_TRUE(sent.satisfied);
  EXPECT_TRUE(sent.validated);
  EXPECT_FALSE(sent.captivePortal);
  EXPECT_EQ(sent.dnsServers, std::vector<std::string>{"192.168.1.1"});
  EXPECT_TRUE(sent.searchDomains.empty());
  // The first path also sends the advisory flag once, even though it is off.
  EXPECT_EQ(core->advisories(), std::vector<bool>{false});
  EXPECT_EQ(relay->currentSnapshot(), sent);

  // An unsatisfied path with no usable interface on a machine without such addresses.
  addresses = std::vector<InterfaceAddress>{};
  NetworkPath down;
  down.availableInterfaces = {{"lo", InterfaceType::loopback}};
  down.isExpensive = true;
  deliver(down);
  // The loopback interface is left out, so nothing precedes the brackets.
  EXPECT_EQ(core->paths().back().networkId, "[x-u]@none");
  EXPECT_FALSE(core->paths().back().satisfied);
}

TEST_F(PathRelayTest, AnIdenticalPathIsNotSentButStillReachesTheProbeRunner) {
  relay->start();
  settle();
  ASSERT_EQ(probes.size(), 1u);  // a new Wi-Fi network is probed at once
  // Answering frees the runner, so the later recheck is not blocked by a probe in flight.
  probes[0](PortalProbeVerdict::noPortal());
  settle();
  p.clocks.advance(120s);  // past the recheck's cool-down
  deliver(wifiPath());
  // The snapshot equals the last one sent, so the core gets nothing new.
  EXPECT_EQ(core->paths().size(), 1u);
  EXPECT_EQ(probes.size(), 2u);  // the runner saw the second path: a recheck
}

TEST_F(PathRelayTest, TunnelInterfacesLeaveTheSignatureAloneButOwnAddressesDoNot) {
  relay->start();
  settle();
  // Tunnel-like and loopback interfaces are left out of the identifier, so it stays unchanged and
  // no snapshot is sent.
  deliver(wifiPath({{"utun3", InterfaceType::other},
                    {"ipsec0", InterfaceType::other},
                    {"wg0", InterfaceType::other},
                    {"norvale0", InterfaceType::other},
                    {"lo", InterfaceType::loopback}}));
  EXPECT_EQ(core->paths().size(), 1u);

  deliver(wifiPath({{"eth0", InterfaceType::wiredEthernet}, {"ppp0", InterfaceType::cellular}}));
  ASSERT_EQ(core->paths().size(), 2u);
  // Wired and cellular interfaces are added after Wi-Fi, in the order the path lists them.
  EXPECT_EQ(core->paths().back().networkId, "wifi:en0,wired:eth0,cell:ppp0[--s]@192.168.1.23");

  // Changing only the address changes the identifier and sends a third snapshot.
  addresses->front().address = "192.168.1.24";
  deliver(wifiPath({{"eth0", InterfaceType::wiredEthernet}, {"ppp0", InterfaceType::cellular}}));
  ASSERT_EQ(core->paths().size(), 3u);
  EXPECT_EQ(core->paths().back().networkId, "wifi:en0,wired:eth0,cell:ppp0[--s]@192.168.1.24");
}

TEST_F(PathRelayTest, TheTunnelsOwnAddressIsNeverTheReportedResolver) {
  // The subnet's .1 address is one of ownTunAddresses, so it is not reported. The reported server
  // stays 192.168.1.1.
  addresses->front().address = "192.168.7.20";  // the gateway is 192.168.7.1, one of the tunnel's own
  relay->start();
  settle();
  EXPECT_EQ(core->paths().back().dnsServers, std::vector<std::string>{"192.168.1.1"});
  addresses->front().address = "192.168.8.20";
  deliver(wifiPath());
  // Once the .1 of the new subnet is no longer one of the tunnel's own addresses, it is reported.
  EXPECT_EQ(core->paths().back().dnsServers, std::vector<std::string>{"192.168.8.1"});
}

TEST_F(PathRelayTest, AnAdvisoryThatTurnsOnReachesTheCoreOnlyWithTheNextPath) {
  relay->start();
  settle();
  // Recording a vendor host turns the advisory on, but nothing is pushed to the core on its own.
  advisory.record("api.norvale.test");
  settle();
  EXPECT_EQ(core->advisories(), std::vector<bool>{false});
  deliver(wifiPath());  // the same path: no snapshot, but the advisory
  EXPECT_EQ(core->paths().size(), 1u);
  EXPECT_EQ(core->advisories(), (std::vector<bool>{false, true}));
  // An unchanged flag is not sent again.
  deliver(wifiPath());
  EXPECT_EQ(core->advisories(), (std::vector<bool>{false, true}));
  p.clocks.advance(600s);  // ten minutes later it no longer counts
  deliver(wifiPath());
  // The expired flag is a change, so false is sent.
  EXPECT_EQ(core->advisories(), (std::vector<bool>{false, true, false}));
}

TEST_F(PathRelayTest, AStoppedRelayForwardsNothingMore) {
  relay->start();
  settle();
  relay->stop();
  // stop() cancels the monitor.
  EXPECT_TRUE(monitor->cancelled());
  // A path set on the monitor after the stop is not forwarded.
  deliver(wifiPath({{"eth0", InterfaceType::wiredEthernet}}));
  EXPECT_EQ(core->paths().size(), 1u);
}

}  // namespace
}  // namespace norvale::app::protection
