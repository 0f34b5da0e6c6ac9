/*
 * Exercises the certificate, key and digest wrappers against independent references. Certificates
 * made by TestAuthority check name normalization, serial encoding and strict DER parsing. RSA keys
 * are generated, exported, re-imported and used to sign, and a separate OpenSSL verifier checks
 * each signature. sha256_of_file is compared with the sha256sum tool run through
 * PosixProcessRunner.
 */
#include "platform/security.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "harness/temp_dir.h"
#include "harness/test_authority.h"
#include "platform/process_runner.h"

#include <fstream>

namespace norvale::app::platform {
namespace {

using testing::TestAuthority;

TEST(CertificateTest, NamesCompareNormalizedAndTheAccessorsReadTheCertificate) {
  const TestAuthority spaced("  Norvale   client ca ");
  const TestAuthority plain("NORVALE CLIENT CA");
  const TestAuthority other("Norvale Root CA");
  const CertificateRef a = spaced.certificate();
  const CertificateRef b = plain.certificate();
  ASSERT_TRUE(a && b);
  // The raw issuer encodings differ because the names differ in case and spacing, while the
  // normalized sequences compare equal.
  EXPECT_NE(a->issuer_der(), b->issuer_der());
  EXPECT_EQ(a->normalized_subject_sequence(), b->normalized_subject_sequence());
  EXPECT_NE(a->normalized_subject_sequence(), other.certificate()->normalized_subject_sequence());
  EXPECT_EQ(a->normalized_issuer_sequence(), a->normalized_subject_sequence());  // self-signed

  // The serial's content octets keep the 00 that a set high bit needs.
  EXPECT_EQ(other.reissued(0x8F01).certificate()->serial_number_data(), (Bytes{0x00, 0x8F, 0x01}));
  // A serial whose top bit is clear needs no leading zero byte, so 5 stays a single octet.
  EXPECT_EQ(other.reissued(5).certificate()->serial_number_data(), (Bytes{0x05}));
  EXPECT_EQ(other.certificate()->subject_common_name(), "Norvale Root CA");
  EXPECT_EQ(other.certificate()->not_after(), Date(std::chrono::sys_days(std::chrono::year(2045) / 1 / 1)));
  EXPECT_EQ(other.certificate()->public_key(), nullptr);  // an EC key: not one the keystore has

  Bytes trailing = other.der();
  // A single byte after valid DER must make parsing fail rather than be ignored.
  trailing.push_back(0);
  EXPECT_EQ(Certificate::create_with_data(trailing), nullptr);
  EXPECT_EQ(Certificate::create_with_data(bytes_of("not a certificate")), nullptr);
}

TEST(KeyTest, ExternalRepresentationsRoundTripAndOnlyPrivateKeysSign) {
  const KeyRef key = Key::generate_rsa(1024);
  ASSERT_TRUE(key);
  // 512 bits is refused while 1024 is accepted, so generation has a lower size limit between the
  // two.
  EXPECT_EQ(Key::generate_rsa(512), nullptr);
  const KeyRef again = Key::from_external_representation(*key->external_representation(), KeyClass::private_key);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->same_public_key(*key));
  // public_key() yields a separate public key, and its own external representation imports back as
  // a public key.
  const KeyRef pub = Key::from_external_representation(*key->public_key()->external_representation(), KeyClass::public_key);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->key_class(), KeyClass::public_key);
  EXPECT_EQ(pub->sign(SignatureAlgorithm::rsa_pkcs1v15_sha256, bytes_of("x")), std::nullopt);
  // A public key's bytes are no private key, and the other way round.
  EXPECT_EQ(Key::from_external_representation(key->public_key_bytes(), KeyClass::private_key), nullptr);
  EXPECT_EQ(Key::from_external_representation(*key->external_representation(), KeyClass::public_key), nullptr);
}

// Verifies with OpenSSL on its own: PKCS#1 v1.5, or PSS with the salt as long as the digest.
bool verifies(const Key& key, bool pss, const Bytes& message, const Bytes& signature) {
  const Bytes der = key.public_key_bytes();
  const unsigned char* p = der.data();
  // d2i_PublicKey with EVP_PKEY_RSA reads a PKCS#1 RSAPublicKey, so this also checks the format
  // that public_key_bytes returns.
  EVP_PKEY* pkey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx is filled in by the init call and belongs to ctx, so it is released with ctx and never
  // freed on its own.
  bool ok = pkey != nullptr && ctx != nullptr && EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, pkey) == 1;
  if (ok && pss) {
    // The padding can only be set after the init call, because pctx exists only from then on.
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  // DigestVerify hashes the message itself, so the raw message is passed, not its digest.
  ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

TEST(KeyTest, SignsWithEitherPaddingAndEachSignatureVerifiesOnlyUnderItsOwn) {
  const KeyRef key = Key::generate_rsa(2048);
  ASSERT_TRUE(key);
  const Bytes message(32, 0);
  const auto pkcs1 = key->sign(SignatureAlgorithm::rsa_pkcs1v15_sha256, message);
  const auto pss = key->sign(SignatureAlgorithm::rsa_pss_sha256, message);
  ASSERT_TRUE(pkcs1 && pss);
  EXPECT_TRUE(verifies(*key, false, message, *pkcs1));
  EXPECT_TRUE(verifies(*key, true, message, *pss));
  // Each signature must fail under the other padding, which shows the two algorithms really
  // produce different signatures.
  EXPECT_FALSE(verifies(*key, true, message, *pkcs1));
  EXPECT_FALSE(verifies(*key, false, message, *pss));
  // PSS is salted: the same message signs differently every time; PKCS#1 v1.5 does not.
  EXPECT_NE(key->sign(SignatureAlgorithm::rsa_pss_sha256, message), pss);
  EXPECT_EQ(key->sign(SignatureAlgorithm::rsa_pkcs1v15_sha256, message), pkcs1);
}

TEST(FileDigestTest, AFileLargerThanTheReadBufferHashesAsSha256sumSays) {
  testing::TempDir dir;
  // The space and the quotes in the name check that the path reaches sha256sum unchanged as one
  // argument.
  const std::filesystem::path file = dir / "package it's \"big\".pkg";
  {
    std::ofstream out(file, std::ios::binary);
    // (3 << 20) / 4 + 17 four-byte writes give 3 MiB plus 68 bytes.
    for (uint32_t i = 0; i < (3u << 20) / 4 + 17; ++i) out.write(reinterpret_cast<const char*>(&i), sizeof i);
  }
  // "--" ends sha256sum's options, so the path is never read as an option.
  const ProcessResult sum = PosixProcessRunner().run({.argv = {"/usr/bin/sha256sum", "--", file.string()}});
  ASSERT_EQ(sum.exit_status, 0) << sum.err;
  const std::optional<Bytes> digest = sha256_of_file(file);
  ASSERT_TRUE(digest);
  // sha256sum prints the 64-character hex digest before the file name, so only that prefix is
  // compared.
  EXPECT_EQ(hex_encode(*digest), sum.out.substr(0, 64));
  EXPECT_EQ(sha256_of_file(dir / "missing"), std::nullopt);
  EXPECT_EQ(sha256_of_file(dir.path()), std::nullopt);  // a folder cannot be read as a file
}

}  // namespace
}  // namespace norvale::app::platform
