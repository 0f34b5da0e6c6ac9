// Do-nothing stand-ins for the host and the transports, for programs that drive the engine or
// the core without real ones (benchmarks, fuzz targets): a host that refuses every callback, and
// a transport of any kind whose results never come. Derive from either to observe or answer.
// Header-only on core headers alone: the fuzz targets include it without the test support
// library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "norvale/types.h"
#include "transport.h"

namespace norvale::testing {

class QuietHost : public ShellDelegate {
 public:
  void write_packet(const Bytes&) override {}
  bool protect_socket(int32_t) override { return false; }
  Bytes sign_tls(const Bytes&, SigScheme) override { return {}; }
  void request_revalidation(const std::string&) override {}
  void rebuild_tun() override {}
  void restart_service() override {}
  void apply_state(ProtectionState) override {}
  void emit_event(const TelemetryEvent&) override {}
  void persist(const std::string&, const Bytes&) override {}
  std::optional<Bytes> load(const std::string&) override { return std::nullopt; }
  Bytes generate_keypair() override { return {}; }
  bool install_identity(const Bytes&) override { return false; }
  bool delete_identity() override { return false; }
};

// No connection, so the connection operations do nothing and no dial is ever counted.
class IdleTransport : public Transport {
 public:
  explicit IdleTransport(TransportKind kind) : kind_(kind) {}
  TransportKind kind() const override { return kind_; }
  void send(uint64_t, Bytes, uint64_t) override {}
  void cancel(uint64_t, uint64_t) override {}
  std::vector<TransportEvent> poll(uint64_t) override { return {}; }
  void reopen(uint64_t) override {}
  void rebuild_socket(uint64_t) override {}
  void prewarm(uint64_t) override {}
  uint64_t dial_count() const override { return 0; }
  void update_identity(const Bytes&, uint64_t) override {}

 private:
  TransportKind kind_;
};

}  // namespace norvale::testing
