// The one way the core opens a plain DNS socket: a UDP socket bound to the unspecified address
// of the server's family (port 0), connected to the server, with the query sent in one
// datagram. The plain UDP transport and the plain-forward workers both ask through it.
#pragma once

#include <cstdint>
#include <span>

#include "netaddr.h"

namespace norvale::udp_socket {

// The socket's descriptor (close-on-exec; non-blocking when asked), or -1 with nothing left
// open when any step fails.
int open_query_socket(const netaddr::SocketAddr& server, std::span<const uint8_t> query, bool nonblocking);

}  // namespace norvale::udp_socket
