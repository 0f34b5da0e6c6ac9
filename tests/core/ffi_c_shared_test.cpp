// The shared library as a host outside C++ sees it: a program compiled as C runs the core end to
// end through libnorvale.so, and the library exports the C interface and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "support/child_process.h"
#include "support/dns_table.h"
#include "support/udp_dns_server.h"

namespace norvale::testing {
namespace {

constexpr uint16_t kA = 1;

TEST(SharedLibrary, CProgramRunsTheCoreEndToEnd) {
  auto table = std::make_shared<DnsTable>();
  table->add("tunnel.c-host.test", kA, dns_reply_a("tunnel.c-host.test", {192, 0, 2, 41}));
  table->add("resolve.c-host.test", kA, dns_reply_a("resolve.c-host.test", {192, 0, 2, 42}));
  UdpDnsServer server(table);

  const auto result = run_program({NORVALE_C_HOST, server.address()});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("abi 1\n"), std::string::npos) << result.output;
  // The reply packet comes from the tunnel's DNS address and carries the client's own id.
  EXPECT_NE(result.output.find("tunnel reply from 10.255.255.254:53: id=0x4321 rcode=0 a=192.0.2.41\n"),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("resolve reply: id=0x5678 rcode=0 a=192.0.2.42\n"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("events seen\n"), std::string::npos) << result.output;
  EXPECT_GE(server.query_count(), 2u);
}

TEST(SharedLibrary, ExportsOnlyTheCInterface) {
  FILE* nm = ::popen("nm -D --defined-only " NORVALE_SHARED_LIBRARY, "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> symbols;
  char line[1024];
  while (std::fgets(line, sizeof line, nm) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    if (!name.empty()) symbols.insert(name);
  }
  ASSERT_EQ(::pclose(nm), 0);
  const std::set<std::string> expected = {
      "norvale_core_abi_version",         "norvale_core_new",
      "norvale_core_free",                "norvale_core_shutdown",
      "norvale_core_submit_packet",       "norvale_core_on_path_update",
      "norvale_core_note_portal_host",    "norvale_core_on_wake",
      "norvale_core_on_sleep",            "norvale_core_set_mode",
      "norvale_core_set_protection_enabled", "norvale_core_set_warning_ca_trusted",
      "norvale_core_attach_tun_fd",       "norvale_core_detach_tun",
      "norvale_core_is_healthy",          "norvale_core_resolve",
      "norvale_core_policy",              "norvale_core_identity_status",
      "norvale_core_identity_tick",       "norvale_core_identity_adopt",
      "norvale_core_identity_note_server_rejected", "norvale_core_set_identity_delegate",
  };
  EXPECT_EQ(symbols, expected);
}

}  // namespace
}  // namespace norvale::testing
