// Resolver addresses given as text (configured anycast servers, the path's DNS servers, the
// addresses a forward is sent to) become socket addresses here. Only literal IP addresses are
// accepted; no name is ever resolved.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "netaddr.h"

namespace norvale::server_addr {

// "1.2.3.4:53" and "[v6]:53" keep their own port; "1.2.3.4", "v6" and "[v6]" take
// `default_port`. Surrounding white space is ignored. Anything else gives nothing.
std::optional<netaddr::SocketAddr> parse_server_addr(std::string_view text, uint16_t default_port);

}  // namespace norvale::server_addr
