// Fixed names of the local-name test and the block log. Tests read them from here.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace norvale::consts {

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
inline constexpr std::array<uint8_t, 16> kBlockAddressV6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 0, 1};

}  // namespace norvale::consts
