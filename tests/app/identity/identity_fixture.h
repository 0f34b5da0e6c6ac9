// The identity area's test world: the test platform with the control-plane PKI's root and client
// authority among the resources, an in-memory keystore (a System keychain when asked), the
// TLS-interception advisory, the client-certificate session pointed at a loopback control-plane
// server (when one was started first) and the client-certificate manager, whose back-off waits are
// recorded instead of slept.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/test_authority.h"
#include "harness/test_platform.h"
#include "identity/client_cert_manager.h"
#include "identity/mtls_session.h"
#include "identity/pem.h"
#include "support/control_plane_server.h"
#include "support/test_pki.h"
#include "support/tls_interception_advisory.h"

namespace norvale::app::identity {
inline void PrintTo(const EnrollResult& r, std::ostream* os) {
  static const char* const kinds[] = {"success", "failed", "rateLimited"};
  *os << kinds[static_cast<int>(r.kind)] << "(" << (r.kind == EnrollResult::Kind::success ? r.serial : r.reason) << ")";
}
}  // namespace norvale::app::identity

namespace norvale::app::testing {

using namespace std::chrono_literals;

inline const norvale::testing::ControlPlanePki& pki() { return norvale::testing::ControlPlanePki::get(); }

inline std::string apiHost() { return std::string(norvale::testing::kTestApiHost); }

// A client authority the tests issue device certificates from themselves (made once).
inline const TestAuthority& testClientCa() {
  static const TestAuthority ca("Norvale Client CA");
  return ca;
}

// RSA 2048 device keys made once per process (they are slow to make): 0 and 1.
inline const platform::KeyRef& deviceKey(int which) {
  static const platform::KeyRef keys[2] = {platform::Key::generate_rsa(2048), platform::Key::generate_rsa(2048)};
  return keys[which];
}

class IdentityFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    p.deployment.apiOrigin = "https://" + apiHost();
    writeResource("NorvaleRootCA.crt", toPem(pki().root_der));
    writeResource("NorvaleClientCA.crt", toPem(pki().client_ca.cert_der));
  }
  void TearDown() override { identity::resetResourceAuthoritySubjectsForTesting(); }

  // Stores `key` under `tag` in the data-protection keychain of `store` (the fixture's when none).
  void addKey(const platform::KeyRef& key, std::string_view tag, platform::Keystore* store = nullptr) {
    platform::ItemAttributes item;
    item.value_ref = key;
    item.application_tag = platform::tag_bytes(tag);
    item.use_data_protection_keychain = true;
    item.access_group = std::string(V2Constants::Keychain::accessGroup);
    ASSERT_EQ((store ? *store : *keystore).add(item), platform::sec_status::success);
  }

  // testClientCa() in place of the control plane's client authority among the resources.
  void useTestClientCa() { writeResource("NorvaleClientCA.crt", testClientCa().pem()); }

  void writeResource(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(p.env.resources);
    std::ofstream(p.env.resources / name) << text;
    identity::resetResourceAuthoritySubjectsForTesting();
  }
  void removeResource(const std::string& name) {
    std::filesystem::remove(p.env.resources / name);
    identity::resetResourceAuthoritySubjectsForTesting();
  }

  norvale::testing::ControlPlaneServer& startServer(norvale::testing::ControlPlaneServerOptions options = {}) {
    server = std::make_unique<norvale::testing::ControlPlaneServer>(options);
    return *server;
  }
  norvale::testing::ControlPlaneServer& api() {
    if (!server) startServer();
    return *server;
  }

  // The session, reaching the API host at the server when one was started before it.
  std::shared_ptr<identity::MtlsSession> mtls() {
    if (!session) {
      identity::MtlsSessionOptions options;
      if (server) options.connectTo.push_back({apiHost(), 443, server->address(), server->port()});
      session = std::make_shared<identity::MtlsSession>(p.env, advisory, options);
    }
    return session;
  }

  identity::ClientCertManager& manager() {
    if (!certs) certs = makeManager(p.env, keystore);
    return *certs;
  }

  // A manager of its own over `store`, as `env` says (root or not); waits go to `waits`.
  std::shared_ptr<identity::ClientCertManager> makeManager(platform::AppEnvironment env,
                                                           std::shared_ptr<platform::Keystore> store) {
    return identity::ClientCertManager::create(identity::ClientCertManager::Parts{
        .env = std::move(env),
        .deployment = p.deployment,
        .keystore = std::move(store),
        .preferences = p.preferences,
        .clocks = p.loop.shared_virtual_clocks(),
        .session = mtls(),
        .rejectionHook = hook,
        .log = p.log,
        .osVersion = "Linux 6.1.0-test",
        .sleeper = [this](platform::Nanos d) -> platform::Task<void> {
          waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
          co_return;
        },
        .road = road,
    });
  }

  // Runs a task on the main loop until it ends (the loopback server answers in real time).
  template <class T>
  T run(platform::Task<T> task) {
    std::optional<T> out;
    platform::spawn([&out, t = std::make_shared<platform::Task<T>>(std::move(task))]() -> platform::Task<void> {
      out = co_await std::move(*t);
    });
    if (!p.loop.run_until([&] { return out.has_value(); }, 60s)) throw std::runtime_error("the task did not end");
    return std::move(*out);
  }

  // The support log's lines as "level component: message".
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& e : p.log.snapshot(200)) out.push_back(e.level + " " + e.component + ": " + e.message);
    return out;
  }

  TestPlatform p;
  std::shared_ptr<platform::Keystore> keystore = platform::Keystore::in_memory(false);
  support::TlsInterceptionAdvisory advisory{p.preferences, p.loop.shared_virtual_clocks(), p.log};
  std::shared_ptr<identity::IdentityRejectionHook> hook = std::make_shared<identity::IdentityRejectionHook>();
  std::unique_ptr<norvale::testing::ControlPlaneServer> server;
  std::shared_ptr<identity::MtlsSession> session;
  identity::ClientCertManager::Road road;  // set before manager() to replace the road
  std::vector<std::chrono::seconds> waits;
  std::shared_ptr<identity::ClientCertManager> certs;
};

}  // namespace norvale::app::testing
