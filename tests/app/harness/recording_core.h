// A CoreBinding that only records what the network-path relay, the portal-probe runner and the
// tunnel host's message handling and identity hand it; safe to call from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core_binding.h"

namespace norvale::app::testing {

// Each override does nothing, returns a fixed value, or appends its argument to one vector under
// mu_, so a test reads back each kind of call in the order it arrived, whatever thread made it.
class RecordingCore final : public CoreBinding {
 public:
  bool isNative() const override { return false; }
  void attachTunFd(int32_t) override {}
  void detachTun() override {}
  void submitPacket(const Bytes& packet) override { add(packets_, packet); }
  void onPathUpdate(const PathSnapshot& path) override { add(paths_, path); }
  void onWake(WakeSource) override {}
  void onSleep() override {}
  void setProtectionEnabled(bool on) override { add(protection_, on); }
  void setMode(CoreMode mode) override { add(modes_, mode); }
  void setWarningCaTrusted(bool trusted) override { add(warningCa_, trusted); }
  void onTlsInterceptionAdvisory(bool active) override { add(advisories_, active); }
  void notePortalHost(const std::string& host) override { add(portalHosts_, host); }
  // The answer is the query bytes unchanged.
  platform::Task<Bytes> resolve(Bytes query) override { co_return query; }
  bool isHealthy() override { return true; }
  uint32_t identityTick(const std::vector<std::string>& resolvedIps) override {
    std::string call = "tick";
    for (const std::string& ip : resolvedIps) call += " " + ip;
    add(identityCalls_, call);
    return 3;
  }
  IdentityStatus identityStatus() override { return {}; }
  // Rejections and shutdowns are stored as true values only so their count can be read back.
  void identityNoteServerRejected() override { add(rejections_, true); }
  bool identityAdopt(const Bytes& leafDer, const std::string&, int64_t) override {
    // The DER bytes go raw into the string, so an entry may hold non-printable bytes; the result
    // is false every time.
    add(identityCalls_, "adopt " + std::string(leafDer.begin(), leafDer.end()));
    return false;
  }
  void shutdown() override { add(shutdowns_, true); }

  std::vector<PathSnapshot> paths() const { return get(paths_); }
  std::vector<bool> advisories() const { return get(advisories_); }
  std::vector<std::string> portalHosts() const { return get(portalHosts_); }
  std::vector<bool> warningCa() const { return get(warningCa_); }
  std::vector<bool> protection() const { return get(protection_); }
  std::vector<CoreMode> modes() const { return get(modes_); }
  size_t rejections() const { return get(rejections_).size(); }
  size_t shutdowns() const { return get(shutdowns_).size(); }
  std::vector<Bytes> packets() const { return get(packets_); }
  // "adopt <the certificate's bytes>" and "tick <address> ...", in the order they came.
  std::vector<std::string> identityCalls() const { return get(identityCalls_); }

 private:
  // The value is taken by copy and moved in, so the lock covers only the push_back.
  template <class T>
  void add(std::vector<T>& to, T value) {
    std::lock_guard lock(mu_);
    to.push_back(std::move(value));
  }
  template <class T>
  std::vector<T> get(const std::vector<T>& from) const {
    std::lock_guard lock(mu_);
    return from;
  }
  // Mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  std::vector<PathSnapshot> paths_;
  std::vector<bool> advisories_;
  std::vector<std::string> portalHosts_;
  std::vector<bool> warningCa_;
  std::vector<bool> protection_;
  std::vector<CoreMode> modes_;
  std::vector<bool> rejections_;
  std::vector<bool> shutdowns_;
  std::vector<Bytes> packets_;
  std::vector<std::string> identityCalls_;
};

}  // namespace norvale::app::testing
