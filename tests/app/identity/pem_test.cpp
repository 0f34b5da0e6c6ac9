/*
 * Tests PEM parsing and the readers of the bundled certificate resources. pemToDer is checked
 * against a table of texts, each expected to yield the decoded body of every well-formed
 * CERTIFICATE block, in text order. ResourcesTest writes .crt files into the resources folder of
 * an environment under a temporary directory. It then checks bundledRootCADer and
 * resourceAuthoritySubjects, clearing the cached subjects before and after each test because that
 * cache outlives the files.
 */
#include "identity/pem.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness/temp_dir.h"
#include "harness/test_authority.h"
#include "platform/security.h"

namespace norvale::app::identity {
namespace {

using platform::Bytes;
using testing::TempDir;
using testing::TestAuthority;

// Arbitrary payloads: pemToDer returns the base64-decoded block bodies, so they need not be real
// certificates.
const Bytes kA = platform::bytes_of("first block, any bytes");
const Bytes kB = platform::bytes_of("second");

std::string block(const Bytes& der, std::string_view label = "CERTIFICATE") { return testing::toPem(der, label); }

TEST(PemToDerTest, FindsEveryCertificateBlockByTheExactMarkers) {
  const std::string a64 = platform::base64_encode(kA);
  struct Row {
    const char* what;
    std::string text;
    std::vector<Bytes> expected;
  };
  // Offset 30 lies past the 27-character BEGIN marker, so the '*' lands in the first block's body.
  // "QQ" lacks its == padding and is rejected. The label must match in case, since "Certificate"
  // yields nothing.
  const Row rows[] = {
      {"one block", block(kA), {kA}},
      {"CRLF line ends and indented lines",
       "-----BEGIN CERTIFICATE-----\r\n  " + a64.substr(0, 10) + "\r\n\t " + a64.substr(10) + " \r\n-----END CERTIFICATE-----\r\n",
       {kA}},
      {"Unicode white space in the body",
       "-----BEGIN CERTIFICATE-----\xC2\xA0" + a64.substr(0, 8) + "\xE2\x80\xA8" + a64.substr(8) + "\xE3\x80\x80-----END CERTIFICATE-----",
       {kA}},
      {"two blocks in text order", "text before\n" + block(kA) + "between\n" + block(kB), {kA, kB}},
      {"a block that is not base64 is skipped", block(kA).replace(30, 1, "*") + block(kB), {kB}},
      {"unpadded base64 is not base64", "-----BEGIN CERTIFICATE-----QQ-----END CERTIFICATE-----" + block(kB), {kB}},
      {"BEGIN without END ends the scan", block(kA) + "-----BEGIN CERTIFICATE-----\n" + a64 + "\n", {kA}},
      {"END before the first BEGIN is passed over", "-----END CERTIFICATE-----\n" + block(kA), {kA}},
      {"a private-key block is ignored", block(kB, "PRIVATE KEY") + block(kA), {kA}},
      {"another case of the label is ignored", block(kA, "Certificate"), {}},
      {"nothing", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Whole vectors are compared, so both the order and the number of blocks must match.
    EXPECT_EQ(pemToDer(row.text), row.expected);
  }
}

class ResourcesTest : public ::testing::Test {
 protected:
  // resourceAuthoritySubjects caches its result across calls, so each test starts and ends with
  // the cache cleared.
  void SetUp() override { resetResourceAuthoritySubjectsForTesting(); }
  void TearDown() override { resetResourceAuthoritySubjectsForTesting(); }
  void writeResource(std::string_view name, const std::string& text) {
    std::filesystem::create_directories(env.resources);
    // The name gets ".crt" appended. The file is opened in binary mode so that bytes such as
    // \xFF\xFE are written unchanged.
    std::ofstream(env.resources / (std::string(name) + ".crt"), std::ios::binary) << text;
  }
  TempDir dir;
  platform::AppEnvironment env = platform::AppEnvironment::under_root(dir.path(), "group");
};

TEST_F(ResourcesTest, TheRootResourceGivesItsBlocksAndNothingWhenMissingOrNotText) {
  // No resource file yet, so no blocks.
  EXPECT_TRUE(bundledRootCADer(env).empty());
  writeResource("NorvaleRootCA", block(kA) + block(kB));
  EXPECT_EQ(bundledRootCADer(env), (std::vector<Bytes>{kA, kB}));
  // Bytes that are not valid UTF-8 make the whole file unreadable as text, so even the good blocks
  // before them are dropped.
  writeResource("NorvaleRootCA", block(kA) + "\xFF\xFE");
  EXPECT_TRUE(bundledRootCADer(env).empty());
}

TEST_F(ResourcesTest, AuthoritySubjectsComeFromTheClientFileFirstAndAreKeptUntilReset) {
  EXPECT_TRUE(resourceAuthoritySubjects(env).empty());  // no files
  // Drops the empty result of the first call so that the files written next are read.
  resetResourceAuthoritySubjectsForTesting();

  const TestAuthority root("Norvale Root CA");
  const TestAuthority client = root.intermediate("Norvale Client CA", 5);
  // Blocks that are no certificate contribute nothing.
  writeResource("NorvaleRootCA", block(kA) + root.pem());
  writeResource("NorvaleClientCA", client.pem());
  // The client authority comes first and the root second; the kA block in the root file is no
  // certificate and adds no entry.
  const auto subjects = resourceAuthoritySubjects(env);
  ASSERT_EQ(subjects.size(), 2u);
  EXPECT_EQ(subjects[0], client.certificate()->normalized_subject_sequence());
  EXPECT_EQ(subjects[1], root.certificate()->normalized_subject_sequence());
  // A client certificate's issuer compares equal to its authority's entry.
  const auto leaf = platform::Certificate::create_with_data(client.issueWithNewKey({}));
  // A leaf issued by the client authority has a normalized issuer equal to that authority's entry,
  // which is what lets a client certificate be matched against these subjects.
  EXPECT_EQ(leaf->normalized_issuer_sequence(), subjects[0]);

  std::filesystem::remove_all(env.resources);
  // The files are gone, yet the cached subjects are still returned; only the reset clears them.
  EXPECT_EQ(resourceAuthoritySubjects(env), subjects);
  resetResourceAuthoritySubjectsForTesting();
  EXPECT_TRUE(resourceAuthoritySubjects(env).empty());
}

}  // namespace
}  // namespace norvale::app::identity
