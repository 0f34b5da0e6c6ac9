// The stub core reads every packet a tunnel hands it. Any bytes must be read safely, and a reply
// must be a well-formed IPv4/UDP packet: a 20-byte header with a valid checksum and the total
// length it carries, ports swapped, and the request's DNS message with only its flags changed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "core_stub.h"

namespace {

using norvale::app::Bytes;

class SilentDelegate final : public norvale::app::CoreShellDelegate {
 public:
  void writePacket(const Bytes&) override {}
  bool protectSocket(int32_t) override { return false; }
  Bytes signTls(const Bytes&, norvale::app::SigScheme) override { return {}; }
  void requestRevalidation(const std::string&) override {}
  void rebuildTun() override {}
  void restartService() override {}
  void applyState(norvale::app::ProtectionState) override {}
  void emitEvent(const norvale::app::TelemetryEvent&) override {}
  void persist(const std::string&, const Bytes&) override {}
  std::optional<Bytes> load(const std::string&) override { return std::nullopt; }
};

void check(bool ok) {
  if (!ok) std::abort();
}

uint16_t u16(const Bytes& b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using norvale::app::StubCore;
  static StubCore stub(norvale::app::CoreConfig{}, std::make_shared<SilentDelegate>());
  const std::span<const uint8_t> packet(data, size);
  stub.submitPacket(Bytes(packet.begin(), packet.end()));

  if (const auto answer = StubCore::servfailAnswer(packet)) {
    check(answer->size() == size && (*answer)[0] == data[0] && ((*answer)[2] & 0x84) == 0x80 && ((*answer)[3] & 0x0F) == 2);
  }
  const auto reply = StubCore::servfailReplyPacket(packet);
  if (!reply) return 0;
  const size_t h = (data[0] & 0x0F) * 4u;
  check(h >= 20 && reply->size() == 28 + size - h - 8 && reply->size() <= 65535);
  check((*reply)[0] == 0x45 && u16(*reply, 2) == reply->size() && (*reply)[8] == 64 && (*reply)[9] == 17);
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += u16(*reply, i);
  while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
  check(sum == 0xFFFF);
  check(u16(*reply, 20) == 53 && u16(*reply, 22) == static_cast<uint16_t>((data[h] << 8) | data[h + 1]));
  check(u16(*reply, 24) == reply->size() - 20 && (*reply)[28] == data[h + 8] && (*reply)[29] == data[h + 9]);
  return 0;
}
