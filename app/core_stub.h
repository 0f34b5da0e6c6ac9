// StubCore: a CoreBinding that needs no core library, for a host that embeds a core object and
// wants one that filters nothing. It reports every call to its delegate as an event named
// "stub_…" (booleans as "true"/"false", numbers in decimal, lists joined with "," without
// spaces, enumerations by raw text), answers every DNS query with SERVFAIL, reflects the
// protection switch back as a protection state and keeps answering after shutdown().
//
// Tunnel packets: an IPv4 UDP query to port 53 gets a SERVFAIL reply packet (a fresh 20-byte
// header without options, addresses and ports swapped, time to live 64, no UDP checksum). Every
// other packet — IPv6, TCP, another port, a header length under 20 bytes, a DNS message under
// 12 bytes, a reply that would not fit an IPv4 packet — is counted and gets no reply.
//
// Any thread may call it. The lock guards the counters and last values only; events, reply
// packets and states reach the delegate on the calling thread, outside the lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core_binding.h"
#include "platform/clocks.h"

namespace norvale::app {

class StubCore final : public CoreBinding {
 public:
  // Emits "stub_core_init". Event times come from the boot clock of `clocks`.
  StubCore(CoreConfig config, std::shared_ptr<CoreShellDelegate> delegate,
           std::shared_ptr<const platform::Clocks> clocks = platform::system_clocks());

  bool isNative() const override { return false; }
  void attachTunFd(int32_t fd) override;
  void detachTun() override;
  void submitPacket(const Bytes& packet) override;
  void onPathUpdate(const PathSnapshot& path) override;
  void onWake(WakeSource source) override;
  void onSleep() override;
  void setProtectionEnabled(bool on) override;
  void setMode(CoreMode mode) override;
  void setWarningCaTrusted(bool trusted) override;
  void onTlsInterceptionAdvisory(bool active) override;
  void notePortalHost(const std::string& host) override;
  // The query as a SERVFAIL answer, or empty bytes for a query under 12 bytes.
  platform::Task<Bytes> resolve(Bytes query) override;
  bool isHealthy() override { return true; }
  // 3: what a core without an identity service answers.
  uint32_t identityTick(const std::vector<std::string>&) override { return 3; }
  IdentityStatus identityStatus() override { return IdentityStatus{}; }
  void identityNoteServerRejected() override {}
  bool identityAdopt(const Bytes&, const std::string&, int64_t) override { return false; }
  void shutdown() override;

  // The DNS message turned into its SERVFAIL answer: response flag set, authoritative-answer
  // flag cleared, response code 2, every other bit and byte echoed. Nothing under 12 bytes.
  static std::optional<Bytes> servfailAnswer(std::span<const uint8_t> message);
  // The SERVFAIL reply packet to one tunnel packet, or nothing (see above).
  static std::optional<Bytes> servfailReplyPacket(std::span<const uint8_t> packet);

 private:
  void emit(std::string name, std::map<std::string, std::string> attributes = {});

  const std::shared_ptr<CoreShellDelegate> delegate_;
  const CoreConfig config_;
  const std::shared_ptr<const platform::Clocks> clocks_;

  std::mutex lock_;
  int64_t packetsIn_ = 0;  // guarded by lock_, as are the last values below
  bool protectionOn_ = false;
  CoreMode mode_ = CoreMode::dnsOnly;
  std::optional<PathSnapshot> lastPath_;
};

}  // namespace norvale::app
