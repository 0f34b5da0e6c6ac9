// Inputs shared by the benchmarks.
#pragma once

#include "dns.h"
#include "norvale/types.h"
#include "support/tunnel_packet.h"

namespace norvale::bench {

// The typical tunnel query: IPv4/UDP from 192.168.1.20:40000 to the tunnel's DNS address,
// asking for www.example.com A.
inline Bytes typical_query_packet() {
  return testing::udp_packet(testing::endpoint("192.168.1.20", 40000), testing::endpoint("10.255.255.254", 53),
                             dns::build_query(0x4242, "www.example.com", 1));
}

}  // namespace norvale::bench
