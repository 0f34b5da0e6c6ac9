// Tunnel packets straight from the host: classify them, and answer every query with its own
// payload to exercise the reply builder on the flows classification produces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = norvale::packet::classify(std::span<const uint8_t>(data, size));
  if (auto* q = std::get_if<norvale::packet::Query>(&c)) {
    if (q->payload.size() >= size) std::abort();  // the payload is a part of the packet
    auto r = norvale::packet::build_udp_response(q->flow, q->payload);
    size_t header = q->flow.is_v6 ? 48 : 28;
    if (!r || r->size() != q->payload.size() + header) std::abort();
  } else if (auto* reply = std::get_if<norvale::packet::Reply>(&c)) {
    if (reply->packet.size() != 40 && reply->packet.size() != 60) std::abort();
  }
  return 0;
}
