// The environment report: its rules over other programs' output, the redaction and the resolver
// categories, and whole snapshots over fixture scripts that print the tools' formats.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/test_platform.h"
#include "platform/dates.h"
#include "platform/process_runner.h"
#include "support/environment_report.h"
#include "support/report_fixture.h"

namespace norvale::app::support {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Report = MacEnvironmentReport;
using Lines = std::vector<std::string>;
namespace Keys = V2Constants::DefaultsKeys;

const std::array<std::string, 4> anycast = DeploymentSettings{}.anycastServers;

TEST(ClassifyResolver, Categories) {
  const struct {
    std::string value, category;
  } cases[] = {
      {"", "none"},
      {" \t ", "none"},
      {"10.255.255.254", "norvale_tun"},
      {" 10.0.0.1\t", "norvale_tun"},
      {"fd00::ff:fe", "norvale_tun"},
      {"FD00::FF:FE", "unique_local_v6"},  // the own-address comparison is exact
      {anycast[0], "norvale_anycast"},
      {anycast[3], "norvale_anycast"},
      {"::1", "loopback_v6"},
      {"fe80::1%en0", "link_local_v6"},
      {"FE80::1", "link_local_v6"},
      {"fc00::5", "unique_local_v6"},
      {"2001:4860:4860::8888", "public_v6"},
      {"1.1.1.1", "public_cloudflare"},
      {"1.0.0.1", "public_cloudflare"},
      {"8.8.4.4", "public_google"},
      {"149.112.112.112", "public_quad9"},
      {"208.67.220.220", "public_opendns"},
      {"94.140.14.14", "public_adguard"},
      {"127.0.0.53", "loopback"},
      {"169.254.1.1", "link_local"},
      {"192.168.1.1", "private"},
      {"10.999.1.1", "private"},
      {"172.16.0.1", "private"},
      {"172.31.255.255", "private"},
      {"172..20.1.1", "private"},  // empty fields are skipped
      {"172.32.0.1", "public_other"},
      {"172.15.0.1", "public_other"},
      {"172.x.0.1", "public_other"},
      {"100.64.0.1", "cgnat"},
      {"100.127.0.1", "cgnat"},
      {"100.64.a.b", "cgnat"},  // only the second field must be numeric
      {"100.128.0.1", "public_other"},
      {"100.63.0.1", "public_other"},
      {"100.64", "public_other"},
      {"100.64.0.1.5", "public_other"},
      {"203.0.113.77", "public_other"},
      {"resolver.example", "public_other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Report::classifyResolver(c.value, anycast), c.category) << "'" << c.value << "'";
  }
}

TEST(Sanitize, AddressesFoldersAndTheFirstNamedValue) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"ether a4:83:e7:12:34:56 media", "ether [mac] media"},
      {"id A4-83-E7-12-34-5F.", "id [mac]."},
      // No boundary after the sixth pair: not a MAC address, but six groups of an IPv6 one.
      {"a4:83:e7:12:34:567", "[ipv6]"},
      {"inet 192.168.1.23 netmask", "inet [ip] netmask"},
      // Glued to a word (after a letter or "_") too, when all four parts follow; a version of
      // three parts is none.
      {"peer_192.0.2.7 node_10.0.0.5 up, ip192.168.1.1", "peer_[ip] node_[ip] up, ip[ip]"},
      {"v1.2.3.4 v1.2.3 Qt5.15.8", "v[ip] v1.2.3 Qt5.15.8"},
      {"1.2.3.4.5", "[ip].5"},
      {"1234.1.1.1", "1234.1.1.1"},
      {"nameserver[0] : 2606:4700:4700:0:0:0:0:1111", "nameserver[0] : [ipv6]"},
      {"inet6 fe80::1%en0", "inet6 [ipv6]%en0"},
      // A compressed address goes whole, its leading groups with it.
      {"nameserver[0] : 2606:4700:4700::1111", "nameserver[0] : [ipv6]"},
      {"inet6 2a02:8108:1234::1 prefixlen 64", "inet6 [ipv6] prefixlen 64"},
      {"a::b", "[ipv6]"},
      // Every form of an address goes whole, as one "[ipv6]"; its zone, prefix length and port stay.
      {"x ::1", "x [ipv6]"},
      {"resolver 2a00:1450:4001:82b::200e.", "resolver [ipv6]."},
      {"inet6 2001:db8:aaaa:bbbb:cccc::1/64 scope global", "inet6 [ipv6]/64 scope global"},
      {"via fe80::1%eth0, fe80::", "via [ipv6]%eth0, [ipv6]"},
      {"mapped ::ffff:192.0.2.1 and 64:ff9b::198.51.100.7:53", "mapped [ipv6] and [ipv6]:53"},
      {"[2001:db8::1]:443 [::]:53", "[[ipv6]]:443 [::]:53"},  // a bare "::" names nothing
      {"addr:2001:db8::1: up", "addr:[ipv6]: up"},
      // After a word character too, its first group with it; a word's hexadecimal letters before
      // "::" or ":" are no address without a digit.
      {"peer_2001:db8::1 up, wgfe80::1%wg0", "peer_[ipv6] up, wg[ipv6]%wg0"},
      {"mac_a4:83:e7:12:34:56 at_12:30:45", "mac_[mac] at_12:30:45"},
      // After a letter, a first group of all four digits is the address's, whether "::" or ":"
      // follows ("wg2001:db8::1"), and a MAC address goes whole; where hexadecimal letters make the
      // word's end unclear, the longest address wins ("ether" ends in "er", "cafe" in "2001").
      {"wg2001:db8::1 ip2001:db8::1 x2001:0db8:85a3:0:0:8a2e:370:7334", "wg[ipv6] ip[ipv6] x[ipv6]"},
      {"ether02:42:ac:11:00:02 up, cafe2001:db8::2", "ether[mac] up, cafe[ipv6]"},
      {"Board::add Reload::feed interface:dead:beef:1:2", "Board::add Reload::feed interface:[ipv6]"},
      // A name that ends in a digit before a colon stays whole: a group of fewer than four digits
      // after a letter is the name's end, not an address's first group.
      {"eth0:fe80::1 node1:fe80::2 vlan10:2001:db8::1", "eth0:[ipv6] node1:[ipv6] vlan10:[ipv6]"},
      // Four digits after a letter read as the address's first group, a name's end or not.
      {"vlan1000:2001:db8::1", "vlan[ipv6]"},
      {"Vec3::add(x)", "Vec3::add(x)"},
      {"eight 1:2:3:4:5:6:7:8, seven a4:83:e7:12:34:56:78", "eight [ipv6], seven [ipv6]"},
      {"std::vector Foo::Bar 12:34:56 12:34:56.789", "std::vector Foo::Bar 12:34:56 12:34:56.789"},
      {"2026-12-13T10:00:00+00:00 norvale[7]: up at 2001:db8::7",
       "2026-12-13T10:00:00+00:00 norvale[7]: up at [ipv6]"},
      {"addr 2001:db8:0:0:0:0:0:1 up", "addr [ipv6] up"},
      {"at 12:30:45", "at 12:30:45"},  // three groups are not an address
      {"at 12:30:45:10", "at [ipv6]"},
      {"log /Users/alice/Library/x", "log /Users/[user]/Library/x"},
      {"\"/Users/bob\" and '/Users/carol'", "\"/Users/[user]\" and '/Users/[user]'"},
      {"/Users/", "/Users/"},
      {"log /home/alice/.config/norvale", "log /home/[user]/.config/norvale"},
      {"/var/home/bob and \"/home/carol\"", "/var/home/[user] and \"/home/[user]\""},
      {"/home/", "/home/"},
      // The named-value rule: the key before the first colon, trimmed, lower-cased, cut at "[".
      {"  search domain[0] : corp.example.net", "  search domain[0] : [redacted]"},
      {"  domain   : local", "  domain   : local"},
      {"  domain   : printer.LOCAL", "  domain   : printer.LOCAL"},
      {"domain : mask.icloud.com", "domain : mask.icloud.com"},
      {"domain : notapple.com", "domain : [redacted]"},
      {"Organization: Example Corp", "Organization: [redacted]"},
      {"[Device: en7", "[Device: [redacted]"},  // the empty piece before "[" is skipped
      {"[Device]: en7", "[Device]: en7"},
      {"Hardware Port: Wi-Fi", "Hardware Port: [redacted]"},
      {"domain :   ", "domain :   "},
      {"  nameserver[0] : 10.2.3.4", "  nameserver[0] : [ip]"},
      {"options : ndots:2", "options : ndots:2"},
      // Only the first colon of the whole text is looked at.
      {"first line\nsearch domain[0] : corp.example", "first line\nsearch domain[0] : corp.example"},
      {"domain : a.example\ndomain : b.example", "domain : [redacted]"},
      {"no colon at all", "no colon at all"},
      // A value of several words is never one kept domain, whatever its last word.
      {"domain : acme-corp.example home.local", "domain : [redacted]"},
      {"domain : acme-corp.example\u00A0home.local", "domain : [redacted]"},
      // The Linux resolver tool: all search domains on one line, each judged by itself.
      {"        DNS Domain: acme-corp.example home.local", "        DNS Domain: [redacted] home.local"},
      {"DNS Domain: ~. ~lan corp.example printer.local", "DNS Domain: ~. [redacted] [redacted] printer.local"},
      {"DNS Domain: eu.norvale.example local", "DNS Domain: eu.norvale.example local"},
      // And its list of domains left unvalidated, the same way.
      {"          DNSSEC NTA: 10.in-addr.arpa secret-project.alice-corp.example local",
       "          DNSSEC NTA: [redacted] [redacted] local"},
      {"DNSSEC NTA: ~corp.example", "DNSSEC NTA: [redacted]"},
      // Its DNS-over-TLS server names, after the address.
      {"Current DNS Server: 192.168.1.1#dns.acme.example", "Current DNS Server: [ip]#[redacted]"},
      {"DNS Servers: 1.1.1.1#cloudflare-dns.com fe80::1%2#dns.acme.example 9.9.9.9",
       "DNS Servers: [ip]#[redacted] [ipv6]%2#[redacted] [ip]"},
      {"DNS Servers: [2606:4700::1111]:853#dns.norvale.example", "DNS Servers: [[ipv6]]:853#dns.norvale.example"},
      {"joined #general at 10:00", "joined #general at 10:00"},
      // A system-log line: the named value after the line's prefix, with or without the support
      // log mirror's "level/Component:".
      {"2026-01-31T08:00:00+0000 com.norvale.Norvale/support[42]: info/Diag: search domain[0] : corp.example",
       "2026-01-31T08:00:00+0000 com.norvale.Norvale/support[42]: info/Diag: search domain[0] : [redacted]"},
      {"Jan 31 08:00:00 host tunnel[9]:   DNS Domain: corp.example local",
       "Jan 31 08:00:00 host tunnel[9]:   DNS Domain: [redacted] local"},
      {"2026-01-31T08:00:00+0000 norvale[42]: nameserver[0] : 10.1.1.1",
       "2026-01-31T08:00:00+0000 norvale[42]: nameserver[0] : [ip]"},
      {"search domain[0]: corp.example", "search domain[0]: [redacted]"},  // no time: no system-log line
  };
  for (const auto& c : cases) EXPECT_EQ(Report::sanitize(c.in), c.out) << "'" << c.in << "'";
}

// Megabyte lines of the shapes that make a backtracking matcher recurse or go quadratic; the
// scanners finish them in one pass (a stack overflow or a hang would fail the test).
TEST(Sanitize, MegabyteLines) {
  constexpr size_t mb = 1 << 20;
  std::string colons;
  while (colons.size() < mb) colons += "ab:";
  std::string dots;
  while (dots.size() < mb) dots += "1.";
  std::string compressed;
  while (compressed.size() < mb) compressed += "a::";
  const struct {
    const char* name;
    std::string in;
    size_t outSize;
  } cases[] = {
      {"one word", std::string(mb, 'a'), mb},
      {"a user folder", "/Users/" + std::string(mb, 'u'), std::string("/Users/[user]").size()},
      {"colons", std::string(mb, ':'), mb},
      {"hex and colons", colons, 0},
      {"digits and dots", dots, 0},
      {"compressed groups", compressed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Report::sanitize(c.in);
    if (c.outSize) {
      EXPECT_EQ(out.size(), c.outSize);
    }
  }
}

TEST(ToolRules, ResolverStateAndServers) {
  const std::string scutil =
      "DNS configuration\n\nresolver #1\n  search domain[0] : corp.example.net\n"
      "  nameserver[0] : 192.168.1.1\n  nameserver[1] : 192.168.1.2\n  nameserver[2] :   \n"
      "  if_index : 6 (en0)\n\nresolver #2\n  nameserver[0] : 10.255.255.254\n  nameserver[1]: 1.1.1.1\n"
      "  nameservers : 9.9.9.9\n";
  const Report::Nameservers servers = Report::nameservers(scutil, ToolFormat::reference, anycast);
  EXPECT_EQ(servers.categories, (Lines{"private", "norvale_tun", "public_cloudflare"}));
  EXPECT_EQ(servers.count, 4);

  const Lines state = Report::resolverState(scutil);
  ASSERT_EQ(state.size(), 13u);  // the piece after the final line feed is no line
  EXPECT_EQ(state[1], "");
  EXPECT_EQ(state[3], "  search domain[0] : [redacted]");
  EXPECT_EQ(state[4], "  nameserver[0] : [ip]");
  std::string long_output;
  for (int i = 0; i < 70; ++i) long_output += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(Report::resolverState(long_output).size(), 60u);
  EXPECT_EQ(Report::resolverState("").size(), 0u);

  // The Linux resolver tool: "DNS Servers:" with further addresses on indented lines.
  const std::string resolvectl =
      "Global\n       Protocols: +LLMNR\nFallback DNS Servers: 8.8.8.8\n\nLink 2 (eth0)\n"
      "Current DNS Server: 192.168.1.1\n       DNS Servers: 192.168.1.1 1.1.1.1#cloudflare-dns.com\n"
      "                    [fe80::1%2]:53\n        DNS Domain: corp.example\n";
  const Report::Nameservers linux = Report::nameservers(resolvectl, ToolFormat::linuxTool, anycast);
  EXPECT_EQ(linux.categories, (Lines{"private", "public_cloudflare", "link_local_v6"}));
  EXPECT_EQ(linux.count, 3);

  EXPECT_EQ(Report::privateRelayEnabled({"  domain : MASK.icloud.com"}), true);
  EXPECT_EQ(Report::privateRelayEnabled({"resolver #3", "domain : mask-h2.icloud.com"}), true);
  EXPECT_EQ(Report::privateRelayEnabled({"domain : icloud.com"}), std::nullopt);
}

// The Linux resolver tool continues a domain list on indented lines (older versions give one
// domain a line; long lists wrap): every domain there is judged as on the list's first line, until
// a line of its own ends the list.
TEST(ToolRules, DomainListsGoOnOverTheirContinuationLines) {
  const struct {
    const char* name;
    std::string output;
    Lines state;
  } cases[] = {
      {"one search domain a line",
       "Link 2 (eth0)\n       DNS Domain: corp.example\n"
       "                   ~wrapped-domain.alice-corp.example\n                   printer.local\n"
       "                   ~.\n    DNSSEC setting: no\n",
       {"Link 2 (eth0)", "       DNS Domain: [redacted]", "                   [redacted]",
        "                   printer.local", "                   ~.", "    DNSSEC setting: no"}},
      {"a wrapped list",
       "DNS Domain: a.example ~b.example\n            ~wrapped-domain.alice-corp.example\teu.norvale.example\n",
       {"DNS Domain: [redacted] [redacted]", "            [redacted]\teu.norvale.example"}},
      {"a first line of kept domains",
       "DNS Domain: local\n            corp.example\n", {"DNS Domain: local", "            [redacted]"}},
      {"the unvalidated domains",
       "Global\n          DNSSEC NTA: 10.in-addr.arpa\n                      secret-project.alice-corp.example\n"
       "                      local\n\n                      lan\n",
       {"Global", "          DNSSEC NTA: [redacted]", "                      [redacted]", "                      local",
        "", "                      lan"}},
      // Other lists' indented lines are no domains: addresses go by the address rules.
      {"a server list after it",
       "DNS Domain: corp.example\n       DNS Servers: 192.168.1.1\n                    192.168.1.2#dns.corp.example\n",
       {"DNS Domain: [redacted]", "       DNS Servers: [ip]", "                    [ip]#[redacted]"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Report::resolverState(c.output), c.state) << c.name;
}

TEST(ToolRules, ServicesInterfacesAndRoute) {
  EXPECT_EQ(Report::networkServices("An asterisk (*) denotes that a network service is disabled.\n"
                                    "Wi-Fi\n*Bluetooth PAN\n\n  Thunderbolt Bridge \n"),
            (Lines{"Wi-Fi", "Thunderbolt Bridge"}));

  const struct {
    std::string output, line;
  } dns[] = {
      {"There aren't any DNS Servers set on Wi-Fi.\n", "Wi-Fi: dhcp"},
      {"", "Wi-Fi: manual []"},
      {"1.1.1.1\n\n 9.9.9.9 \n", "Wi-Fi: manual [public_cloudflare, public_quad9]"},
      {"Error: unknown service\n", "Wi-Fi: manual [public_v6]"},
  };
  for (const auto& c : dns) EXPECT_EQ(Report::serviceDnsLine("Wi-Fi", c.output, anycast), c.line);

  const std::string ifconfig =
      "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n\tinet 127.0.0.1 netmask 0xff000000\n"
      "en0: flags=8863<UP,BROADCAST,RUNNING> mtu 1500\n\tether a4:83:e7:12:34:56\n"
      "\tinet 192.168.1.23 netmask 0xffffff00 broadcast 192.168.1.255\n"
      "en1: flags=8863<UP> mtu 1500\n\tstatus: inactive\n"
      "utun3: flags=8051<UP,POINTOPOINT> mtu 1500\n\tinet 10.0.0.2 --> 10.0.0.1 netmask 0xffffffff";
  EXPECT_EQ(Report::activeInterfaces(ifconfig, ToolFormat::reference), (Lines{"en0", "utun3"}));
  EXPECT_EQ(Report::activeInterfaces("1: lo    inet 127.0.0.1/8 scope host lo\n"
                                     "1: lo    inet6 ::1/128 scope host \\       valid_lft forever\n"
                                     "2: eth0    inet 192.168.1.5/24 brd 192.168.1.255\n"
                                     "2: eth0    inet6 fe80::1/64 scope link\n"
                                     "2: eth0    inet 192.168.1.6/24 secondary\n3: wg0    inet 10.0.0.2/32\n"
                                     "4: docker0    inet6 FEBF::1/64 scope link\n"
                                     "5: v6only    inet6 fe80::2/64 scope link\n"
                                     "5: v6only    inet6 2001:db8::5/64 scope global\n"
                                     "6: ula    inet6 fd00::7/64 scope global\n",
                                     ToolFormat::linuxTool),
            (Lines{"eth0", "wg0", "v6only", "ula"}));

  EXPECT_EQ(Report::primaryInterface("   route to: default\n    gateway: 192.168.1.1\n  interface: en0\n",
                                     ToolFormat::reference),
            "en0");
  EXPECT_EQ(Report::primaryInterface("route to: default\n", ToolFormat::reference), "");
  EXPECT_EQ(Report::primaryInterface("default via 192.168.1.1 dev eth0 proto dhcp\n", ToolFormat::linuxTool), "eth0");
}

TEST(ToolRules, ProfilesProcessesAndProxies) {
  const struct {
    std::string output;
    Lines entries;
  } profiles[] = {
      {"", {"Unable to query profiles"}},
      {"profiles: ONLY ROOT MAY USE this verb\n", {"Profile query requires administrator privileges"}},
      {"There are no configuration profiles installed\n", {"No DNS-related configuration profiles found"}},
      {"attribute: name: Corp VPN\n", {"Profile: Corp VPN - attribute: name: Corp VPN"}},
      {"payload: com.apple.dnsSettings.managed\nattribute: name: Corp\n  DNSSettings server 10.1.2.3\n"
       "  DNSSettings server 10.1.2.3\n",
       {"Profile: Corp - DNSSettings server [ip]", "payload: com.apple.dnsSettings.managed"}},
  };
  for (const auto& c : profiles) EXPECT_EQ(Report::configurationProfiles(c.output), c.entries) << c.output;

  EXPECT_EQ(Report::dnsRelatedProcesses("COMM\n/sbin/launchd\n", ToolFormat::reference),
            (Lines{"No DNS-related processes detected"}));
  EXPECT_EQ(Report::dnsRelatedProcesses("COMM\n /usr/sbin/mDNSResponder\n/Users/alice/bin/DNSCrypt-Proxy\n"
                                        "/usr/libexec/configd\n/usr/libexec/configd\n",
                                        ToolFormat::reference),
            (Lines{"/Users/[user]/bin/DNSCrypt-Proxy", "/usr/libexec/configd", "/usr/sbin/mDNSResponder"}));
  std::string many;
  for (int i = 50; i > 0; --i) many += "/opt/unbound-" + std::to_string(100 + i) + "\n";
  const Lines first = Report::dnsRelatedProcesses(many, ToolFormat::reference);
  ASSERT_EQ(first.size(), 40u);
  EXPECT_EQ(first.front(), "/opt/unbound-101");
  EXPECT_EQ(first.back(), "/opt/unbound-140");

  // Linux's "pid ppid comm": kthreadd (pid 2) and its kernel threads are no programs.
  const std::string ps =
      "    1     0 systemd\n    2     0 kthreadd\n   98     2 kworker/R-quota_events_unbound\n"
      "  140     2 kworker/u8:3-events_unbound\n  512     1 unbound\n  613     1 dnsmasq\n"
      "  700   650 tmux: server\n  801     1 tailscaled\n  802     1 /home/alice/openvpn\n";
  EXPECT_EQ(Report::dnsRelatedProcesses(ps, ToolFormat::linuxTool),
            (Lines{"/home/[user]/openvpn", "dnsmasq", "tailscaled", "unbound"}));
  EXPECT_EQ(Report::dnsRelatedProcesses("  2  0 kthreadd\n 98  2 kworker/R-quota_events_unbound\n", ToolFormat::linuxTool),
            (Lines{"No DNS-related processes detected"}));

  using P = Report::ProxySettings;
  EXPECT_EQ(Report::proxySettings("<dictionary> {\n  HTTPSEnable : 1\n  HTTPSPort : 8080\n  SOCKSEnable : 0\n}\n"),
            (P{.https = true}));
  EXPECT_EQ(Report::proxySettings("  HTTPEnable : 1\n  ProxyAutoConfigEnable : 1\n  ProxyAutoDiscoveryEnable : 1\n"
                                  "  HTTPEnable : 0\n  SOCKSEnable : 1\n"),
            (P{.http = true, .socks = true, .pac = true, .pacDiscovery = true}));
  EXPECT_EQ(Report::proxySettings(""), P{});
}

TEST(ToolRules, LogTail) {
  EXPECT_EQ(Report::logTailLines("", 24, 500), (Lines{"(no Norvale log entries in the last 24h)"}));
  EXPECT_EQ(Report::logTailLines("\n\n", 6, 500), (Lines{"(no Norvale log entries in the last 6h)"}));
  EXPECT_EQ(Report::logTailLines("\nlog: Operation not permitted\n", 24, 0),
            (Lines{"(unified log unavailable: this account is not permitted to read it)"}));
  EXPECT_EQ(Report::logTailLines("a\n\nb 10.1.1.1\nc\n", 24, 2), (Lines{"b [ip]", "c"}));

  // An account that may not read the system's lines: the tail says so first, in the same count.
  const std::string unavailable = "(unified log unavailable: this account is not permitted to read it)";
  EXPECT_EQ(Report::logTailLines("a\n\nb 10.1.1.1\nc\n", 24, 3, false), (Lines{unavailable, "b [ip]", "c"}));
  EXPECT_EQ(Report::logTailLines("a\nb\n", 24, 1, false), (Lines{unavailable}));
  EXPECT_EQ(Report::logTailLines("a\nb\n", 24, 0, false), (Lines{unavailable}));
  EXPECT_EQ(Report::logTailLines("", 24, 500, false), (Lines{unavailable}));
}

// ---- whole snapshots ----

class SnapshotTest : public ::testing::Test {
 protected:
  std::filesystem::path tools() const { return p.dir / "tools"; }
  std::vector<std::string> printing(const std::string& name, const std::string& output) {
    return {testing::writePrintingScript(tools() / name, output).string()};
  }
  std::vector<std::string> script(const std::string& name, const std::string& body) {
    return {testing::writeShellScript(tools() / name, body).string()};
  }

  json snapshot(const Report::AppFacts& facts = {"disabled", "disconnected", {}, "unknown"}) {
    const Report report(EnvironmentSources{.preferences = p.preferences,
                                           .clocks = p.loop.shared_virtual_clocks(),
                                           .advisory = advisory,
                                           .runner = runner,
                                           .rootTrustedLocally = [this] { return rootTrusted; },
                                           .mtlsReady = [] { return false; }},
                        settings);
    text = report.snapshotJSON(facts);
    json doc = json::parse(text);
    EXPECT_EQ(doc.size(), 20u) << text;
    return doc;
  }
  Lines logTail(int hours, size_t maxLines) {
    const Report report(EnvironmentSources{p.preferences, p.loop.shared_virtual_clocks(), advisory, runner, {}, {}},
                        settings);
    return report.systemLogTail(hours, maxLines);
  }

  testing::TestPlatform p;
  TlsInterceptionAdvisory advisory{p.preferences, p.loop.shared_virtual_clocks(), p.log};
  platform::PosixProcessRunner runner;
  EnvironmentReportSettings settings;  // no tools at all until a test names them
  bool rootTrusted = false;
  std::string text;
};

TEST_F(SnapshotTest, FixtureToolsInTheReferenceFormats) {
  settings.resolverState.argv = printing("scutil-dns",
                                         "resolver #1\n  search domain[0] : corp.example.net\n"
                                         "  nameserver[0] : 192.168.1.1\n  nameserver[1] : 192.168.1.2\n"
                                         "resolver #2\n  domain : mask.icloud.com\n  nameserver[0] : fd00::ff:fe\n");
  settings.networkServices.argv =
      printing("networksetup-list", "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n"
                                    "*Bluetooth PAN\nUSB; touch pwned\n$(touch pwned)\n");
  // Prints its arguments back, so that the service name is seen to arrive as one argument.
  settings.serviceDnsServers.argv = script("networksetup-dns",
                                           "[ \"$1\" = \"-getdnsservers\" ] || exit 1\n"
                                           "case \"$2\" in\n"
                                           "  Wi-Fi) echo \"There aren't any DNS Servers set on Wi-Fi.\" ;;\n"
                                           "  'USB; touch pwned') printf '1.1.1.1\\n9.9.9.9\\n' ;;\n"
                                           "  *) echo \"$#\" ;;\n"
                                           "esac\n");
  settings.serviceDnsServers.argv.push_back("-getdnsservers");
  settings.interfaces.argv = printing("ifconfig", "lo0: flags=8049<UP,LOOPBACK>\n\tinet 127.0.0.1\n"
                                                  "en0: flags=8863<UP>\n\tinet 192.168.1.23 netmask 0xffffff00\n");
  settings.defaultRoute.argv = printing("route", "   route to: default\n  interface: en0\n");
  settings.profiles.argv = printing("profiles", "attribute: name: Corp VPN\n");
  settings.processes.argv = printing("ps", "COMM\n/usr/sbin/mDNSResponder\n/sbin/launchd\n");
  settings.proxies.argv = printing("scutil-proxy", "<dictionary> {\n  HTTPSEnable : 1\n}\n");
  settings.modelFile = p.dir / "product_name";
  std::ofstream(settings.modelFile) << "MacBookPro18,3\n";

  p.suite().set(Keys::certSerial, std::string("8f12"));
  p.suite().set(Keys::certExpiry, std::string("2026-03-01T00:00:00Z"));
  p.suite().set(Keys::rootCAInstalled, true);
  rootTrusted = true;
  const double nowMs = platform::unix_seconds(p.clocks.wall_now()) * 1000;
  p.suite().set(TlsInterceptionAdvisory::detectedKey, nowMs - 120'500);

  const json got = snapshot({"protected", "protectedDoH", {"Example VPN"}, "enabled"});
  const json expected = json::parse(R"json({
    "protection_status": "protected", "extension_state": "protectedDoH", "doh_enabled": true,
    "doh_status": "protectedDoH", "login_item_status": "enabled", "conflicting_apps": ["Example VPN"],
    "mac_model": "MacBookPro18,3",
    "dns_servers": ["private", "norvale_tun"], "dns_server_count": 3,
    "network_adapters": ["Wi-Fi", "USB; touch pwned", "$(touch pwned)"],
    "active_interfaces": ["en0"], "primary_interface": "en0",
    "dns_resolver_state": ["resolver #1", "  search domain[0] : [redacted]", "  nameserver[0] : [ip]",
                           "  nameserver[1] : [ip]", "resolver #2", "  domain : mask.icloud.com",
                           "  nameserver[0] : [ipv6]"],
    "all_dns_configurations": ["Wi-Fi: dhcp", "USB; touch pwned: manual [public_cloudflare, public_quad9]",
                               "$(touch pwned): manual [public_other]"],
    "configuration_profiles": ["Profile: Corp VPN - attribute: name: Corp VPN"],
    "running_dns_related_processes": ["/usr/sbin/mDNSResponder"],
    "proxy_settings": {"http_proxy_enabled": false, "https_proxy_enabled": true, "socks_proxy_enabled": false,
                       "pac_enabled": false, "pac_discovery_enabled": false},
    "privacy_settings": {"icloud_private_relay_enabled": true, "safari_private_browsing_dns": null,
                         "limit_ip_address_tracking": null},
    "certificate_status": {"root_ca_installed": true, "root_ca_trusted_locally": true, "client_cert_present": true,
                           "client_cert_serial": "8f12", "client_cert_expiry": "2026-03-01T00:00:00Z",
                           "mtls_ready": false},
    "tls_interception_advisory": {"active": true, "age_seconds": 120}
  })json");
  EXPECT_EQ(got, expected);
  // "$(touch pwned)" reached the tool as one argument (it printed "$#", 2): no shell ran it.
  EXPECT_FALSE(std::filesystem::exists(tools() / "pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  // Pretty-printed, keys sorted at every level.
  EXPECT_TRUE(text.starts_with("{\n  \"active_interfaces\": [\n    \"en0\"\n  ],\n  \"all_dns_configurations\""));
}

// This system's tools under the system root, read in their own formats.
TEST_F(SnapshotTest, TheLinuxTools) {
  const auto at = [&](const char* path, const std::string& body) {
    testing::writeShellScript(p.env.system_path(path), body);
  };
  at("/usr/bin/resolvectl", "[ \"$*\" = 'status --no-pager' ] || exit 1\n"
                            "printf 'Link 2 (eth0)\\n    DNS Servers: 192.168.1.1 9.9.9.9#dns.quad9.net\\n"
                            "    DNS Domain: corp.example\\n'\n");
  at("/sbin/ip", "case \"$*\" in\n"
                 "  '-o addr show') printf '1: lo    inet 127.0.0.1/8\\n2: eth0    inet 192.168.1.5/24\\n"
                 "3: wlan0    inet6 2001:db8::5/64 scope global\\n' ;;\n"
                 "  '-4 route show default') echo 'default via 192.168.1.1 dev eth0 proto dhcp' ;;\n"
                 "esac\n");
  at("/bin/ps", "[ \"$*\" = '-ax -o pid= -o ppid= -o comm=' ] || exit 1\n"
                "printf '  2  0 kthreadd\\n 98  2 kworker/R-quota_events_unbound\\n 300  1 systemd-resolve\\n"
                " 301  1 dnsmasq\\n'\n");
  // Prints the host name unless told not to, and a line for each identifier it is asked for.
  at("/usr/bin/journalctl", "host=' alices-laptop'\n"
                            "for a in \"$@\"; do [ \"$a\" = --no-hostname ] && host=''; done\n"
                            "for a in \"$@\"; do case \"$a\" in SYSLOG_IDENTIFIER=*)\n"
                            "  echo \"2026-01-31T08:00:00+0000$host ${a#SYSLOG_IDENTIFIER=}[42]: info/Diag: up\";; esac\n"
                            "done\n");
  std::filesystem::create_directories(p.env.system_path("/sys/class/dmi/id"));
  std::ofstream(p.env.system_path("/sys/class/dmi/id/product_name")) << "ThinkPad X1\n";
  settings = EnvironmentReportSettings::linuxTools(p.env, p.deployment);
  bool systemLogReadable = true;
  settings.systemLogReadable = [&] { return systemLogReadable; };

  const json got = snapshot();
  EXPECT_EQ(got["dns_servers"], (json{"private", "public_quad9"}));
  EXPECT_EQ(got["dns_server_count"], 2);
  EXPECT_EQ(got["dns_resolver_state"],
            (json{"Link 2 (eth0)", "    DNS Servers: [ip] [ip]#[redacted]", "    DNS Domain: [redacted]"}));
  EXPECT_EQ(got["active_interfaces"], (json{"eth0", "wlan0"}));  // an interface of IPv6 addresses only too
  EXPECT_EQ(got["primary_interface"], "eth0");
  EXPECT_EQ(got["running_dns_related_processes"], (json{"dnsmasq"}));
  EXPECT_EQ(got["mac_model"], "ThinkPad X1");
  // No network services, profiles or proxy switches here.
  EXPECT_EQ(got["network_adapters"], json::array());
  EXPECT_EQ(got["configuration_profiles"], (json{"Unable to query profiles"}));
  // The application's lines and the tunnel host's, without the machine's name.
  EXPECT_EQ(logTail(24, 500),
            (Lines{"2026-01-31T08:00:00+0000 com.norvale.Norvale/support[42]: info/Diag: up",
                   "2026-01-31T08:00:00+0000 com.norvale.Norvale.network-extension/tunnel[42]: info/Diag: up"}));
  // An account outside the journal's reader groups sees its own lines only, and the tail says so.
  systemLogReadable = false;
  EXPECT_EQ(logTail(24, 500),
            (Lines{"(unified log unavailable: this account is not permitted to read it)",
                   "2026-01-31T08:00:00+0000 com.norvale.Norvale/support[42]: info/Diag: up",
                   "2026-01-31T08:00:00+0000 com.norvale.Norvale.network-extension/tunnel[42]: info/Diag: up"}));

  // Under a chosen state folder (--state) the tools and the model are still the machine's own.
  const EnvironmentReportSettings underState = EnvironmentReportSettings::linuxTools(
      platform::AppEnvironment::production_under(p.dir / "state", std::string(V2Constants::appGroupIdentifier)),
      p.deployment);
  const std::vector<std::pair<std::string, std::string>> programs = {
      {underState.resolverState.argv.at(0), "/usr/bin/resolvectl"},
      {underState.interfaces.argv.at(0), "/sbin/ip"},
      {underState.defaultRoute.argv.at(0), "/sbin/ip"},
      {underState.processes.argv.at(0), "/bin/ps"},
      {underState.logTail(24).at(0), "/usr/bin/journalctl"},
      {underState.modelFile.string(), "/sys/class/dmi/id/product_name"},
  };
  for (const auto& [got, machines] : programs) EXPECT_EQ(got, machines);
}

TEST_F(SnapshotTest, WithoutToolsEveryKeyHasItsEmptyValue) {
  settings.resolverState.argv = {(tools() / "missing").string()};
  settings.processes.argv = printing("not-utf8", "COMM\n/usr/sbin/unbound \xC3\x28\n");
  p.suite().set(TlsInterceptionAdvisory::detectedKey, 0.0);
  const json empty = json::parse(R"json({
    "protection_status": "disabled", "extension_state": "disconnected", "doh_enabled": false,
    "doh_status": "disconnected", "login_item_status": "unknown", "conflicting_apps": [],
    "mac_model": "unknown", "dns_servers": [], "dns_server_count": 0, "network_adapters": [],
    "active_interfaces": [], "primary_interface": "", "dns_resolver_state": [], "all_dns_configurations": [],
    "configuration_profiles": ["Unable to query profiles"],
    "running_dns_related_processes": ["No DNS-related processes detected"],
    "proxy_settings": {"http_proxy_enabled": false, "https_proxy_enabled": false, "socks_proxy_enabled": false,
                       "pac_enabled": false, "pac_discovery_enabled": false},
    "privacy_settings": {"icloud_private_relay_enabled": null, "safari_private_browsing_dns": null,
                         "limit_ip_address_tracking": null},
    "certificate_status": {"root_ca_installed": false, "root_ca_trusted_locally": false,
                           "client_cert_present": false, "client_cert_serial": "", "client_cert_expiry": "",
                           "mtls_ready": false},
    "tls_interception_advisory": {"active": false, "age_seconds": -1}
  })json");
  EXPECT_EQ(snapshot(), empty);

  // An app-group suite that cannot be opened reads as nothing stored.
  p.suite().set(Keys::rootCAInstalled, true);
  p.suite().set(TlsInterceptionAdvisory::detectedKey, platform::unix_seconds(p.clocks.wall_now()) * 1000 - 5'000);
  p.preferences.set_unavailable(V2Constants::appGroupIdentifier, true);
  const json unavailable = snapshot();
  EXPECT_EQ(unavailable["certificate_status"]["root_ca_installed"], false);
  EXPECT_EQ(unavailable["tls_interception_advisory"], (json{{"active", false}, {"age_seconds", -1}}));
}

// A tool that ignores SIGTERM and one whose grandchild leaves the process group holding the
// pipe: each is stopped at its deadline, what it wrote before is kept, and the report is whole.
TEST_F(SnapshotTest, HangingToolsAreStoppedAtTheirDeadlines) {
  settings.killGrace = 100ms;
  settings.resolverState = {script("stubborn", "trap '' TERM\necho 'nameserver[0] : 9.9.9.9'\nexec sleep 30\n"), 300ms};
  settings.processes = {script("escaping", "echo /usr/sbin/dnsmasq\nsetsid sleep 5 &\nexit 0\n"), 300ms};
  const json got = snapshot();
  EXPECT_EQ(got["dns_servers"], (json{"public_quad9"}));
  EXPECT_EQ(got["dns_resolver_state"], (json{"nameserver[0] : [ip]"}));
  EXPECT_EQ(got["running_dns_related_processes"], (json{"/usr/sbin/dnsmasq"}));
}

TEST_F(SnapshotTest, SystemLogTailAsksForTheApplicationsLinesOfTheLastHours) {
  // The first line is the tool's own argument vector, one argument a line.
  settings.logTail = [this](int hours) {
    std::vector<std::string> argv = script("log", "for a in \"$@\"; do echo \"arg=$a\"; done\n"
                                                  "echo '2026-12-12 10:00:00 Norvale: connected to 192.0.2.7'\n");
    argv.insert(argv.end(), {"show", "--predicate", std::string(Report::logPredicate), "--last",
                             std::to_string(hours) + "h"});
    return argv;
  };
  EXPECT_EQ(logTail(24, 500), (Lines{"arg=show", "arg=--predicate", "arg=" + std::string(Report::logPredicate),
                                     "arg=--last", "arg=24h", "2026-12-12 10:00:00 Norvale: connected to [ip]"}));
  EXPECT_EQ(logTail(24, 1), (Lines{"2026-12-12 10:00:00 Norvale: connected to [ip]"}));

  // What the tool wrote is the tail; the permission text counts only when it wrote no line.
  settings.logTail = [this](int) { return script("log-denied", "echo 'log: requires privileges'\n"); };
  EXPECT_EQ(logTail(24, 500), (Lines{"log: requires privileges"}));
  settings.logTail = [this](int) { return script("log-silent", "echo 'not permitted' >&2\n"); };
  EXPECT_EQ(logTail(24, 500), (Lines{"(no Norvale log entries in the last 24h)"}));
  // A log tool that cannot start is said so, never taken for hours without entries.
  const std::string missing = (tools() / "missing-journalctl").string();
  settings.logTail = [&](int) { return std::vector<std::string>{missing}; };
  EXPECT_EQ(logTail(24, 500),
            (Lines{"(system log unavailable: cannot run " + missing + ": No such file or directory)"}));
  settings.logTail = {};
  EXPECT_EQ(logTail(3, 500), (Lines{"(no Norvale log entries in the last 3h)"}));
}

}  // namespace
}  // namespace norvale::app::support
