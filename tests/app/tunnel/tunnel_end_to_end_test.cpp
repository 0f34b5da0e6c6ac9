// End to end in the test's network namespace: the application's protection controller, over the
// Linux tunnel system, starts the real tunnel host; the host makes a TUN interface with the
// tunnel DNS route; a DNS query sent to 10.255.255.254 is answered over DNS over HTTPS by the
// loopback DoH server with the test PKI; the controller sees "protectedDoH" through
// "getExtensionState"; turning protection off stops the host and the interface and its route go.
// Needs root (or CAP_NET_ADMIN), a kernel with TUN and a network namespace of its own; skipped
// with the reason otherwise.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "harness/child_process.h"
#include "harness/private_network.h"
#include "harness/test_authority.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/linux_tunnel_system.h"
#include "protection/protection_fixture.h"
#include "support/dns_table.h"
#include "support/doh_server.h"
#include "support/test_pki.h"

namespace norvale::app {
namespace {

using namespace std::chrono_literals;

// The routing table holds a route to the address (as /proc/net/route writes it, host order hex).
bool routeTo(std::string_view littleEndianHex) {
  const std::string routes = platform::read_file("/proc/net/route", 1 << 20).value_or("");
  return routes.find(littleEndianHex) != std::string::npos;
}

class TunnelEndToEndTest : public testing::ProtectionFixture {
 protected:
  void SetUp() override {
    if (const std::optional<std::string> why = testing::whyNoPrivateTun()) GTEST_SKIP() << *why;

    norvale::testing::DohServerOptions options;
    norvale::testing::use_test_pki(options);
    options.client_cert = norvale::testing::ClientCertMode::None;
    doh = std::make_unique<norvale::testing::DohServer>(options);
    doh->table().add("e2e.norvale.test", 1,
                     norvale::testing::dns_reply_a("e2e.norvale.test", {192, 0, 2, 55}));
    const std::filesystem::path ca = p.dir / "roots.pem";
    std::ofstream(ca) << testing::toPem(norvale::testing::TestPki::get().root_der);

    platform::LinuxTunnelSettings settings;
    settings.stateFolder = p.dir / "tunnel";
    settings.hostProgram = NORVALE_TUNNEL_EXE;
    settings.hostArguments = {"--resolver", "127.0.0.1:" + std::to_string(doh->port()), "--ca-file", ca.string(),
                              "--notify-dir", notifyFolder().string(), "--app-state", (p.dir / "app").string()};
    settings.hostEnvironment = testing::environmentUnder(p.dir / "host");
    settings.pollInterval = 50ms;
    linux = platform::LinuxTunnelSystem::create(p.bus, settings);
  }

  void TearDown() override {
    // Whatever happened above, no host outlives the test.
    if (!linux) return;
    const std::optional<std::string> pid =
        platform::read_file(platform::TunnelHostFiles::pid(linux->hostFolder()), 32);
    if (pid && linux->hostStatus() != platform::TunnelStatus::disconnected) ::kill(std::stoi(*pid), SIGTERM);
    testing::eventually([&] { return linux->hostStatus() == platform::TunnelStatus::disconnected; }, 20s);
  }

  std::filesystem::path notifyFolder() { return p.dir / "run" / "notifications"; }

  protection::ProtectionManager::Dependencies linuxDependencies() {
    protection::ProtectionManager::Dependencies d = dependencies();
    d.tunnels = linux;
    d.crossProcess = &folderNotifier;
    return d;
  }

  // Runs the main loop, moving virtual time along, until `done` holds (a guard of 60 s real time).
  bool drive(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < limit) {
      if (!p.loop.run_until(done, 50ms)) p.loop.advance(100ms);
    }
    return done();
  }

  // One DNS query from a client of this machine to the tunnel's DNS address: the answer's bytes.
  std::optional<platform::Bytes> askTunnelDns(uint16_t id, std::string_view name) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    ::inet_pton(AF_INET, "10.255.255.254", &to.sin_addr);
    const platform::Bytes query = norvale::testing::dns_query(id, name, 1);
    ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    platform::Bytes answer(4096);
    const ssize_t n = ::recv(fd, answer.data(), answer.size(), 0);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    answer.resize(static_cast<size_t>(n));
    return answer;
  }

  std::unique_ptr<norvale::testing::DohServer> doh;
  platform::FolderNotifier folderNotifier{notifyFolder()};
  std::shared_ptr<platform::LinuxTunnelSystem> linux;
};

TEST_F(TunnelEndToEndTest, EnablingProtectionStartsTheHostAndDnsThroughTheTunnelIsAnsweredOverDoh) {
  trust->trusted = true;  // the warning authority is trusted: a protected core says "protected"
  activationFinishes();
  pm = protection::ProtectionManager::create(linuxDependencies());
  pm->enableProtection();
  ASSERT_TRUE(drive([&] { return pm->extensionState.get() == menubar::ExtensionState::protectedDoH; }))
      << "state " << pm->extensionState.get().rawValue() << "; host log:\n"
      << platform::read_file(platform::TunnelHostFiles::log(linux->hostFolder()), 1 << 20).value_or("");
  EXPECT_TRUE(pm->isProtected.get());

  const unsigned index = ::if_nametoindex("norvale0");
  EXPECT_NE(index, 0u);
  EXPECT_TRUE(routeTo("FEFFFF0A"));  // 10.255.255.254

  const std::optional<platform::Bytes> answer = askTunnelDns(0x3737, "e2e.norvale.test");
  ASSERT_TRUE(answer);
  ASSERT_GE(answer->size(), 16u);
  EXPECT_EQ((*answer)[0], 0x37);
  EXPECT_EQ((*answer)[1], 0x37);
  EXPECT_EQ((*answer)[3] & 0x0F, 0);  // NOERROR
  EXPECT_EQ(platform::Bytes(answer->end() - 4, answer->end()), (platform::Bytes{192, 0, 2, 55}));
  ASSERT_FALSE(doh->requests().empty());
  EXPECT_EQ(doh->requests().back().path, "/dns-query");

  pm->disableProtection();
  ASSERT_TRUE(drive([&] { return linux->hostStatus() == platform::TunnelStatus::disconnected; }));
  EXPECT_EQ(::if_nametoindex("norvale0"), 0u);
  EXPECT_FALSE(routeTo("FEFFFF0A"));
  EXPECT_FALSE(std::filesystem::exists(platform::TunnelHostFiles::pid(linux->hostFolder())));
  EXPECT_FALSE(std::filesystem::exists(platform::TunnelHostFiles::socket(linux->hostFolder())));
  EXPECT_EQ(pm->extensionState.get(), menubar::ExtensionState::disabled);
}

}  // namespace
}  // namespace norvale::app
