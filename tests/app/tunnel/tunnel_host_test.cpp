/*
 * Tests the tunnel host's parts without a real network or real tools. It covers how the core's
 * protection state and VPN condition become a reported state name, the text messages between the
 * application and the core, the on-disk store of core values, the host's command-line parsing, and
 * TunnelNetwork, which sets up the interface, the resolver and WireGuard by running ip, wg,
 * resolvectl and wireguard-go. Each TunnelNetwork test injects a RecordingRunner that records
 * every command line, decides per argv whether it fails and what it prints, and can inspect files
 * while a command runs. Assertions therefore compare exact command sequences and error strings.
 * The leftover test models a machine as a multiset of links, rules and routes that those callbacks
 * consume.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "harness/recording_core.h"
#include "harness/temp_dir.h"
#include "harness/test_platform.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "tunnel/core_values.h"
#include "tunnel/host_delegate.h"
#include "tunnel/host_messages.h"
#include "tunnel/tunnel_host.h"
#include "tunnel/tunnel_network.h"
#include "tunnel/wireguard_config.h"

namespace norvale::app::tunnel {
namespace {

using platform::bytes_of;

// Each row gives an optional core state, a VPN condition and the name extensionStateName must
// return. A VPN that was asked for but cannot run gives "error" even without a core state. A
// running VPN changes "protected" into "protectedVpn" but leaves "noInternet" as it is.
TEST(ExtensionStateNameTest, TheCoresStateAndTheVpnGiveTheReportedName) {
  const struct {
    std::optional<ProtectionState> state;
    VpnCondition vpn;
    std::string_view name;
  } rows[] = {
      {std::nullopt, {}, "initializing"},
      {ProtectionState::protected_, {}, "protectedDoH"},
      {ProtectionState::protected_, {true, true}, "protectedVpn"},
      {ProtectionState::protected_, {true, false}, "error"},  // the VPN was asked for and cannot run
      {std::nullopt, {true, false}, "error"},
      {ProtectionState::portalPassthrough, {}, "captivePortal"},
      {ProtectionState::failOpen, {}, "degradedNoNorvale"},
      {ProtectionState::disabled, {}, "disabled"},
      {ProtectionState::noInternet, {true, true}, "noInternet"},
      {ProtectionState::awaitingSetup, {}, "awaitingSetup"},
  };
  // The row's name is streamed into the failure message so a failing row can be identified.
  for (const auto& row : rows) {
    EXPECT_EQ(extensionStateName(row.state, row.vpn), row.name) << row.name;
  }
}

// Wires a RecordingCore and a HostShellDelegate into HostMessages. The delegate keeps core values
// under dir/values and counts each state push in stateChanges.
class HostMessagesTest : public ::testing::Test {
 protected:
  // Sends the text as bytes and turns any reply back into a string. nullopt means the message
  // produced no reply, which holds both for one-way messages and for unknown ones.
  std::optional<std::string> ask(std::string_view text) {
    const auto reply = messages.handle(bytes_of(text));
    return reply ? std::optional<std::string>(std::string(reply->begin(), reply->end())) : std::nullopt;
  }

  testing::TempDir dir;
  std::shared_ptr<testing::RecordingCore> core = std::make_shared<testing::RecordingCore>();
  int stateChanges = 0;
  // Members are initialised in declaration order, so dir and stateChanges already exist when the
  // delegate's store path and callback are built. Moving this member above them would use them
  // before they are constructed.
  std::shared_ptr<HostShellDelegate> delegate = std::make_shared<HostShellDelegate>(HostShellDelegate::Parts{
      .packetSink = nullptr,
      .values = std::make_shared<CoreValueStore>(dir / "values"),
      .hooks = nullptr,
      .stateChanged = [this] { ++stateChanges; },
      .log = nullptr,
  });
  // HostMessages gets the core and the delegate; its other two parts are left empty for these
  // tests.
  HostMessages messages{{core, delegate, {}, nullptr}};
};

TEST_F(HostMessagesTest, EachMessageReachesTheCoreOrAnswersAsTheProtocolSays) {
  EXPECT_EQ(ask("getExtensionState"), "initializing");
  // A state pushed through the delegate fires stateChanged once and is what getExtensionState
  // reports from then on.
  delegate->applyState(ProtectionState::awaitingSetup);
  EXPECT_EQ(stateChanges, 1);
  EXPECT_EQ(ask("getExtensionState"), "awaitingSetup");

  // setWarningCaTrusted is one-way. Only the exact words "true" and "false" reach the core, so the
  // core records exactly two values; "TRUE" and an empty value are dropped.
  EXPECT_EQ(ask("setWarningCaTrusted:true"), std::nullopt);
  EXPECT_EQ(ask("setWarningCaTrusted:false"), std::nullopt);
  EXPECT_EQ(ask("setWarningCaTrusted:TRUE"), std::nullopt);  // neither value: ignored
  EXPECT_EQ(ask("setWarningCaTrusted:"), std::nullopt);
  EXPECT_EQ(core->warningCa(), (std::vector<bool>{true, false}));

  // A trailing space makes "getExtensionState " an unknown message, so matching is exact. Unknown
  // and empty messages get no reply.
  EXPECT_EQ(ask("identityRejected"), std::nullopt);
  EXPECT_EQ(core->rejections(), 1u);
  EXPECT_EQ(ask("getExtensionState "), std::nullopt);
  EXPECT_EQ(ask(""), std::nullopt);

  // Each event prints as its timestamp, name and message. A nonzero "suppressed" field adds "(+N
  // suppressed)" and "0" adds nothing. The invalid byte 0xFF is replaced by '?', so the reply
  // stays valid text.
  delegate->emitEvent({"dial.failed", {{"message", "DoH failed: timeout"}, {"suppressed", "3"}}, 1200});
  delegate->emitEvent({"health.counters", {{"message", "a=1"}, {"suppressed", "0"}}, 1300});
  delegate->emitEvent({"odd", {{"message", std::string("bad \xFF byte")}}, 1400});
  EXPECT_EQ(ask("getEvents"), "1200 dial.failed: DoH failed: timeout (+3 suppressed)\n1300 health.counters: a=1\n"
                              "1400 odd: bad ? byte\n");
  // The buffer keeps only the newest 500 events. With 3 + 600 = 603 emitted, the oldest 103 go
  // (the three above and e0 to e99), so the reply starts with e100. An event with no fields prints
  // without a colon.
  for (int i = 0; i < 600; ++i) delegate->emitEvent({"e" + std::to_string(i), {}, 0});
  const std::string events = *ask("getEvents");
  EXPECT_EQ(std::count(events.begin(), events.end(), '\n'), 500);
  EXPECT_TRUE(events.starts_with("0 e100\n"));
}

// Keys that look like paths, are hidden, are empty or hold a newline must each round-trip and must
// never leave the values folder.
TEST_F(HostMessagesTest, CoreValuesStayInTheirFolderWhateverTheKey) {
  const std::filesystem::path folder = dir / "values";
  // Six keys give six files at the end, so even the empty key and "x\ny" get file names of their
  // own.
  for (const std::string key : {"p95.doq", "../escape", "a/b", ".hidden", "", "x\ny"}) {
    delegate->persist(key, bytes_of("value of " + key));
    EXPECT_EQ(delegate->load(key), bytes_of("value of " + key)) << key;
  }
  EXPECT_EQ(delegate->load("missing"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "escape"));
  // The key is prefixed with "v-" and its '/' becomes "%2F", so "../escape" is a single file name
  // inside the folder rather than a path out of it.
  EXPECT_EQ(CoreValueStore::fileName("../escape"), "v-..%2Fescape");
  // Every stored value is readable and writable by its owner only.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    struct stat info {};
    ::stat(entry.path().c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path();
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 6);
}

TEST(TunnelHostArgumentsTest, OnlyKnownArgumentsWithValuesAreTaken) {
  // A repeated --resolver accumulates its values in order. --steer-resolver takes no value, and
  // the interface name may keep a "%d".
  const auto ok = parseTunnelHostArguments({"--state-dir", "/run/n", "--resolver", "127.0.0.1:8443", "--resolver",
                                            "::1", "--steer-resolver", "--ca-file", "/x.pem", "--interface", "nv%d",
                                            "--app-state", "/tmp/st"});
  const TunnelHostArguments* args = std::get_if<TunnelHostArguments>(&ok);
  ASSERT_NE(args, nullptr);
  EXPECT_EQ(args->stateDir, "/run/n");
  EXPECT_EQ(args->resolvers, (std::vector<std::string>{"127.0.0.1:8443", "::1"}));
  EXPECT_TRUE(args->steerResolver);
  EXPECT_EQ(args->caFile, "/x.pem");
  EXPECT_EQ(args->interfaceName, "nv%d");
  EXPECT_EQ(args->appState, "/tmp/st");
  // Rejected here: an empty argument list, an option missing its value, relative paths, an unknown
  // option, and a missing or empty resolver.
  const std::vector<std::vector<std::string>> bad = {
      {}, {"--state-dir"}, {"--state-dir", "relative"}, {"--state-dir", "/a", "--bogus", "1"},
      {"--state-dir", "/a", "--resolver"}, {"--state-dir", "/a", "--resolver", ""},
      {"--state-dir", "/a", "--app-state", "relative"},
  };
  for (const auto& a : bad) EXPECT_TRUE(std::holds_alternative<std::string>(parseTunnelHostArguments(a)));

  // A value the host could not use is named with what is wrong with it.
  const std::string notAnAddress = ": not an IP address (with an optional port); names are not resolved";
  // Each case pairs extra arguments with the exact message the parser must return for them.
  const struct {
    std::vector<std::string> args;
    std::string why;
  } named[] = {
      {{"--resolver", "1.2.3"}, "--resolver 1.2.3" + notAnAddress},
      {{"--resolver", "[::1"}, "--resolver [::1" + notAnAddress},
      {{"--resolver", "host:"}, "--resolver host:" + notAnAddress},
      {{"--resolver", "resolver.example"}, "--resolver resolver.example" + notAnAddress},
      {{"--resolver", "[::1]x"}, "--resolver [::1]x" + notAnAddress},
      {{"--resolver", "127.0.0.1:0"}, "--resolver 127.0.0.1:0: port 0 is not one from 1 to 65535"},
      {{"--resolver", "[::1]:65536"}, "--resolver [::1]:65536: port 65536 is not one from 1 to 65535"},
      {{"--resolver", "127.0.0.1:"}, "--resolver 127.0.0.1:: no port after the ':'"},
      {{"--interface", "a b/c"}, "--interface a b/c: ' ' is not allowed in an interface name"},
      {{"--interface", "a/b"}, "--interface a/b: '/' is not allowed in an interface name"},
      {{"--interface", "a\tb"}, "--interface a\tb: '\\x09' is not allowed in an interface name"},
      {{"--interface", "norvale-tunnel-16"}, "--interface norvale-tunnel-16: 17 bytes, more than 15"},
      {{"--interface", ".."}, "--interface ..: not a name an interface may have"},
      {{"--interface", "nv%s"}, "--interface nv%s: '%' is allowed only in one \"%d\", for a number the system picks"},
      {{"--interface", "nv%d%d"},
       "--interface nv%d%d: '%' is allowed only in one \"%d\", for a number the system picks"},
  };
  // A valid --state-dir comes first, so only the option under test can be the one rejected.
  for (const auto& c : named) {
    std::vector<std::string> args = {"--state-dir", "/a"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto parsed = parseTunnelHostArguments(args);
    const std::string* why = std::get_if<std::string>(&parsed);
    ASSERT_NE(why, nullptr) << c.why;
    EXPECT_EQ(*why, c.why);
  }
  // The accepted resolver forms are bare IPv4, IPv4 with a port, bare IPv6, and bracketed IPv6
  // with or without a port.
  for (const std::string good : {"192.0.2.53", "192.0.2.53:853", "2001:db8::53", "[2001:db8::53]", "[2001:db8::53]:853"}) {
    EXPECT_TRUE(std::holds_alternative<TunnelHostArguments>(parseTunnelHostArguments({"--state-dir", "/a", "--resolver", good})))
        << good;
  }
}

// Records every program run, fails those `fails` picks (saying what `says` gives), and looks at
// each while it runs.
class RecordingRunner final : public platform::ProcessRunner {
 public:
  // By default nothing fails, a failure's stderr reads as a netlink refusal, nothing is inspected
  // mid-run and stdout is empty. Tests replace these four callbacks as they need.
  std::function<bool(const std::vector<std::string>&)> fails = [](const auto&) { return false; };
  std::function<std::string(const std::vector<std::string>&)> says = [](const auto&) {
    return "RTNETLINK answers: Operation not supported\n";
  };
  std::function<void(const std::vector<std::string>&)> during = [](const auto&) {};
  std::function<std::string(const std::vector<std::string>&)> prints = [](const auto&) { return ""; };
  std::vector<std::string> lines;
  // Joins argv with single spaces into lines, then calls during before deciding the result, so a
  // test can look at files while "the command" runs. A failure exits with status 2 and gets says'
  // text as stderr; a success gets prints' text as stdout.
  platform::ProcessResult run(const platform::ProcessRequest& request) override {
    std::string line;
    for (const std::string& a : request.argv) line += (line.empty() ? "" : " ") + a;
    lines.push_back(line);
    during(request.argv);
    platform::ProcessResult result;
    result.started = true;
    result.exit_status = fails(request.argv) ? 2 : 0;
    if (*result.exit_status != 0) result.err = says(request.argv);
    if (*result.exit_status == 0) result.out = prints(request.argv);
    return result;
  }
};

// Cleanup commands are told apart by the word delete or flush.
bool removes(const std::vector<std::string>& argv) {
  return std::find(argv.begin(), argv.end(), "delete") != argv.end() ||
         std::find(argv.begin(), argv.end(), "flush") != argv.end();
}

// The lines from the first that makes a WireGuard link on: what comes before is the clean start.
std::vector<std::string> fromLinkAdd(const std::vector<std::string>& lines) {
  // When no line adds a link, first is end and the result is empty.
  const auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(" link add ") != std::string::npos || l.starts_with("/usr/bin/wireguard-go");
  });
  return {first, lines.end()};
}

class TunnelNetworkTest : public ::testing::Test {
 protected:
  // Every delete and flush fails, as it would on a machine with nothing left over, so the clean
  // start that precedes setup removes nothing.
  TunnelNetworkTest() {
    runner.fails = removes;  // nothing is left over unless a test says so
  }
  testing::TempDir dir;
  RecordingRunner runner;
  // Gives ip, wg and resolvectl paths and no wireguard-go, so the userspace fallback is absent
  // unless a test adds it.
  NetworkTools tools{"/sbin/ip", "/usr/bin/wg", "/usr/bin/resolvectl", std::nullopt};
  // Names come from the temp folder; expected interface and table names are built from them. dir
  // is declared first, so it exists when this runs.
  const WireGuardNames names = WireGuardNames::forStateFolder(dir.path());
};

TEST_F(TunnelNetworkTest, TheTunnelGetsItsAddressesAndDnsRoutesAndIpv6IsOptional) {
  runner.fails = [](const auto&) { return false; };
  TunnelNetwork network(runner, tools, dir.path(), nullptr);
  EXPECT_EQ(network.configureTunnel("norvale0"), std::nullopt);
  // The link comes up with MTU 1500 first. Then come the IPv4 address, the /32 route to the tunnel
  // DNS address with that source, and the IPv6 address with nodad and its route.
  EXPECT_EQ(runner.lines, (std::vector<std::string>{
                              "/sbin/ip link set dev norvale0 mtu 1500 up",
                              "/sbin/ip -4 address add 10.0.0.2/32 dev norvale0",
                              "/sbin/ip -4 route add 10.255.255.254/32 dev norvale0 src 10.0.0.2",
                              "/sbin/ip -6 address add fd00::2/128 dev norvale0 nodad",
                              "/sbin/ip -6 route add fd00::ff:fe/128 dev norvale0 src fd00::2",
                          }));
  runner.lines.clear();
  // Every -6 command fails and the result is still success. Only four lines run because the failed
  // IPv6 address stops the IPv6 route from being tried.
  runner.fails = [](const auto& argv) { return argv[1] == "-6"; };
  EXPECT_EQ(network.configureTunnel("norvale0"), std::nullopt);  // no IPv6: the IPv4 half stands
  EXPECT_EQ(runner.lines.size(), 4u);
  // An IPv4 failure is fatal. The error gives the command without the tool's folder, then the exit
  // status, then stderr in parentheses with its trailing newline dropped.
  runner.fails = [](const auto& argv) { return argv[1] == "-4" && argv[2] == "route"; };
  EXPECT_EQ(network.configureTunnel("norvale0"),
            "ip -4 route add 10.255.255.254/32 dev norvale0 src 10.0.0.2: exit status 2 (RTNETLINK answers: Operation "
            "not supported)");
  // With no tools at all, the first missing program is named.
  EXPECT_EQ(TunnelNetwork(runner, {}, dir.path(), nullptr).configureTunnel("norvale0"), "ip not found");
}

// Steering sets both DNS addresses on the link, makes the link handle every domain with "~." and
// makes it the default route. Reverting is a single resolvectl revert.
TEST_F(TunnelNetworkTest, TheResolverIsSteeredPerLinkAndReverted) {
  TunnelNetwork network(runner, tools, dir.path(), nullptr);
  EXPECT_EQ(network.steerResolver("norvale0"), std::nullopt);
  network.revertResolver("norvale0");
  EXPECT_EQ(runner.lines, (std::vector<std::string>{
                              "/usr/bin/resolvectl dns norvale0 10.255.255.254 fd00::ff:fe",
                              "/usr/bin/resolvectl domain norvale0 ~.",
                              "/usr/bin/resolvectl default-route norvale0 true",
                              "/usr/bin/resolvectl revert norvale0",
                          }));
  // Without resolvectl, steering fails with a message naming it.
  NetworkTools none = tools;
  none.resolvectl.reset();
  EXPECT_EQ(TunnelNetwork(runner, none, dir.path(), nullptr).steerResolver("norvale0"), "resolvectl not found");
}

// The private and public keys are 44-character base64 texts. The test checks that the private key
// never appears in any command line.
constexpr std::string_view kPrivateKey = "aGBhlL4pj42zrSDnsJAflG9jc32eoMFfiRYcmH9ze47=";
constexpr std::string_view kPublicKey = "cHVibGljIGtleSBwdWJsaWMga2V5IHB1YmxpYyBrZXk=";

// The text the application builds for the start option "wgConfig".
std::string appConfig() {
  // One address, two DNS servers and a single peer with allowed IPs covering all of IPv4 and IPv6
  // and a keepalive of 25. The bad-config test derives its variants by replacing parts of this
  // text.
  return "[Interface]\nPrivateKey = " + std::string(kPrivateKey) +
         "\nAddress = 10.8.0.2/32\nDNS = 10.8.0.1, 1.1.1.1\n\n[Peer]\nPublicKey = " + std::string(kPublicKey) +
         "\nEndpoint = vpn.norvale.test:51820\nAllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25";
}

TEST_F(TunnelNetworkTest, WireGuardGetsItsKeyInAnOwnerOnlyFileOnlyWhileWgReadsIt) {
  const std::optional<WireGuardConfig> config = parseWireGuardConfig(appConfig());
  ASSERT_TRUE(config);
  std::optional<std::filesystem::path> keyFile;
  // Runs while wg runs. It takes the path after "private-key" and checks that the file exists at
  // that moment, has mode 0600 and holds the key plus a newline.
  runner.during = [&](const std::vector<std::string>& argv) {
    const auto it = std::find(argv.begin(), argv.end(), "private-key");
    if (it == argv.end()) return;
    keyFile = *(it + 1);
    struct stat info {};
    ASSERT_EQ(::stat(keyFile->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(platform::read_file(*keyFile, 100), std::string(kPrivateKey) + "\n");
  };
  TunnelNetwork network(runner, tools, dir.path(), nullptr);
  EXPECT_EQ(network.startWireGuard(*config), std::nullopt);
  ASSERT_TRUE(keyFile);
  // Once startWireGuard returns, the key file is gone, and no command line carried the key itself.
  EXPECT_FALSE(std::filesystem::exists(*keyFile));
  for (const std::string& line : runner.lines) EXPECT_EQ(line.find(kPrivateKey), std::string::npos) << line;
  const std::string& wg = names.interface;
  const std::string& table = names.table;
  // The order is: link add, then wg set with the table number as fwmark, the address, MTU 1420 and
  // up, and a default route in the link's own table. Rules send unmarked packets to that table,
  // while main is consulted with suppress_prefixlength 0 so its more specific routes still apply.
  // The same steps repeat for IPv6.
  EXPECT_EQ(fromLinkAdd(runner.lines),
            (std::vector<std::string>{
                "/sbin/ip link add dev " + wg + " type wireguard",
                "/usr/bin/wg set " + wg + " fwmark " + table + " private-key " + keyFile->string() + " peer " +
                    std::string(kPublicKey) +
                    " endpoint vpn.norvale.test:51820 allowed-ips 0.0.0.0/0,::/0 persistent-keepalive 25",
                "/sbin/ip -4 address add 10.8.0.2/32 dev " + wg,
                "/sbin/ip link set dev " + wg + " mtu 1420 up",
                "/sbin/ip -4 route add 0.0.0.0/0 dev " + wg + " table " + table,
                "/sbin/ip -4 rule add not fwmark " + table + " table " + table,
                "/sbin/ip -4 rule add not fwmark " + table + " table main suppress_prefixlength 0",
                "/sbin/ip -6 route add ::/0 dev " + wg + " table " + table,
                "/sbin/ip -6 rule add not fwmark " + table + " table " + table,
                "/sbin/ip -6 rule add not fwmark " + table + " table main suppress_prefixlength 0",
            }));
  runner.lines.clear();
  runner.fails = [](const auto&) { return false; };
  // Stopping deletes the link first and then runs four more deletes. The last removes the IPv6
  // suppressing rule.
  network.stopWireGuard();
  EXPECT_EQ(runner.lines.front(), "/sbin/ip link delete dev " + wg);
  EXPECT_EQ(runner.lines.size(), 5u);
  EXPECT_EQ(runner.lines.back(), "/sbin/ip -6 rule delete not fwmark " + table + " table main suppress_prefixlength 0");
}

// Without wg nothing runs at all, not even cleanup.
TEST_F(TunnelNetworkTest, WithoutWgOrKernelSupportTheVpnCannotStartAndNothingStays) {
  const WireGuardConfig config = *parseWireGuardConfig(appConfig());
  NetworkTools noWg = tools;
  noWg.wg.reset();
  EXPECT_EQ(TunnelNetwork(runner, noWg, dir.path(), nullptr).startWireGuard(config),
            "WireGuard needs both ip and wg, and wg was not found");
  EXPECT_TRUE(runner.lines.empty());
  // The kernel refuses the link and there is no wireguard-go, so the link add is the only command
  // from there on.
  runner.fails = [](const auto& argv) { return removes(argv) || argv.back() == "wireguard"; };
  EXPECT_NE(TunnelNetwork(runner, tools, dir.path(), nullptr).startWireGuard(config), std::nullopt);
  EXPECT_EQ(fromLinkAdd(runner.lines).size(), 1u);
  runner.lines.clear();
  // A failure after the link exists deletes the link at once. The folder is then empty, so no key
  // file or state is left behind.
  runner.fails = [](const auto& argv) { return removes(argv) || (argv[1] == "-4" && argv[2] == "address"); };
  EXPECT_NE(TunnelNetwork(runner, tools, dir.path(), nullptr).startWireGuard(config), std::nullopt);
  EXPECT_EQ(runner.lines.back(), "/sbin/ip link delete dev " + names.interface);  // undone at once
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Which WireGuard makes the link, and what an error says when none can.
TEST_F(TunnelNetworkTest, WireGuardGoStandsInOnlyWhereTheKernelHasNoWireGuard) {
  const WireGuardConfig config = *parseWireGuardConfig(appConfig());
  const std::string wg = names.interface;
  // A banner of several lines, like the one wireguard-go prints before its own log lines; it must
  // never be taken as a reason.
  const std::string banner =
      "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90\n\xe2\x94\x82   Running wireguard-go is not required because this   "
      "\xe2\x94\x82\n\xe2\x94\x94\xe2\x94\x80\xe2\x94\x98\n";
  // An empty kernelSays means ip link add succeeds. Only "Unknown device type" and "Operation not
  // supported" lead to wireguard-go; "Operation not permitted" is an error with no fallback. When
  // wireguard-go fails, its reason without the banner is given (or the exit status if it said
  // nothing else), and the link is deleted.
  const struct {
    const char* name;
    std::optional<std::string> kernelSays;    // none: the kernel makes the link
    bool haveWireGuardGo;
    std::optional<std::string> userspaceSays;  // none: wireguard-go makes it
    std::optional<std::string> error;          // none: the VPN is up
    std::vector<std::string> firstLines;       // from the link add on
  } rows[] = {
      {"the kernel first", std::nullopt, true, std::nullopt, std::nullopt,
       {"/sbin/ip link add dev " + wg + " type wireguard", "/usr/bin/wg set " + wg}},
      {"no kernel driver: wireguard-go", "Error: Unknown device type.\n", true, std::nullopt, std::nullopt,
       {"/sbin/ip link add dev " + wg + " type wireguard", "/usr/bin/wireguard-go " + wg, "/usr/bin/wg set " + wg}},
      {"an older ip's words for it", "RTNETLINK answers: Operation not supported\n", true, std::nullopt, std::nullopt,
       {"/sbin/ip link add dev " + wg + " type wireguard", "/usr/bin/wireguard-go " + wg, "/usr/bin/wg set " + wg}},
      {"no kernel driver and no wireguard-go", "Error: Unknown device type.\n", false, std::nullopt,
       "the kernel has no WireGuard (ip link add dev " + wg +
           " type wireguard: exit status 2 (Error: Unknown device type.)) and wireguard-go was not found",
       {"/sbin/ip link add dev " + wg + " type wireguard"}},
      {"the kernel refuses for another reason", "RTNETLINK answers: Operation not permitted\n", true, std::nullopt,
       "the kernel's WireGuard: ip link add dev " + wg +
           " type wireguard: exit status 2 (RTNETLINK answers: Operation not permitted)",
       {"/sbin/ip link add dev " + wg + " type wireguard"}},
      {"wireguard-go fails: its reason, not its banner", "Error: Unknown device type.\n", true,
       banner + "ERROR: (" + wg + ") 2026/12/13 15:23:07 Failed to create TUN device: no such file or directory\n",
       "the kernel has no WireGuard (ip link add dev " + wg +
           " type wireguard: exit status 2 (Error: Unknown device type.)) and wireguard-go failed: Failed to create "
           "TUN device: no such file or directory",
       {"/sbin/ip link add dev " + wg + " type wireguard", "/usr/bin/wireguard-go " + wg,
        "/sbin/ip link delete dev " + wg}},
      {"wireguard-go says nothing but its banner", "Error: Unknown device type.\n", true, banner,
       "the kernel has no WireGuard (ip link add dev " + wg +
           " type wireguard: exit status 2 (Error: Unknown device type.)) and wireguard-go failed: exit status 2",
       {"/sbin/ip link add dev " + wg + " type wireguard", "/usr/bin/wireguard-go " + wg,
        "/sbin/ip link delete dev " + wg}},
  };
  // Per row, cleanup finds nothing. The kernel's link add fails only if the row gives kernelSays,
  // and wireguard-go fails only if it gives userspaceSays. says answers with whichever text
  // belongs to the command.
  for (const auto& row : rows) {
    runner.lines.clear();
    runner.fails = [&](const auto& argv) {
      if (removes(argv)) return true;
      if (argv.back() == "wireguard") return row.kernelSays.has_value();
      return argv[0].ends_with("wireguard-go") && row.userspaceSays.has_value();
    };
    runner.says = [&](const auto& argv) { return argv.back() == "wireguard" ? *row.kernelSays : *row.userspaceSays; };
    NetworkTools withGo = tools;
    if (row.haveWireGuardGo) withGo.wireguardGo = "/usr/bin/wireguard-go";
    TunnelNetwork network(runner, withGo, dir.path(), nullptr);
    EXPECT_EQ(network.startWireGuard(config), row.error) << row.name;
    std::vector<std::string> lines = fromLinkAdd(runner.lines);
    // Only as many lines as the row expects are compared. The wg set line is cut after the
    // interface because the rest holds the key file path, which differs on each run.
    lines.resize(std::min(lines.size(), row.firstLines.size()));
    for (std::string& l : lines) {
      if (l.starts_with("/usr/bin/wg set")) l = l.substr(0, ("/usr/bin/wg set " + wg).size());
    }
    EXPECT_EQ(lines, row.firstLines) << row.name;
  }
  // A step after the link names the WireGuard that was running, and the link goes.
  runner.lines.clear();
  // wireguard-go made the link, then the IPv4 address fails. The error is prefixed "wireguard-go:
  // " to name which WireGuard was running, and the link delete comes last.
  runner.fails = [](const auto& argv) {
    return removes(argv) || argv.back() == "wireguard" || (argv[1] == "-4" && argv[2] == "address");
  };
  runner.says = [](const auto& argv) {
    return argv.back() == "wireguard" ? "Error: Unknown device type.\n" : "RTNETLINK answers: File exists\n";
  };
  NetworkTools withGo = tools;
  withGo.wireguardGo = "/usr/bin/wireguard-go";
  EXPECT_EQ(TunnelNetwork(runner, withGo, dir.path(), nullptr).startWireGuard(config),
            "wireguard-go: ip -4 address add 10.8.0.2/32 dev " + wg +
                ": exit status 2 (RTNETLINK answers: File exists)");
  EXPECT_EQ(runner.lines.back(), "/sbin/ip link delete dev " + wg);
}

// What a host of this folder ended by SIGKILL left goes at the next start; nothing of another
// folder's host, nor of anyone else, does; and only what really went is logged (a clean stop
// leaves its tables, empty).
TEST_F(TunnelNetworkTest, TheCleanStartRemovesOnlyThisFoldersLeftovers) {
  // Names derive from the normalised folder path: "x/../" with a trailing slash gives the same
  // interface, while another folder gives another interface and table.
  const WireGuardNames other = WireGuardNames::forStateFolder(dir / "other");
  EXPECT_EQ(WireGuardNames::forStateFolder(dir.path() / "x" / ".." / "").interface, names.interface);
  EXPECT_NE(other.interface, names.interface);
  EXPECT_NE(other.table, names.table);
  // 15 bytes is the longest interface name the Linux kernel accepts (IFNAMSIZ minus the
  // terminator).
  EXPECT_EQ(names.interface.size(), 15u);  // the longest name an interface may have
  EXPECT_TRUE(names.interface.starts_with(WireGuardNames::prefix));

  // The machine: its links, rules ("-4 table T", "-4 main not T" for the suppressing one), routes
  // ("-4 routes T", one each) and the tables that exist ("-4 T"). A table stays once made: empty
  // after its routes go, which `ip route flush` also succeeds on; only one never made fails.
  const auto leftoversOf = [](const WireGuardNames& n) {
    // A killed host leaves its link, two IPv4 rules to its table (kept twice in the multiset), a
    // suppressing rule and a route for each family, and one IPv6 rule to its table.
    return std::multiset<std::string>{"link " + n.interface, "-4 table " + n.table, "-4 table " + n.table,
                                      "-4 main not " + n.table, "-6 table " + n.table, "-6 main not " + n.table,
                                      "-4 routes " + n.table, "-6 routes " + n.table};
  };
  // Another folder's leftovers plus unrelated links, a table-51820 rule and route, and a plain
  // main rule. The cleanup must leave all of these exactly as they are.
  const std::multiset<std::string> othersOnly = [&] {
    std::multiset<std::string> m = leftoversOf(other);
    m.insert({"link wg0", "link norvale-wg", "-4 table 51820", "-4 main", "-4 routes 51820"});
    return m;
  }();
  // Tables that exist on the machine but belong to others.
  const std::set<std::string> othersTables = {"-4 " + other.table, "-6 " + other.table, "-4 51820"};
  const std::set<std::string> ownTables = {"-4 " + names.table, "-6 " + names.table};
  const std::string& t = names.table;
  // logged lists the items in removal order: the interface, each rule, then each table that held
  // routes. A table that exists but is empty is not listed.
  const struct {
    const char* name;
    std::multiset<std::string> own;  // what this folder's host left
    std::set<std::string> tables;    // this folder's tables that exist
    std::string logged;              // what the clean start says it removed, empty for no line
  } cases[] = {
      {"a host ended by SIGKILL", leftoversOf(names), ownTables,
       names.interface + ", -4 rule, -4 rule, -4 rule, -4 table " + t + ", -6 rule, -6 rule, -6 table " + t},
      {"a clean stop: the tables stay, empty", {}, ownTables, ""},
      {"no VPN ever", {}, {}, ""},
      {"only the IPv6 table holds a route", {"-6 routes " + t}, ownTables, "-6 table " + t},
  };
  // Each case starts from others' things plus what this folder's host left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::multiset<std::string> machine = othersOnly;
    machine.insert(c.own.begin(), c.own.end());
    std::set<std::string> tables = othersTables;
    tables.insert(c.tables.begin(), c.tables.end());
    runner.lines.clear();
    // A route command fails only when its table (argv[5]) never existed. Links are keyed by the
    // device (argv[4]). Rules are keyed either by "table T" (argv[5]) or by the "not fwmark T"
    // form (argv[6]). A matching item is removed one copy at a time and the command succeeds; if
    // no item matches, the command fails.
    runner.fails = [&](const std::vector<std::string>& argv) {
      if (argv.size() > 5 && argv[2] == "route") return !tables.contains(argv[1] + " " + argv[5]);
      std::string thing;
      if (argv[1] == "link") thing = "link " + argv[4];
      if (argv.size() > 4 && argv[2] == "rule" && argv[4] == "table") thing = argv[1] + " table " + argv[5];
      if (argv.size() > 6 && argv[2] == "rule" && argv[4] == "not") thing = argv[1] + " main not " + argv[6];
      const auto it = machine.find(thing);
      if (it == machine.end()) return true;
      machine.erase(it);
      return false;
    };
    // A route command prints one line for each route its table holds. A flush erases those routes
    // first and so prints nothing. This lets the cleanup tell a table that held routes from an
    // empty one.
    runner.prints = [&](const std::vector<std::string>& argv) {
      std::string out;
      if (argv.size() > 5 && argv[2] == "route") {
        const std::string routes = argv[1] + " routes " + argv[5];
        if (argv[3] == "flush") machine.erase(routes);
        for (size_t i = machine.count(routes); i > 0; --i) out += "default dev wg scope link\n";
      }
      return out;
    };
    // A fresh platform per case, so its log starts empty.
    testing::TestPlatform p;
    const auto loggedNow = [&] {
      std::string said;
      for (const auto& e : p.log.snapshot(support::SupportLogBuffer::capacity)) {
        if (e.component == "Tunnel") said += e.level + " " + e.message + "\n";
      }
      return said;
    };
    // Afterwards the machine equals others' things alone: everything of this folder went and
    // nothing else did. A single warning line lists what went, or there is no line when nothing
    // did.
    TunnelNetwork(runner, tools, dir.path(), &p.log).removeWireGuardLeftovers();
    EXPECT_EQ(machine, othersOnly);
    EXPECT_EQ(loggedNow(), c.logged.empty() ? ""
                                            : "warning removed what an ended host left of its WireGuard: " +
                                                  c.logged + "\n");
    const size_t commands = runner.lines.size();
    // A second cleanup with nothing left still runs exactly seven commands and adds no log line,
    // so the log count stays at 0 or 1.
    TunnelNetwork(runner, tools, dir.path(), &p.log).removeWireGuardLeftovers();  // nothing left: a few tries
    EXPECT_EQ(runner.lines.size() - commands, 7u);
    EXPECT_EQ(machine, othersOnly);
    EXPECT_EQ(p.log.count(), c.logged.empty() ? 0u : 1u);
  }
}

TEST(WireGuardGoReasonTest, TheReasonIsItsLogLinesWithoutTheBanner) {
  // Banner lines are dropped, and an "ERROR: (interface) timestamp " prefix is cut from each log
  // line.
  EXPECT_EQ(wireGuardGoReason("\xe2\x94\x8c\xe2\x94\x80\n\xe2\x94\x82  banner  \xe2\x94\x82\n"
                              "ERROR: (norvale-wg01234) 2026/12/13 15:23:07 UAPI listen error: unix socket in use\n"),
            "UAPI listen error: unix socket in use");
  // Several log lines are joined with "; ". A line without the prefix, such as usage text, is kept
  // whole, and a banner alone gives an empty reason.
  EXPECT_EQ(wireGuardGoReason("ERROR: (x) 2026/12/13 15:23:07 a\nERROR: (x) 2026/12/13 15:23:07 b\n"), "a; b");
  EXPECT_EQ(wireGuardGoReason("Usage: wireguard-go [-f/--foreground] INTERFACE-NAME\n"),
            "Usage: wireguard-go [-f/--foreground] INTERFACE-NAME");
  EXPECT_EQ(wireGuardGoReason("\xe2\x94\x94\xe2\x94\x80\xe2\x94\x98\n\n"), "");
}

TEST(WireGuardConfigTest, TheApplicationsTextReadsAndHostileValuesDoNot) {
  // The application's text parses into its address, both DNS servers, the peer's two allowed IP
  // ranges and its keepalive.
  const std::optional<WireGuardConfig> config = parseWireGuardConfig(appConfig());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->addresses, std::vector<std::string>{"10.8.0.2/32"});
  EXPECT_EQ(config->dns, (std::vector<std::string>{"10.8.0.1", "1.1.1.1"}));
  ASSERT_EQ(config->peers.size(), 1u);
  EXPECT_EQ(config->peers[0].allowedIps, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(config->peers[0].persistentKeepalive, 25);

  // Replaces the first occurrence only; each `from` must occur in appConfig.
  const auto replaced = [](std::string_view from, std::string_view to) {
    std::string text = appConfig();
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const struct {
    const char* name;
    std::string text;
  } bad[] = {
      {"an endpoint that looks like an option", replaced("vpn.norvale.test:51820", "-vpn:51820")},
      {"an endpoint without port", replaced("vpn.norvale.test:51820", "vpn.norvale.test")},
      {"allowed IPs with a word", replaced("0.0.0.0/0, ::/0", "0.0.0.0/0 table 7")},
      {"a prefix beyond 32", replaced("0.0.0.0/0", "0.0.0.0/33")},
      {"a short key", replaced(kPublicKey, "abc=")},
      {"an unknown key", replaced("PersistentKeepalive = 25", "PostUp = rm -rf /")},
      {"a repeated key", replaced("Address = 10.8.0.2/32", "Address = 10.8.0.2/32\nAddress = 10.8.0.3/32")},
      {"no peer", appConfig().substr(0, appConfig().find("[Peer]"))},
      {"a second interface", appConfig() + "\n[Interface]\n"},
      {"a key before any section", "PrivateKey = " + std::string(kPrivateKey) + "\n" + appConfig()},
      {"keepalive out of range", replaced("= 25", "= 70000")},
  };
  // Values reach wg's argument list, as the expected wg set line shows. So an endpoint starting
  // with '-', extra words in allowed IPs, unknown keys such as PostUp, duplicates, a missing or
  // repeated section, a key outside any section, a short key and a keepalive above 65535 are each
  // rejected.
  for (const auto& b : bad) EXPECT_EQ(parseWireGuardConfig(b.text), std::nullopt) << b.name;
}

}  // namespace
}  // namespace norvale::app::tunnel
