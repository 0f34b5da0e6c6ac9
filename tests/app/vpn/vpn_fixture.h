// The VPN area's test world, on top of the identity area's: a loopback control plane that requires
// client certificates and serves the VPN routes, the device's identity issued by its client
// authority, the VPN API client, the WireGuard keys over the fixture's keystore, the core's real
// "vpn.session" behind a recording entry, the protection controller on the scripted tunnel system,
// scripted path monitors, and the session coordinator built on all of them.
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_policy.h"
#include "identity/certification_request.h"
#include "identity/identity_fixture.h"
#include "norvale_core/core.h"
#include "platform/host_resolver.h"
#include "platform/scripted_tunnel_system.h"
#include "platform/system_extensions.h"
#include "protection/protection_fixture.h"
#include "protection/protection_manager.h"
#include "vpn/vpn_api_client.h"
#include "vpn/vpn_session_coordinator.h"
#include "vpn/wireguard_keys.h"

namespace norvale::app::testing {

using nlohmann::json;
using norvale::testing::ApiReply;
using norvale::testing::ApiRequest;

inline constexpr const char* kRegionsPath = "/api/v1/vpn/regions";
inline constexpr const char* kConfigPath = "/api/v1/vpn/config";

// A configuration reply with every field the client reads.
inline std::string configBody(const std::string& dns = R"(["10.64.0.1"])", int keepalive = 25) {
  return R"({"server_public_key":"c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=","server_endpoint":"198.51.100.7:51820",)"
         R"("assigned_ip":"10.64.0.2/32","dns_servers":)" +
         dns + R"(,"allowed_ips":"0.0.0.0/0","persistent_keepalive":)" + std::to_string(keepalive) + "}";
}

// The core's "vpn.session" and the other policy commands, each request and answer recorded; an
// answer scripted for the next "vpn.session" request replaces the core's.
class RecordingCore {
 public:
  CorePolicy::Entry entry() {
    return [this](std::string_view kind, std::string_view request) {
      std::string answer;
      {
        std::lock_guard lock(mu_);
        if (kind == "vpn.session" && !scripted_.empty()) {
          answer = std::move(scripted_.front());
          scripted_.pop_front();
        }
      }
      if (answer.empty()) answer = bindings::corePolicy(kind, request);
      std::lock_guard lock(mu_);
      if (kind == "vpn.session") {
        requests_.push_back(json::parse(request, nullptr, false));
        events_.push_back(requests_.back().value("event", json::object()));
        answers_.push_back(json::parse(answer, nullptr, false));
      }
      return answer;
    };
  }
  void script(std::string answer) {
    std::lock_guard lock(mu_);
    scripted_.push_back(std::move(answer));
  }
  std::vector<json> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The whole "vpn.session" requests, in order.
  std::vector<json> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The requests and answers of the steps from the `from`th on.
  std::vector<std::pair<json, json>> stepsFrom(size_t from) const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<json, json>> out;
    for (size_t i = from; i < requests_.size(); ++i) out.emplace_back(requests_[i], answers_[i]);
    return out;
  }
  std::vector<std::string> eventKinds() const {
    std::vector<std::string> out;
    for (const json& e : events()) out.push_back(e.value("kind", "?"));
    return out;
  }
  std::optional<json> lastAnswer() const {
    std::lock_guard lock(mu_);
    if (answers_.empty()) return std::nullopt;
    return answers_.back();
  }
  size_t steps() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::string> scripted_;
  std::vector<json> requests_;
  std::vector<json> events_;
  std::vector<json> answers_;
};

// Path monitors whose reports the test makes.
class ScriptedPathMonitor final : public vpn::NetworkPathMonitor {
 public:
  void start(platform::Executor& queue, Handler handler) override {
    queue_ = &queue;
    handler_ = std::move(handler);
  }
  void cancel() override { cancelled = true; }
  // Runs the handler on the monitor's queue and returns once it has (a cancelled monitor too:
  // a report may already be on its way when the monitor is cancelled).
  void report(bool satisfied) {
    queue_->sync([this, satisfied] { handler_(satisfied); });
  }
  bool cancelled = false;

 private:
  platform::Executor* queue_ = nullptr;
  Handler handler_;
};

// A resolver whose answers the test scripts: each lookup takes the next answer (else the
// fallback), given on the main loop after its virtual delay.
class ScriptedHostResolver final : public platform::HostResolver {
 public:
  struct Answer {
    platform::Nanos after{0};
    std::vector<std::string> addresses;
  };
  void resolve(std::string host, Done done) override {
    hosts.push_back(std::move(host));
    Answer answer = fallback;
    if (!script.empty()) {
      answer = std::move(script.front());
      script.pop_front();
    }
    platform::main_loop().post_after(answer.after,
                                     [done = std::move(done), addresses = answer.addresses] { done(addresses); });
  }
  std::deque<Answer> script;
  Answer fallback{std::chrono::seconds(0), {"127.0.0.254"}};
  std::vector<std::string> hosts;
};

// The post-connect check as far as the session needs it: a VPN bring-up that the extension
// reports protected is confirmed at once.
class ConfirmingCheck final : public protection::PostConnectCheck {
 public:
  std::function<void()> onVpnUp;
  int started = 0;
  void startPostConnectCheck() override {
    ++started;
    if (onVpnUp) onVpnUp();
  }
};

class VpnFixture : public IdentityFixture {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  void SetUp() override {
    IdentityFixture::SetUp();
    road = [this](bool) -> platform::Task<identity::EnrollResult> {
      ++enrollments;
      co_return identity::EnrollResult::failed("not in this test");
    };
  }

  // The control plane requiring client certificates, with the VPN routes, and the device's
  // identity from its client authority in the keystore.
  void startVpnApi() {
    startServer({.client_cert = norvale::testing::ClientCertMode::Require});
    api().route("GET", kRegionsPath,
                [](const ApiRequest&) { return ApiReply::json(200, R"({"regions":["eu-west-1","us-east-1"]})"); });
    api().route("POST", kConfigPath, [](const ApiRequest&) { return ApiReply::json(200, configBody()); });
    installDeviceIdentity();
  }

  void installDeviceIdentity() {
    const platform::KeyRef& key = deviceKey(0);
    addKey(key, V2Constants::Keychain::privateKeyTag);
    const std::optional<platform::Bytes> csr =
        identity::buildCertificateSigningRequest(*key, *key->public_key(), "VPN-TEST-DEVICE");
    ASSERT_TRUE(csr);
    const std::string request = json{{"csr", platform::base64_encode(*csr)}}.dump();
    const ApiReply issued = norvale::testing::issue_enrolled_leaf(platform::bytes_of(request), {});
    const std::optional<identity::EnrollReply> reply =
        identity::decodeEnrollReply(std::string(issued.body.begin(), issued.body.end()));
    ASSERT_TRUE(reply);
    const std::vector<platform::Bytes> ders = identity::pemToDer(reply->certificatePem);
    ASSERT_FALSE(ders.empty());
    manager().storeClientCertificate(platform::Certificate::create_with_data(ders.front()),
                                     V2Constants::Keychain::certificateLabel);
    ASSERT_NE(manager().loadIdentity(), nullptr);
  }

  std::shared_ptr<vpn::VpnApiClient> client() {
    if (!apiClient) {
      manager();
      apiClient = std::make_shared<vpn::VpnApiClient>(
          vpn::VpnApiClient::Parts{p.deployment, mtls(), certs, p.preferences});
    }
    return apiClient;
  }

  std::vector<ApiRequest> configRequests() const {
    std::vector<ApiRequest> out;
    for (ApiRequest& r : server->requests()) {
      if (r.path == kConfigPath) out.push_back(std::move(r));
    }
    return out;
  }

  // ---- the protection controller and the coordinator

  protection::ProtectionManager& protection() {
    if (!pm) {
      protection::ProtectionManager::Dependencies d;
      d.tunnels = tunnels;
      d.notifications = protection::NotificationManager::create(center, p.log);
      d.rootTrust = std::make_shared<FixedTrust>();
      d.vpnSession = link;
      d.postConnectCheck = check;
      d.systemExtensions = protection::SystemExtensionManager::create(
          extensionService, std::make_shared<RecordingUrlOpener>(), p.log);
      d.alerts = std::make_shared<ui::ScriptedAlertPresenter>();
      d.preferences = &p.preferences;
      d.bus = &p.bus;
      d.crossProcess = &crossProcess;
      d.log = &p.log;
      d.clocks = p.loop.shared_virtual_clocks();
      tunnels->setCrossProcessNotifier(&crossProcess);  // the extension announces its state changes
      pm = protection::ProtectionManager::create(std::move(d));
      p.loop.run_until_idle();
    }
    return *pm;
  }

  vpn::VpnSessionCoordinator::Parts coordinatorParts() {
    manager();
    return vpn::VpnSessionCoordinator::Parts{
        .protection = pm,
        .api = client(),
        .keys = keys,
        .certs = certs,
        .core = corePolicy,
        .container = p.env.group_container,
        .clocks = p.loop.shared_virtual_clocks(),
        .makePathMonitor =
            [this] {
              monitors.push_back(std::make_shared<ScriptedPathMonitor>());
              return monitors.back();
            },
        .log = p.log,
    };
  }

  // The coordinator, made on first use as the protection controller's link makes it.
  vpn::VpnSessionCoordinator& coordinator() { return link->shared(); }

  std::filesystem::path sessionFile() const {
    return *p.env.group_container / std::string(vpn::VpnSessionDriver::sessionFileName);
  }

  // Runs the loop until every step and the jobs they post have run (tasks that wait on the
  // loopback server or on virtual time may still be pending).
  void settle() {
    for (int i = 0; i < 100; ++i) {
      p.loop.run_until_idle();
      if (link->created()) coordinator().driver().waitForSteps();
      if (p.loop.run_until_idle() == 0) return;
    }
    FAIL() << "the loop did not settle";
  }

  // Waits (in real time) for a condition that a loopback exchange completes.
  void runUntil(const std::function<bool()>& done) {
    ASSERT_TRUE(p.loop.run_until([&] {
      if (link->created()) coordinator().driver().waitForSteps();
      return done();
    }, std::chrono::seconds(30)));
    settle();
  }

  std::string state() { return coordinator().driverState(); }

  RecordingCore core;
  std::shared_ptr<CorePolicy> corePolicy = std::make_shared<CorePolicy>(p.log, core.entry());
  std::shared_ptr<vpn::VpnApiClient> apiClient;
  std::shared_ptr<vpn::WireGuardKeyManager> keys = std::make_shared<vpn::WireGuardKeyManager>(keystore);
  int enrollments = 0;

  LocalNotifier crossProcess;
  std::shared_ptr<platform::ScriptedTunnelSystem> tunnels = platform::ScriptedTunnelSystem::create(p.bus);
  std::shared_ptr<platform::ScriptedNotificationCenter> center = platform::ScriptedNotificationCenter::create();
  std::shared_ptr<platform::ScriptedSystemExtensionService> extensionService =
      platform::ScriptedSystemExtensionService::create();
  std::shared_ptr<ConfirmingCheck> check = std::make_shared<ConfirmingCheck>();
  std::vector<std::shared_ptr<ScriptedPathMonitor>> monitors;
  std::shared_ptr<vpn::SharedVpnSessionCoordinator> link =
      std::make_shared<vpn::SharedVpnSessionCoordinator>([this] { return coordinatorParts(); });
  std::shared_ptr<protection::ProtectionManager> pm;
};

}  // namespace norvale::app::testing
