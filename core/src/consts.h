// Every built-in remote address and name of the system lives here, so that there is one place
// to read them and one place a test overrides them. Sections group the constants by use; the
// few functions below are the lookups that go with them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "netaddr.h"

namespace norvale::consts {

// ---------------------------------------------------------------------------------------------
// Tunnel DNS addresses: where the tunnel tells the system its resolver is.

inline constexpr std::string_view kTunnelDnsV4 = "10.255.255.254";
inline constexpr std::string_view kTunnelDnsV6 = "fd00::ff:fe";
inline constexpr std::array<uint8_t, 4> kTunnelDnsV4Bytes = {10, 255, 255, 254};
inline constexpr std::array<uint8_t, 16> kTunnelDnsV6Bytes = {0xfd, 0, 0, 0, 0, 0, 0, 0,
                                                                0,    0, 0, 0, 0, 0xff, 0, 0xfe};

// ---------------------------------------------------------------------------------------------
// Public resolvers whose DNS traffic the tunnel host routes into the tunnel (it is answered by
// the core, never forwarded to them).

inline constexpr std::array<std::string_view, 78> kSinkholedDnsV4 = {
    "8.8.8.8",         "8.8.4.4",         "1.1.1.1",         "1.0.0.1",         "1.1.1.2",
    "1.0.0.2",         "1.1.1.3",         "1.0.0.3",         "9.9.9.9",         "149.112.112.112",
    "208.67.222.222",  "208.67.220.220",  "208.67.222.123",  "208.67.220.123",  "76.76.2.0",
    "76.76.10.0",      "76.76.2.1",       "76.76.10.1",      "94.140.14.14",    "94.140.15.15",
    "94.140.14.140",   "94.140.14.141",   "8.26.56.26",      "8.20.247.20",     "185.228.168.168",
    "185.228.169.168", "185.228.168.10",  "185.228.169.11",  "76.76.19.19",     "76.223.122.150",
    "84.200.69.80",    "84.200.70.40",    "64.6.64.6",       "64.6.65.6",       "45.90.28.0",
    "45.90.30.0",      "45.90.28.10",     "45.90.30.10",     "194.242.2.2",     "194.242.2.3",
    "194.242.2.4",     "194.242.2.5",     "194.242.2.6",     "194.242.2.9",     "193.110.81.0",
    "185.253.5.0",     "193.110.81.9",    "185.253.5.9",     "193.110.81.252",  "185.253.5.252",
    "185.71.138.138",  "185.71.139.139",  "5.9.164.112",     "49.13.219.66",    "37.27.31.252",
    "77.88.8.8",       "77.88.8.1",       "77.88.8.88",      "77.88.8.2",       "223.5.5.5",
    "223.6.6.6",       "119.29.29.29",    "182.254.116.116", "114.114.114.114", "114.114.115.115",
    "185.222.222.222", "45.11.45.11",     "74.82.42.42",     "88.198.92.222",   "116.202.176.26",
    "101.101.101.101", "101.102.103.104", "83.220.169.155",  "92.38.152.163",   "162.252.172.57",
    "149.154.159.92",  "216.146.35.35",   "216.146.36.36",
};

inline constexpr std::array<std::string_view, 29> kSinkholedDnsV6 = {
    "2001:4860:4860::8888", "2001:4860:4860::8844", "2606:4700:4700::1111", "2606:4700:4700::1001",
    "2606:4700:4700::1112", "2606:4700:4700::1002", "2606:4700:4700::1113", "2606:4700:4700::1003",
    "2620:fe::fe",          "2620:fe::9",           "2620:119:35::35",      "2620:119:53::53",
    "2a10:50c0::ad1:ff",    "2a10:50c0::ad2:ff",    "2a10:50c0::1:ff",      "2a10:50c0::2:ff",
    "2a0d:2a00:1::2",       "2a0d:2a00:2::2",       "2a07:a8c0::",          "2a07:a8c1::",
    "2a07:e340::2",         "2a0f:fc80::",          "2a0f:fc81::",          "2001:67c:930::1",
    "2a09::",               "2a11::",               "2001:470:20::2",       "2606:1a40::",
    "2606:1a40:1::",
};

// Membership in the lists above. The lists are parsed into hash sets once per process, on
// first use; an entry that does not parse stops the process.
bool is_sinkholed_v4(std::span<const uint8_t, 4> addr);
bool is_sinkholed_v6(std::span<const uint8_t, 16> addr);
// A DNS address is the tunnel's own DNS address of the family or a listed public resolver.
bool is_dns_address_v4(std::span<const uint8_t, 4> addr);
bool is_dns_address_v6(std::span<const uint8_t, 16> addr);

// ---------------------------------------------------------------------------------------------
// Comparing resolver addresses given as text.

// Trims white space, takes the inside of a leading "[" (up to the first "]" or the end), parses
// an IPv4 or IPv6 address and turns ::ffff:a.b.c.d into a.b.c.d. Anything else (for example a
// text with a port) gives nothing.
std::optional<netaddr::IpAddr> canonical_ip(std::string_view text);
// Same address when both texts are addresses; otherwise equal texts after trimming.
bool same_addr(std::string_view a, std::string_view b);
// Whether two resolver texts name the same host, a port beside the address left aside
// ("127.0.0.3:53" and "127.0.0.3", "[::1]:53" and "::1"): how a reply's bare source address is
// matched with the configured resolvers. Texts that are no address compare as trimmed texts.
bool same_host(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------------------------
// Local names and the block log: names that are matched, never contacted.

// Captive-portal detection hosts that operating systems and a browser query to find out
// whether the network needs a sign-in. They must reach the network's own resolvers.
inline constexpr std::array<std::string_view, 16> kConnectivityCheckHosts = {
    // One desktop and mobile operating-system vendor.
    "captive.apple.com",
    "www.apple.com",
    "www.appleiphonecell.com",
    "www.itools.info",
    "www.ibook.info",
    "www.airport.us",
    // A second operating-system vendor.
    "www.msftconnecttest.com",
    "ipv6.msftconnecttest.com",
    "www.msftncsi.com",
    "dns.msftncsi.com",
    // A mobile operating system.
    "connectivitycheck.gstatic.com",
    "connectivitycheck.android.com",
    // Linux distributions and desktop projects.
    "connectivity-check.ubuntu.com",
    "nmcheck.gnome.org",
    "network-test.debian.org",
    // A web browser.
    "detectportal.firefox.com",
};

// The vendor's own domain: block answers for names under it are never reported. Deployment
// configuration; this build uses a name under the reserved "example" top-level domain.
inline constexpr std::string_view kVendorDomain = "norvale.example";

// A name under the vendor's domain that the filter always blocks; its A answer teaches the
// block-page address.
inline constexpr std::string_view kCalibrationName = "blk.norvale.example";

// The filter answers a blocked AAAA question with this address (::1).
inline constexpr std::array<uint8_t, 16> kBlockAddressV6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// ---------------------------------------------------------------------------------------------
// Resolvers the core sends plain DNS to on its own. These are defaults: a host (or a test, which
// points them at loopback) replaces them through the core's settings (CoreSettings).

// Where the plain routes fall through to when the network names no resolver of its own, and
// what the portal-shape probe asks, in this order.
inline constexpr std::array<std::string_view, 6> kPublicResolvers = {
    "8.8.8.8", "8.8.4.4", "1.1.1.1", "2001:4860:4860::8888", "2001:4860:4860::8844", "2606:4700:4700::1111",
};

// ---------------------------------------------------------------------------------------------
// The vendor's services. Deployment configuration: this build uses names under the reserved
// "example" top-level domain and addresses from the documentation ranges. Each is a default that
// a host or a test replaces: the discovery domain and the baked list through the request or the
// policy commands' settings (policy::PolicySettings), the API host through CoreConfig::api_host.

// The name whose TXT record announces the anycast resolvers and the local-authority policy.
inline constexpr std::string_view kDiscoveryDomain = "dnscfg.norvale.example";

// The anycast resolvers to fall back to when discovery announces none.
inline constexpr std::array<std::string_view, 4> kBakedAnycastServers = {
    "192.0.2.53", "192.0.2.54", "198.51.100.53", "203.0.113.53",
};

// The control plane's host, used when the configuration names none.
inline constexpr std::string_view kApiHost = "cp.norvale.example";

}  // namespace norvale::consts
