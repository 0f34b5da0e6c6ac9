// A core hosted in this process, made through the binding, whose identity callbacks are the
// keychain hooks of the client-certificate manager: its identity service enrolls against the
// loopback control plane, and the application's own identity lookup then finds the new identity.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "core_adapters.h"
#include "core_seams/recording_core_delegate.h"
#include "harness/test_authority.h"
#include "harness/test_platform.h"
#include "identity/client_cert_manager.h"
#include "identity/core_identity_hooks.h"
#include "identity/mtls_session.h"
#include "identity/pem.h"
#include "support/control_plane_server.h"
#include "support/test_pki.h"
#include "support/tls_interception_advisory.h"

namespace norvale::app {
namespace {

namespace Prefs = V2Constants::DefaultsKeys;
using norvale::testing::ControlPlanePki;
using norvale::testing::ControlPlaneServer;

// The host's callbacks: recorded, with the identity ones answered from the keychain.
class KeychainShellDelegate final : public testing::RecordingCoreDelegate {
 public:
  explicit KeychainShellDelegate(std::shared_ptr<identity::ClientCertManager> manager) : hooks_(std::move(manager)) {}
  Bytes signTls(const Bytes& data, SigScheme scheme) override { return hooks_.signTls(data, scheme); }
  Bytes generateKeypair() override { return hooks_.generateKeypair(); }
  bool installIdentity(const Bytes& leafDer) override { return hooks_.installIdentity(leafDer); }
  bool deleteIdentity() override { return hooks_.deleteIdentity(); }

 private:
  identity::CoreIdentityHooks hooks_;
};

TEST(HostedCoreIdentity, TheCoresIdentityServiceEnrollsThroughTheKeychainHooks) {
  const ControlPlanePki& pki = ControlPlanePki::get();
  testing::TestPlatform p;
  std::filesystem::create_directories(p.env.resources);
  std::ofstream(p.env.resources / "NorvaleRootCA.crt") << testing::toPem(pki.root_der);
  std::ofstream(p.env.resources / "NorvaleClientCA.crt") << testing::toPem(pki.client_ca.cert_der);
  identity::resetResourceAuthoritySubjectsForTesting();

  // The core's control-plane client calls the API host on port 443 of the addresses it is given.
  ControlPlaneServer server({.address = "127.0.0.28", .port = 443});
  support::TlsInterceptionAdvisory advisory(p.preferences, p.loop.shared_virtual_clocks(), p.log);
  const auto manager = identity::ClientCertManager::create({
      .env = p.env,
      .deployment = p.deployment,
      .keystore = platform::Keystore::in_memory(false),
      .preferences = p.preferences,
      .clocks = p.loop.shared_virtual_clocks(),
      .session = std::make_shared<identity::MtlsSession>(p.env, advisory),
      .rejectionHook = std::make_shared<identity::IdentityRejectionHook>(),
      .log = p.log,
  });
  const auto delegate = std::make_shared<KeychainShellDelegate>(manager);

  CoreConfig config;
  config.anycastServers = {"127.0.0.1"};
  config.discoveryDomain = "dns.test";
  config.persistDir = (p.dir / "core").string();
  config.caCertsDer = {pki.root_der};
  config.deviceId = "DEVICE-ID";
  config.appVersion = "2.0.0";
  config.osVersion = "Linux 6.1.0-test";
  config.apiHost = std::string(norvale::testing::kTestApiHost);
  const std::shared_ptr<CoreBinding> core = CoreFactory::makeCore(config, delegate);

  EXPECT_EQ(core->identityTick({"127.0.0.28"}), 1u);  // a new leaf
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, ControlPlaneServer::kEnrollPath);

  const platform::IdentityRef identity = manager->loadIdentity();
  ASSERT_TRUE(identity);
  const std::optional<std::string> serial = identity::ClientCertManager::certificateSerialHex(*identity->certificate);
  EXPECT_EQ(p.suite().string(Prefs::certSerial), serial);
  EXPECT_TRUE(core->identityStatus().hasIdentity);
  EXPECT_EQ(manager->loadClientPrivateKey(V2Constants::Keychain::pendingPrivateKeyTag), nullptr);
  EXPECT_EQ(core->identityTick({"127.0.0.28"}), 0u);  // nothing due any more

  // A rejection's recovery presents the held leaf, signed for in the handshake with its keychain key.
  server.set_enroll({.serial = {0x0B, 0x0C}});
  core->identityNoteServerRejected();
  EXPECT_EQ(core->identityTick({"127.0.0.28"}), 1u);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].client_cert_der, identity->certificate->der());
  EXPECT_EQ(server.requests()[1].client_sign_algo, "RSA-PSS-RSAE-SHA256");
  EXPECT_EQ(p.suite().string(Prefs::certSerial), "0b0c");
  EXPECT_EQ(manager->loadIdentity()->certificate->serial_number_data(), (Bytes{0x0B, 0x0C}));
  core->shutdown();
}

}  // namespace
}  // namespace norvale::app
