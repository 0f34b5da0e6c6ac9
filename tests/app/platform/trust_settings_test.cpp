/*
 * Tests TrustSettings, which stores per-certificate trust entries in user, admin and system
 * domains. It evaluates chains against pinned anchors, system anchors, those entries, the SSL
 * policy's host and the virtual wall clock. The settings tests run once per backend, in memory and
 * in two folders, through a parameterized fixture. A table then checks evaluation case by case on
 * fresh in-memory instances. A last test checks file permissions and that a new instance reads
 * what an earlier one wrote.
 */
#include "platform/trust_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "harness/temp_dir.h"
#include "harness/test_authority.h"

namespace norvale::app::platform {
namespace {

using namespace std::chrono_literals;
using testing::IssueOptions;
using testing::TempDir;
using testing::TestAuthority;

constexpr std::string_view kHost = "api.norvale.example";

// Trusts a certificate as a root for SSL; the deny entry below is the same with the opposite
// result.
const TrustSettingsEntry kTrustRootForSsl{TrustPolicy::ssl(true), std::nullopt, trust_result::trust_root};
const TrustSettingsEntry kDenyForSsl{TrustPolicy::ssl(true), std::nullopt, trust_result::deny};

// A root, an intermediate and a server leaf for kHost; made once.
struct Pki {
  // Member order matters: each authority or certificate is built from the one declared before it.
  TestAuthority root{"Norvale Root CA"};
  TestAuthority intermediate = root.intermediate("Norvale Issuing CA", 2);
  // The leaf carries kHost as its DNS name, which the host rows in the evaluation table check
  // against.
  CertificateRef leaf = Certificate::create_with_data(intermediate.issueWithNewKey({.dnsName = std::string(kHost)}));
  TestAuthority otherRoot{"Some Other Root"};
};
const Pki& pki() {
  // Built on the first call and shared afterwards, so all tests see the same keys and
  // certificates.
  static const Pki p;
  return p;
}

enum class Backend { memory, files };

class TrustSettingsTest : public ::testing::TestWithParam<Backend> {
 protected:
  // Both backends share the fixture's virtual clocks; the folder backend keeps user and admin
  // settings in separate folders under the temporary directory.
  std::shared_ptr<TrustSettings> make() {
    if (GetParam() == Backend::memory) return TrustSettings::in_memory(clocks);
    return TrustSettings::in_folders({dir / "trust/user", dir / "trust/admin"}, clocks);
  }
  // dir and clocks are declared before trust because trust is initialised by make(), which reads
  // both.
  TempDir dir;
  std::shared_ptr<VirtualClocks> clocks = std::make_shared<VirtualClocks>();
  std::shared_ptr<TrustSettings> trust = make();
  CertificateRef root = pki().root.certificate();
};

TEST_P(TrustSettingsTest, SettingsLiveInTheirDomainWithThePlatformsStatuses) {
  // Before any set, a copy reports item_not_found rather than an empty list.
  EXPECT_EQ(trust->copy_trust_settings(*root, TrustDomain::user).status, sec_status::item_not_found);
  ASSERT_EQ(trust->set_trust_settings(*root, TrustDomain::user, {kTrustRootForSsl}), sec_status::success);
  const TrustSettingsCopy copy = trust->copy_trust_settings(*root, TrustDomain::user);
  EXPECT_EQ(copy.status, sec_status::success);
  EXPECT_EQ(copy.settings, std::vector<TrustSettingsEntry>{kTrustRootForSsl});
  EXPECT_EQ(trust->copy_trust_settings(*root, TrustDomain::admin).status, sec_status::item_not_found);
  EXPECT_EQ(trust->copy_trust_settings(*pki().otherRoot.certificate(), TrustDomain::user).status, sec_status::item_not_found);

  // An empty list is kept as such: trusted for everything.
  ASSERT_EQ(trust->set_trust_settings(*root, TrustDomain::admin, {}), sec_status::success);
  // The empty list comes back as present and empty, not as not found.
  EXPECT_EQ(trust->copy_trust_settings(*root, TrustDomain::admin).settings, std::vector<TrustSettingsEntry>{});

  // The system domain takes no writes: set fails with write_permission and stores nothing.
  EXPECT_EQ(trust->set_trust_settings(*root, TrustDomain::system, {}), sec_status::write_permission);
  EXPECT_EQ(trust->copy_trust_settings(*root, TrustDomain::system).status, sec_status::item_not_found);

  EXPECT_EQ(trust->remove_trust_settings(*root, TrustDomain::user), sec_status::success);
  // A second removal finds nothing, and removing the user entry leaves the admin entry in place.
  EXPECT_EQ(trust->remove_trust_settings(*root, TrustDomain::user), sec_status::item_not_found);
  EXPECT_EQ(trust->copy_trust_settings(*root, TrustDomain::admin).status, sec_status::success);
}

TEST_P(TrustSettingsTest, AnInjectedStatusHitsOneOperationInOneDomain) {
  // The injected status applies to set in the admin domain only.
  trust->inject(TrustOperation::set, TrustDomain::admin, sec_status::authorization_canceled);
  EXPECT_EQ(trust->set_trust_settings(*root, TrustDomain::admin, {kTrustRootForSsl}), sec_status::authorization_canceled);
  // The failed set stored nothing.
  EXPECT_EQ(trust->copy_trust_settings(*root, TrustDomain::admin).status, sec_status::item_not_found);
  EXPECT_EQ(trust->set_trust_settings(*root, TrustDomain::user, {kTrustRootForSsl}), sec_status::success);
  // The same admin set now succeeds, so the injection affected a single call.
  EXPECT_EQ(trust->set_trust_settings(*root, TrustDomain::admin, {kTrustRootForSsl}), sec_status::success);
}

// The name generator gives each backend a readable test name.
INSTANTIATE_TEST_SUITE_P(Backends, TrustSettingsTest, ::testing::Values(Backend::memory, Backend::files),
                         [](const auto& info) { return info.param == Backend::memory ? "Memory" : "Files"; });

// Each row has a setup that changes settings or clocks, a request of chain, policy and pinned
// anchors, and the expected verdict. The rows show that pinned anchors replace the system anchors,
// that a user deny beats a system anchor and that an intermediate trusted as a root ends the
// chain. An incomplete chain, a wrong host, an empty chain or a time past the chain's validity
// each fail.
TEST(TrustEvaluationTest, AnchorsSettingsPolicyAndTimeDecide) {
  const Pki& p = pki();
  const CertificateRef root = p.root.certificate();
  const CertificateRef intermediate = p.intermediate.certificate();
  const std::vector<CertificateRef> chain = {p.leaf, intermediate};
  struct Row {
    const char* what;
    std::function<void(TrustSettings&, VirtualClocks&)> setup;
    TrustRequest request;
    bool trusted;
  };
  const auto none = [](TrustSettings&, VirtualClocks&) {};
  const Row rows[] = {
      {"pinned root, right host", none, {chain, TrustPolicy::ssl(true, std::string(kHost)), {root}}, true},
      {"pinned root, another host", none, {chain, TrustPolicy::ssl(true, "other.example"), {root}}, false},
      {"pinned root, leaf without its intermediate", none, {{p.leaf}, TrustPolicy::ssl(true), {root}}, false},
      {"another pinned root only", [&](TrustSettings& t, VirtualClocks&) { t.set_system_anchors({root}); },
       {chain, TrustPolicy::ssl(true), {p.otherRoot.certificate()}}, false},
      {"nothing trusted", none, {chain, TrustPolicy::ssl(true)}, false},
      {"a system anchor", [&](TrustSettings& t, VirtualClocks&) { t.set_system_anchors({root}); },
       {chain, TrustPolicy::ssl(true)}, true},
      {"the user trusts the root",
       [&](TrustSettings& t, VirtualClocks&) { t.set_trust_settings(*root, TrustDomain::user, {kTrustRootForSsl}); },
       {chain, TrustPolicy::ssl(true)}, true},
      {"the admin trusts the intermediate as a root",
       [&](TrustSettings& t, VirtualClocks&) {
         // This entry has no policy, and the SSL evaluation still succeeds with it.
         t.set_trust_settings(*intermediate, TrustDomain::admin,
                              {{std::nullopt, std::nullopt, trust_result::trust_as_root}});
       },
       {chain, TrustPolicy::ssl(true)}, true},
      {"the user denies a system anchor",
       [&](TrustSettings& t, VirtualClocks&) {
         t.set_system_anchors({root});
         // The user's deny entry outweighs the root being a system anchor.
         t.set_trust_settings(*root, TrustDomain::user, {kDenyForSsl});
       },
       {chain, TrustPolicy::ssl(true)}, false},
      {"a trusted root alone, as a root is evaluated",
       [&](TrustSettings& t, VirtualClocks&) { t.set_trust_settings(*root, TrustDomain::user, {kTrustRootForSsl}); },
       {{root}, TrustPolicy::ssl(true)}, true},
      {"an untrusted root alone", none, {{root}, TrustPolicy::ssl(true)}, false},
      {"after the chain expired",
       [&](TrustSettings&, VirtualClocks& c) { c.set_wall(Date(std::chrono::sys_days(std::chrono::year(2046) / 1 / 1))); },
       {chain, TrustPolicy::ssl(true), {root}}, false},
      {"no certificate", none, {{}, TrustPolicy::ssl(true), {root}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Fresh clocks and settings for each row, so one row's setup, such as moving the wall clock,
    // cannot leak into the next.
    auto clocks = std::make_shared<VirtualClocks>();
    auto trust = TrustSettings::in_memory(clocks);
    row.setup(*trust, *clocks);
    EXPECT_EQ(trust->evaluate(row.request), row.trusted);
    // Each instance counts its own evaluations, so a row's single call gives exactly one.
    EXPECT_EQ(trust->evaluation_count(), 1u);
  }
}

TEST(FileTrustSettingsTest, FilesAreOwnerOnlyAndReadByTheNextInstance) {
  TempDir dir;
  auto clocks = std::make_shared<VirtualClocks>();
  const TrustSettingsFolders folders{dir / "TrustSettings/user", dir / "TrustSettings/admin"};
  const CertificateRef root = pki().root.certificate();
  ASSERT_EQ(TrustSettings::in_folders(folders, clocks)->set_trust_settings(*root, TrustDomain::user, {kTrustRootForSsl}),
            sec_status::success);
  struct stat st {};
  ASSERT_EQ(::stat(folders.user.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits; the folder must be owner-only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The entry is stored in a file named from the certificate's hex SHA-256 plus ".trust", and it
  // must be owner-only as well.
  ASSERT_EQ(::stat((folders.user / (hex_encode(root->sha256()) + ".trust")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(folders.admin));  // reads and removals create nothing

  // A second instance on the same folders must read the entry written by the first.
  auto again = TrustSettings::in_folders(folders, clocks);
  EXPECT_EQ(again->copy_trust_settings(*root, TrustDomain::user).settings, std::vector<TrustSettingsEntry>{kTrustRootForSsl});
  EXPECT_EQ(again->remove_trust_settings(*root, TrustDomain::admin), sec_status::item_not_found);
  // Removing from admin reports item_not_found and still creates no folder.
  EXPECT_FALSE(std::filesystem::exists(folders.admin));
  // The stored user entry makes the root alone trusted for SSL in the new instance.
  EXPECT_TRUE(again->evaluate({{root}, TrustPolicy::ssl(true)}));
}

}  // namespace
}  // namespace norvale::app::platform
