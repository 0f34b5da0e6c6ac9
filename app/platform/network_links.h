// The network links of this process's network namespace and their kinds, as the kernel's routing
// socket (rtnetlink) lists them. Other VPNs show here while their programs have long exited (a
// WireGuard tunnel brought up by a script is a link of kind "wireguard" and nothing else).
//
//   listNetworkLinks()   every link with its name and kind ("wireguard", "tun", "veth", ...; empty
//                        for links without one, such as "lo" or a physical card); none when the
//                        kernel cannot be asked or does not answer within a second.
//   parseLinkDump(...)   reads one datagram of the kernel's answer to a link dump, appending the
//                        links of the dump with that sequence number; bounds-checked, any bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace norvale::app::platform {

struct NetworkLink {
  std::string name;
  std::string kind;  // the link's driver kind; empty when the link has none
  bool operator==(const NetworkLink&) const = default;
};

enum class LinkDumpStep {
  more,    // the dump goes on in further datagrams
  done,    // the dump is complete
  failed,  // the kernel refused, or the datagram does not read
};

LinkDumpStep parseLinkDump(std::span<const uint8_t> datagram, uint32_t sequence, std::vector<NetworkLink>& links);

std::optional<std::vector<NetworkLink>> listNetworkLinks();

}  // namespace norvale::app::platform
