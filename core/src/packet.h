// Tunnel IP packets. classify() sorts one packet from the tunnel into a DNS query for the
// engine, a ready TCP reset to write back, other traffic (counted and dropped), or a malformed
// packet (dropped silently; a DNS response sent towards a resolver counts as one).
// build_udp_response() wraps an answer into the IP/UDP packet that goes back to the client,
// and PacketPath keeps each query's flow until its answer is ready.
// Both functions are pure; a PacketPath is used under its owner's lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>

#include "norvale/types.h"

namespace norvale::packet {

// The flow of one tunnel query as seen in the query packet. IPv4 addresses sit in the first
// 4 bytes of src/dst with the rest zero.
struct FlowInfo {
  std::array<uint8_t, 16> src{};  // the client
  std::array<uint8_t, 16> dst{};  // the DNS address the client sent to
  uint16_t src_port = 0;
  uint16_t dst_port = 53;
  bool is_v6 = false;
  bool operator==(const FlowInfo&) const = default;
};

struct Query {
  Bytes payload;  // the UDP payload (a copy)
  FlowInfo flow;
  bool operator==(const Query&) const = default;
};
struct Reply {
  Bytes packet;  // a complete IP/TCP reset
  bool operator==(const Reply&) const = default;
};
struct NonDns {
  bool operator==(const NonDns&) const = default;
};
struct Drop {
  bool operator==(const Drop&) const = default;
};

using Classified = std::variant<Query, Reply, NonDns, Drop>;

Classified classify(std::span<const uint8_t> packet);

// Nothing when the payload does not fit one IP packet (over 65,527 bytes, or the packet would
// exceed 65,535 bytes).
std::optional<Bytes> build_udp_response(const FlowInfo& flow, std::span<const uint8_t> payload);

// Client id -> flow of the queries whose answers are outstanding.
class PacketPath {
 public:
  // Replaces a flow already held under the id.
  void register_flow(uint64_t client_id, const FlowInfo& flow);
  // Removes the flow and builds its reply; nothing when no flow is held or the reply does not
  // fit (the flow is removed either way).
  std::optional<Bytes> take_answer(uint64_t client_id, std::span<const uint8_t> payload);
  // Removes the flow without answering it.
  std::optional<FlowInfo> remove(uint64_t client_id);
  size_t size() const { return flows_.size(); }

 private:
  std::unordered_map<uint64_t, FlowInfo> flows_;
};

}  // namespace norvale::packet
