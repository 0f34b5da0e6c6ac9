/*
 * Tests RootCATrust against an in-memory keystore and in-memory trust settings, with a test
 * platform supplying the environment, preferences, log and clocks. SetUp writes the shared test
 * root's PEM into the resources folder as the bundled root. Each test then drives
 * isTrustedLocally, install, remove and the stored flags and domain. It checks the keystore and
 * trust settings afterwards, along with the exact support log lines. Faults are injected per
 * operation and domain to exercise the fallback from the admin domain to the user domain and the
 * reporting of failures.
 */
#include "identity/root_ca_trust.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness/test_authority.h"
#include "harness/test_platform.h"

namespace norvale::app::identity {
namespace {

using platform::sec_status::authorization_canceled;
using platform::sec_status::authorization_denied;
using platform::TrustDomain;
using platform::TrustOperation;
using platform::TrustSettingsEntry;

// A function-local static, so the authority is created once and every test uses the same root: the
// PEM written in SetUp matches the cert member.
const testing::TestAuthority& root() {
  static const testing::TestAuthority ca("Norvale Root CA");
  return ca;
}

class RootCATrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(p.env.resources);
    std::ofstream(p.env.resources / "NorvaleRootCA.crt") << root().pem();
  }
  // The support log's lines as "level component: message".
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    // Only the last 100 entries are read, which is far above what any test here logs.
    for (const auto& e : p.log.snapshot(100)) out.push_back(e.level + " " + e.component + ": " + e.message);
    return out;
  }
  // Counts every keystore certificate carrying the root's label; the reissued copies added in one
  // test match too, which is how 20 copies are counted there.
  size_t rootCopies() {
    platform::ItemAttributes q;
    q.item_class = platform::ItemClass::certificate;
    q.label = "Norvale Root CA";
    q.match_limit = platform::MatchLimit::all;
    return keystore->copy_matching(q).items.size();
  }

  testing::TestPlatform p;
  std::shared_ptr<platform::Keystore> keystore = platform::Keystore::in_memory(false);
  std::shared_ptr<platform::TrustSettings> trust = platform::TrustSettings::in_memory(p.loop.shared_virtual_clocks());
  // RootCATrust works on the fixture's own keystore, trust settings, preferences and log, so tests
  // can inspect what it changed.
  RootCATrust rootCA{p.env, *keystore, *trust, p.preferences, p.log};
  platform::CertificateRef cert = root().certificate();
};

TEST_F(RootCATrustTest, AnAdminTrustSettingAnswersWithoutEvaluation) {
  trust->set_trust_settings(*cert, TrustDomain::admin, {TrustSettingsEntry{}});
  EXPECT_TRUE(rootCA.isTrustedLocally());
  // An admin-domain setting decides the answer on its own, so no trust evaluation runs.
  EXPECT_EQ(trust->evaluation_count(), 0u);
}

TEST_F(RootCATrustTest, SettingsThatDoNotTrustTheRootLeaveTheAnswerToTheEvaluation) {
  // deny marks the root as untrusted for the SSL policy; unspecified leaves the decision open.
  const TrustSettingsEntry deny{platform::TrustPolicy::ssl(true), std::nullopt, platform::trust_result::deny};
  const TrustSettingsEntry unspecified{std::nullopt, std::nullopt, platform::trust_result::unspecified};
  trust->set_trust_settings(*cert, TrustDomain::admin, {deny});
  trust->set_trust_settings(*cert, TrustDomain::user, {deny});
  EXPECT_FALSE(rootCA.isTrustedLocally());
  // Deny settings in both domains do not settle the answer; one evaluation runs and it finds no
  // anchor.
  EXPECT_EQ(trust->evaluation_count(), 1u);

  // The system trusts it by itself: the evaluation says so.
  trust->set_trust_settings(*cert, TrustDomain::admin, {unspecified});
  trust->remove_trust_settings(*cert, TrustDomain::user);
  trust->set_system_anchors({cert});
  EXPECT_TRUE(rootCA.isTrustedLocally());
  // With an unspecified admin entry, no user entry and the root as a system anchor, the second
  // evaluation reports trust.
  EXPECT_EQ(trust->evaluation_count(), 2u);
}

TEST_F(RootCATrustTest, InstallTrustsTheRootInTheAdminDomainAndKeepsOneKeychainCopy) {
  ASSERT_TRUE(rootCA.install());
  EXPECT_TRUE(rootCA.isMarkedInstalled());
  EXPECT_FALSE(rootCA.isDeclined());
  EXPECT_EQ(rootCA.installedDomain(), TrustDomain::admin);
  const auto settings = trust->copy_trust_settings(*cert, TrustDomain::admin).settings;
  // install writes one entry for the SSL policy into the admin domain, which isTrustedLocally then
  // reads without any evaluation.
  EXPECT_EQ(settings, (std::vector<TrustSettingsEntry>{{platform::TrustPolicy::ssl(true), std::nullopt, 1}}));
  EXPECT_TRUE(rootCA.isTrustedLocally());
  EXPECT_EQ(trust->evaluation_count(), 0u);

  // Again: the copy in the keychain is a duplicate, which is no failure.
  ASSERT_TRUE(rootCA.install());
  // The second install still leaves a single keychain copy, while each install logs its own line.
  EXPECT_EQ(rootCopies(), 1u);
  EXPECT_EQ(lines(), (std::vector<std::string>{"info RootCA: root CA trusted for all users (admin domain)",
                                               "info RootCA: root CA trusted for all users (admin domain)"}));
}

TEST_F(RootCATrustTest, InstallFallsBackToTheUserDomainAndRecordsAFailureOfBoth) {
  // A failed keychain add only logs a warning and install carries on. The denied admin-domain
  // setting makes it fall back to the user domain. Each injected status appears in the log by its
  // number.
  keystore->inject(platform::KeystoreOperation::add, platform::sec_status::auth_failed);
  trust->inject(TrustOperation::set, TrustDomain::admin, authorization_denied);
  ASSERT_TRUE(rootCA.install());
  EXPECT_EQ(rootCA.installedDomain(), TrustDomain::user);
  // The user domain is stored as integer 0, matching the mapping checked in the last test.
  EXPECT_EQ(p.suite().integer("rootCATrustDomain"), 0);
  EXPECT_TRUE(trust->copy_trust_settings(*cert, TrustDomain::user).settings);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "warning RootCA: keychain add status=-25293 (continuing)",
                         "info RootCA: admin-domain trust unavailable (status=-60005); trying user domain",
                         "info RootCA: root CA trusted for this user only (user domain)",
                     }));

  // Both domains now refuse, so install returns false and sets the declined flag. The installed
  // mark and the stored user domain from the first install stay as they were.
  trust->inject(TrustOperation::set, TrustDomain::admin, authorization_denied);
  trust->inject(TrustOperation::set, TrustDomain::user, authorization_canceled);
  EXPECT_FALSE(rootCA.install());
  EXPECT_TRUE(rootCA.isDeclined());
  EXPECT_TRUE(rootCA.isMarkedInstalled());  // left as it was
  EXPECT_EQ(rootCA.installedDomain(), TrustDomain::user);
  EXPECT_EQ(lines().back(), "warning RootCA: install failed: admin=-60005 user=-60006 (user may have declined)");
}

TEST_F(RootCATrustTest, RemoveWithNothingInstalledReportsNoCopiesAndSucceeds) {
  rootCA.markInstalled(true);
  rootCA.markDeclined(true);
  EXPECT_TRUE(rootCA.remove());
  EXPECT_FALSE(rootCA.isMarkedInstalled());
  EXPECT_FALSE(rootCA.isDeclined());
  EXPECT_EQ(lines(), std::vector<std::string>{"info RootCA: root CA trust removed (0 keychain copies)"});
}

TEST_F(RootCATrustTest, RemoveDeletesAtMostSixteenCopiesAndBothDomainsSettings) {
  ASSERT_TRUE(rootCA.install());
  // User-domain settings are added so that remove has both domains to clear.
  trust->set_trust_settings(*cert, TrustDomain::user, {});
  // Serials 100 to 118 add 19 reissued copies, which with the one install added make the 20
  // checked below.
  for (uint64_t serial = 100; serial < 119; ++serial) {
    platform::ItemAttributes copy;
    copy.value_ref = root().reissued(serial).certificate();
    ASSERT_EQ(keystore->add(copy), platform::sec_status::success);
  }
  ASSERT_EQ(rootCopies(), 20u);
  EXPECT_TRUE(rootCA.remove());
  // remove stops after 16 deletions and leaves 20 − 16 = 4 copies; it warns about the bound yet
  // still returns true and clears the stored domain and both domains' settings.
  EXPECT_EQ(rootCopies(), 4u);
  EXPECT_EQ(rootCA.installedDomain(), std::nullopt);
  EXPECT_EQ(trust->copy_trust_settings(*cert, TrustDomain::admin).status, platform::sec_status::item_not_found);
  EXPECT_EQ(trust->copy_trust_settings(*cert, TrustDomain::user).status, platform::sec_status::item_not_found);
  const auto log = lines();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "warning RootCA: cert delete hit its bound after 16 removals");
  EXPECT_EQ(log.back(), "info RootCA: root CA trust removed (16 keychain copies)");
}

TEST_F(RootCATrustTest, RemoveReportsATrustFailureButStillTriesTheOtherDomain) {
  ASSERT_TRUE(rootCA.install());
  trust->set_trust_settings(*cert, TrustDomain::user, {});
  // Admin-domain removal and keychain deletion both fail. remove returns false, yet still clears
  // the user domain and logs trust, then keychain, then its summary with 0 copies.
  trust->inject(TrustOperation::remove, TrustDomain::admin, authorization_denied);
  keystore->inject(platform::KeystoreOperation::remove, platform::sec_status::interaction_not_allowed);
  EXPECT_FALSE(rootCA.remove());
  EXPECT_EQ(trust->copy_trust_settings(*cert, TrustDomain::user).status, platform::sec_status::item_not_found);
  const auto log = lines();
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
            (std::vector<std::string>{"warning RootCA: trust removal (domain 1) status=-60005",
                                      "warning RootCA: keychain cert delete status=-25308",
                                      "info RootCA: root CA trust removed (0 keychain copies)"}));
}

// Without the resource, nothing is trusted even though the system anchors hold the root. install
// fails without touching the flags. remove fails but clears both flags, and the stored domain 1
// stays and still reads as admin. Only install logs a line.
TEST_F(RootCATrustTest, WithoutTheResourceNothingIsTrustedInstalledOrRemovedButTheFlagsAreCleared) {
  rootCA.markInstalled(true);
  rootCA.markDeclined(true);
  p.suite().set("rootCATrustDomain", 1);
  std::filesystem::remove(p.env.resources / "NorvaleRootCA.crt");
  trust->set_system_anchors({cert});
  EXPECT_FALSE(rootCA.isTrustedLocally());
  EXPECT_FALSE(rootCA.install());
  EXPECT_TRUE(rootCA.isMarkedInstalled());
  EXPECT_FALSE(rootCA.remove());
  EXPECT_FALSE(rootCA.isMarkedInstalled());
  EXPECT_FALSE(rootCA.isDeclined());
  EXPECT_EQ(rootCA.installedDomain(), TrustDomain::admin);
  EXPECT_EQ(lines(), std::vector<std::string>{"error RootCA: install: bundled root not loadable"});
}

TEST_F(RootCATrustTest, TheStoredDomainMustBeAnIntegerADomainCanHold) {
  // 0 and 1 map to the named domains, and 7 passes through as an unnamed value. 2^32 and -1 lie
  // outside what a domain holds and give none, as do a string and a bool even when they look like
  // 1.
  const std::pair<platform::PrefValue, std::optional<TrustDomain>> rows[] = {
      {int64_t{0}, TrustDomain::user},
      {int64_t{1}, TrustDomain::admin},
      {int64_t{7}, static_cast<TrustDomain>(7)},
      {int64_t{4'294'967'296}, std::nullopt},
      {int64_t{-1}, std::nullopt},
      {"1", std::nullopt},
      {true, std::nullopt},
  };
  // Nothing stored yet gives no domain.
  EXPECT_EQ(rootCA.installedDomain(), std::nullopt);
  for (const auto& [value, domain] : rows) {
    p.suite().set("rootCATrustDomain", value);
    EXPECT_EQ(rootCA.installedDomain(), domain);
  }
}

}  // namespace
}  // namespace norvale::app::identity
