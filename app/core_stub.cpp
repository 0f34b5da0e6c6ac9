/*
 * Implements StubCore, a CoreBinding that reports calls to its delegate as telemetry events
 * stamped with the boot clock of the given clocks, and answers DNS with SERVFAIL. submitPacket
 * reports only the first packet, counts every packet, and writes a SERVFAIL reply packet back
 * through the delegate for IPv4 UDP requests to port 53. resolve answers the bare DNS message the
 * same way. The lock guards the packet count, the last path, the protection flag and the mode, and
 * it is released before every delegate call.
 */
#include "core_stub.h"

#include <algorithm>
#include <utility>

namespace norvale::app {

namespace {

constexpr size_t kDnsHeader = 12;
constexpr size_t kIpv4Header = 20;  // the reply's, and the least a request may carry
constexpr size_t kUdpHeader = 8;
constexpr size_t kMaxIpv4Packet = 65535;
constexpr uint8_t kUdp = 17;
constexpr uint16_t kDnsPort = 53;

std::string text(bool value) { return value ? "true" : "false"; }

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

uint16_t readU16(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

void putU16(Bytes& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<uint8_t>(value & 0xFF);
}

// One's-complement sum over the ten 16-bit words of a 20-byte header, with carries folded back in
// until the sum fits in 16 bits; it must run while the checksum bytes 10-11 are still zero.
uint16_t headerChecksum(const Bytes& packet) {
  uint32_t sum = 0;
  for (size_t i = 0; i < kIpv4Header; i += 2) sum += readU16(packet, i);
  while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

// The task is already finished, so resolve answers without waiting on anything.
platform::Task<Bytes> ready(Bytes value) { co_return value; }

}  // namespace

std::optional<Bytes> StubCore::servfailAnswer(std::span<const uint8_t> message) {
  if (message.size() < kDnsHeader) return std::nullopt;
  Bytes answer(message.begin(), message.end());
  // The mask 0x7B keeps opcode, TC and RD and drops QR and AA, and then QR is set; RCODE becomes 2
  // while RA, AD and CD stay. A query with flags 01 00 becomes 81 02, and the ID and all sections
  // are copied unchanged.
  answer[2] = static_cast<uint8_t>((answer[2] & 0x7B) | 0x80);  // QR set, AA cleared
  answer[3] = static_cast<uint8_t>((answer[3] & 0xF0) | 0x02);  // RCODE 2
  return answer;
}

std::optional<Bytes> StubCore::servfailReplyPacket(std::span<const uint8_t> packet) {
  if (packet.size() < kIpv4Header + kUdpHeader || (packet[0] >> 4) != 4) return std::nullopt;
  // The header length comes from the low nibble, in 32-bit words: 0x45 gives 20, and 0x46 gives 24
  // with options.
  const size_t h = static_cast<size_t>(packet[0] & 0x0F) * 4;
  // A header length under 20 bytes would put the ports and the message inside the IP header.
  if (h < kIpv4Header) return std::nullopt;
  if (packet.size() < h + kUdpHeader || packet[9] != kUdp) return std::nullopt;
  // Only requests sent to port 53 that hold at least a full DNS header after the UDP header are
  // answered.
  if (readU16(packet, h + 2) != kDnsPort || packet.size() < h + kUdpHeader + kDnsHeader) return std::nullopt;
  std::optional<Bytes> answer = servfailAnswer(packet.subspan(h + kUdpHeader));
  if (!answer) return std::nullopt;
  const size_t total = kIpv4Header + kUdpHeader + answer->size();
  if (total > kMaxIpv4Packet) return std::nullopt;  // its length fields could not say so

  // The reply always has a 20-byte header without options. Its zeroed identification, flags and
  // UDP checksum stay zero, and a zero UDP checksum means none for IPv4.
  Bytes reply(kIpv4Header + kUdpHeader);
  reply[0] = 0x45;
  // A 30-byte DNS message gives a total length of 58 and a UDP length of 38.
  putU16(reply, 2, static_cast<uint16_t>(total));
  reply[8] = 64;
  reply[9] = kUdp;
  std::copy(packet.begin() + 16, packet.begin() + 20, reply.begin() + 12);  // from the request's destination
  std::copy(packet.begin() + 12, packet.begin() + 16, reply.begin() + 16);  // to its source
  // The addresses must be in place before the checksum, which covers them.
  putU16(reply, 10, headerChecksum(reply));
  // The ports are swapped: the reply comes from port 53 and goes to the request's source port.
  putU16(reply, 20, readU16(packet, h + 2));
  putU16(reply, 22, readU16(packet, h));
  putU16(reply, 24, static_cast<uint16_t>(answer->size() + kUdpHeader));
  reply.insert(reply.end(), answer->begin(), answer->end());
  return reply;
}

StubCore::StubCore(CoreConfig config, std::shared_ptr<CoreShellDelegate> delegate,
                   std::shared_ptr<const platform::Clocks> clocks)
    : delegate_(std::move(delegate)), config_(std::move(config)), clocks_(std::move(clocks)) {
  emit("stub_core_init", {{"platform", std::string(rawValue(config_.platform))},
                          {"anycast", joined(config_.anycastServers)},
                          {"persist_dir", config_.persistDir}});
}

void StubCore::emit(std::string name, std::map<std::string, std::string> attributes) {
  delegate_->emitEvent(TelemetryEvent{std::move(name), std::move(attributes), ShellBootClock::nowMs(*clocks_)});
}

void StubCore::attachTunFd(int32_t fd) { emit("stub_unexpected_attach_tun_fd", {{"fd", std::to_string(fd)}}); }

void StubCore::detachTun() { emit("stub_detach_tun"); }

void StubCore::submitPacket(const Bytes& packet) {
  int64_t before = 0;
  {
    std::lock_guard lock(lock_);
    // The increment happens under the lock, so exactly one caller sees 0 and the first-packet
    // event fires once, even with concurrent calls.
    before = packetsIn_++;
  }
  if (before == 0) emit("stub_first_packet", {{"len", std::to_string(packet.size())}});
  // Counted packets that are not answerable DNS requests are dropped without a reply.
  if (std::optional<Bytes> reply = servfailReplyPacket(packet)) delegate_->writePacket(*reply);
}

void StubCore::onPathUpdate(const PathSnapshot& path) {
  {
    std::lock_guard lock(lock_);
    lastPath_ = path;
  }
  emit("stub_path_update", {{"network_id", path.networkId},
                            {"satisfied", text(path.satisfied)},
                            {"validated", text(path.validated)},
                            {"captive_portal", text(path.captivePortal)},
                            {"expensive", text(path.expensive)},
                            {"constrained", text(path.constrained)},
                            {"sig", path.interfaceSignature},
                            {"dns", joined(path.dnsServers)}});
}

void StubCore::onWake(WakeSource source) { emit("stub_on_wake", {{"src", std::string(rawValue(source))}}); }

void StubCore::onSleep() { emit("stub_on_sleep"); }

void StubCore::setProtectionEnabled(bool on) {
  {
    std::lock_guard lock(lock_);
    protectionOn_ = on;
  }
  emit("stub_set_protection_enabled", {{"on", text(on)}});
  // The event goes out before the state: on gives protected_, and off gives disabled.
  delegate_->applyState(on ? ProtectionState::protected_ : ProtectionState::disabled);
}

void StubCore::setMode(CoreMode mode) {
  {
    std::lock_guard lock(lock_);
    mode_ = mode;
  }
  emit("stub_set_mode", {{"mode", std::string(rawValue(mode))}});
}

void StubCore::setWarningCaTrusted(bool trusted) { emit("stub_set_warning_ca_trusted", {{"trusted", text(trusted)}}); }

void StubCore::onTlsInterceptionAdvisory(bool active) {
  emit("stub_tls_interception_advisory", {{"active", text(active)}});
}

void StubCore::notePortalHost(const std::string&) { emit("stub_portal_host"); }

platform::Task<Bytes> StubCore::resolve(Bytes query) {
  emit("stub_resolve", {{"len", std::to_string(query.size())}});
  // The event is emitted at call time; a query shorter than 12 bytes completes with empty bytes.
  return ready(servfailAnswer(query).value_or(Bytes{}));
}

void StubCore::shutdown() {
  int64_t count = 0;
  {
    std::lock_guard lock(lock_);
    count = packetsIn_;
  }
  emit("stub_shutdown", {{"packets_in", std::to_string(count)}});
}

}  // namespace norvale::app
