// What the protection controller needs of components other areas build, as small interfaces the
// composition root fills in. Each is called on the main loop.
//
//   WarningCaTrust      whether the root certificate authority of the application's resources is
//                       trusted on this machine (the root-certificate trust of the identity area).
//   VpnSessionLink      the VPN session coordinator as the tunnel-status handling sees it: the
//                       driver's state name and generation, each read with a synchronous call on
//                       the driver's serial queue — so work on that queue must never wait for the
//                       main loop (the runtime stops the process on such a pair of waits) — and
//                       the "tunnel_down" event. Reading it may create the coordinator.
//   PostConnectCheck    the check that a VPN tunnel resolves names, started when the extension
//                       first reports the VPN state.
// IdleVpnSession and NoPostConnectCheck are what runs while the application has no VPN;
// NoWarningCaTrust while it has no trust store to ask (the authority then counts as untrusted,
// so the extension shows no warning page that a browser would refuse).
#pragma once

#include <cstdint>
#include <string>

namespace norvale::app::protection {

class WarningCaTrust {
 public:
  virtual ~WarningCaTrust() = default;
  virtual bool isTrustedLocally() = 0;
};

class VpnSessionLink {
 public:
  virtual ~VpnSessionLink() = default;
  virtual std::string driverState() = 0;
  virtual uint64_t driverGeneration() = 0;
  virtual void tunnelDown(uint64_t generation, bool expected) = 0;
};

class PostConnectCheck {
 public:
  virtual ~PostConnectCheck() = default;
  virtual void startPostConnectCheck() = 0;
};

// No VPN session: the driver rests in "Idle" at generation 0.
class IdleVpnSession final : public VpnSessionLink {
 public:
  std::string driverState() override { return "Idle"; }
  uint64_t driverGeneration() override { return 0; }
  void tunnelDown(uint64_t, bool) override {}
};

class NoWarningCaTrust final : public WarningCaTrust {
 public:
  bool isTrustedLocally() override { return false; }
};

class NoPostConnectCheck final : public PostConnectCheck {
 public:
  void startPostConnectCheck() override {}
};

}  // namespace norvale::app::protection
