// The vendor's API as telemetry and support reports meet it in tests: the control-plane PKI's
// roots among the resources of a test platform, a loopback control-plane server (which serves
// events and support reports from the start), the client-certificate session aimed at it, a
// client-certificate manager whose enrollment road only counts its runs, a fixed hardware id and
// operating-system text, and the telemetry manager over all of them. Also the small helpers the
// support tests share: shell scripts as fixture tools, and reading what the server recorded.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/test_platform.h"
#include "identity/client_cert_manager.h"
#include "identity/identity_fixture.h"
#include "identity/mtls_session.h"
#include "platform/keystore.h"
#include "support/control_plane_server.h"
#include "support/telemetry_manager.h"
#include "support/tls_interception_advisory.h"

namespace norvale::app::testing {

inline constexpr const char* kTestHardwareId = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
inline constexpr const char* kTestOsVersion = "Linux 6.1.0-test";

// A /bin/sh script at `path` whose text follows the interpreter line.
inline std::filesystem::path writeShellScript(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// A script that prints `text` exactly.
inline std::filesystem::path writePrintingScript(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path.string() + ".out", std::ios::binary | std::ios::trunc) << text;
  return writeShellScript(path, "exec cat '" + path.string() + ".out'\n");
}

struct ApiWorld {
  explicit ApiWorld(TestPlatform& platform) : p(platform) {
    std::filesystem::create_directories(p.env.resources);
    std::ofstream(p.env.resources / "NorvaleRootCA.crt") << toPem(pki().root_der);
    std::ofstream(p.env.resources / "NorvaleClientCA.crt") << toPem(pki().client_ca.cert_der);
    identity::resetResourceAuthoritySubjectsForTesting();
    deployment.apiOrigin = "https://" + apiHost();
    identity::MtlsSessionOptions options;
    options.connectTo.push_back({apiHost(), 443, server.address(), server.port()});
    session = std::make_shared<identity::MtlsSession>(p.env, advisory, options);
    certificates = identity::ClientCertManager::create(identity::ClientCertManager::Parts{
        .env = p.env,
        .deployment = deployment,
        .keystore = platform::Keystore::in_memory(false),
        .preferences = p.preferences,
        .clocks = p.loop.shared_virtual_clocks(),
        .session = session,
        .rejectionHook = hook,
        .log = p.log,
        .osVersion = kTestOsVersion,
        .sleeper = [](platform::Nanos) -> platform::Task<void> { co_return; },
        .road = [this](bool) -> platform::Task<identity::EnrollResult> {
          ++enrollRoads;
          co_return identity::EnrollResult::failed("not in this test");
        },
    });
    hook->registerHandler([this] { ++rejectionsRelayed; });
  }
  ~ApiWorld() { identity::resetResourceAuthoritySubjectsForTesting(); }

  std::shared_ptr<support::TelemetryManager> makeTelemetry(support::TelemetrySettings settings = {}) {
    return support::TelemetryManager::create(
        support::TelemetryDependencies{
            .deployment = deployment,
            .preferences = p.preferences,
            .clocks = p.loop.shared_virtual_clocks(),
            .session = session,
            .certificates = certificates,
            .deviceIdentity = identity::DeviceIdentity(p.env, p.preferences, [] { return std::string(kTestHardwareId); }),
            .log = p.log,
            .shortVersion = p.env.short_version,
            .osVersion = [] { return std::string(kTestOsVersion); },
        },
        settings);
  }

  void storeSerial(const std::string& serial) { p.suite().set(V2Constants::DefaultsKeys::certSerial, serial); }

  // Runs a task on the main loop until it ends (the loopback server answers in real time).
  template <class T>
  T run(platform::Task<T> task) {
    std::optional<T> out;
    platform::spawn([&out, t = std::make_shared<platform::Task<T>>(std::move(task))]() -> platform::Task<void> {
      out = co_await std::move(*t);
    });
    if (!p.loop.run_until([&] { return out.has_value(); }, std::chrono::seconds(60))) {
      throw std::runtime_error("the task did not end");
    }
    return std::move(*out);
  }

  // The recorded requests to `path`, their bodies as JSON.
  std::vector<nlohmann::json> bodies(const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (const norvale::testing::ApiRequest& r : server.requests()) {
      if (r.path == path) out.push_back(nlohmann::json::parse(r.body.begin(), r.body.end()));
    }
    return out;
  }
  // Lets the main loop hand its requests to the session, then waits at the server (the session
  // sends on a thread of its own).
  bool waitForRequests(size_t n) {
    p.loop.run_until_idle();
    return server.wait_for_requests(n, std::chrono::seconds(30));
  }

  TestPlatform& p;
  DeploymentSettings deployment;
  norvale::testing::ControlPlaneServer server;
  support::TlsInterceptionAdvisory advisory{p.preferences, p.loop.shared_virtual_clocks(), p.log};
  std::shared_ptr<identity::IdentityRejectionHook> hook = std::make_shared<identity::IdentityRejectionHook>();
  std::shared_ptr<identity::MtlsSession> session;
  std::shared_ptr<identity::ClientCertManager> certificates;
  int enrollRoads = 0;
  int rejectionsRelayed = 0;
};

}  // namespace norvale::app::testing
