/*
 * Tests the DER helpers and the certification request builder. Encodings of lengths, object
 * identifiers and elements are checked against fixed bytes, and the RSA SubjectPublicKeyInfo is
 * compared with what OpenSSL's i2d_PUBKEY writes. Each built request is parsed back with OpenSSL,
 * apart from the writer, to check its signature, version, subject names and key. A keystore with
 * injected failures shows that a refused sign or a refused export gives no request.
 */
#include "identity/certification_request.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/keystore.h"

namespace norvale::app::identity {
namespace {

using platform::Key;
using platform::KeyRef;

KeyRef deviceKey() {
  // Generated once, on first call, and shared by every test in the process, so each test does not
  // pay for a new 2048-bit key.
  static const KeyRef key = Key::generate_rsa(2048);
  return key;
}

TEST(DerWriterTest, LengthsAndObjectIdentifiers) {
  // Lengths up to 127 take one octet. Longer ones take 0x80 plus the count of length octets, then
  // the octets big-endian. For example, 300 is 0x012C, which needs two octets, so it is written
  // 0x82 0x01 0x2C.
  const std::pair<size_t, Bytes> lengths[] = {{0, {0x00}},
                                              {127, {0x7F}},
                                              {128, {0x81, 0x80}},
                                              {255, {0x81, 0xFF}},
                                              {256, {0x82, 0x01, 0x00}},
                                              {300, {0x82, 0x01, 0x2C}},
                                              {65'536, {0x83, 0x01, 0x00, 0x00}}};
  for (const auto& [length, octets] : lengths) EXPECT_EQ(derLength(length), octets) << length;

  // The first two arcs share one subidentifier, 40 × first + second, written in base 128 with the
  // high bit set on all but the last octet. For "1.3.0" that gives 43 (0x2B), then 0x00. For
  // "2.999" it gives 1079 = 8 × 128 + 55, so 0x88 0x37. A lone arc, an empty text or an arc too
  // large for the counter gives no encoding.
  const std::pair<const char*, std::optional<Bytes>> oids[] = {
      {"2.5.4.3", Bytes{0x55, 0x04, 0x03}},
      {"1.2.840.113549.1.1.1", Bytes{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}},
      {"1.2.840.113549.1.1.11", Bytes{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}},
      {"2.5.x.4..3", Bytes{0x55, 0x04, 0x03}},  // pieces that are no numbers are left out
      {"1.3.0", Bytes{0x2B, 0x00}},
      {"2.999", Bytes{0x88, 0x37}},             // a first subidentifier beyond one octet
      {"42", std::nullopt},
      {"", std::nullopt},
      {"1.99999999999999999999999", std::nullopt},
  };
  for (const auto& [text, octets] : oids) EXPECT_EQ(derObjectIdentifier(text), octets) << text;

  // An empty context-specific element is just its tag and a zero length.
  EXPECT_EQ(derElement(DerTag::contextSpecific(0), {}), (Bytes{0xA0, 0x00}));
  // The SET wraps its two children unchanged, in the given order, with their total length of five
  // octets.
  EXPECT_EQ(derConstructed(DerTag::set(), {{0x05, 0x00}, {0x02, 0x01, 0x07}}), (Bytes{0x31, 0x05, 0x05, 0x00, 0x02, 0x01, 0x07}));
}

TEST(CertificationRequestTest, TheSubjectPublicKeyInfoIsTheStandardOne) {
  // The writer's own SubjectPublicKeyInfo for the shared device key. It must equal OpenSSL's
  // i2d_PUBKEY output byte for byte.
  const auto spki = rsaSubjectPublicKeyInfo(*deviceKey()->public_key());
  ASSERT_TRUE(spki);
  EXPECT_EQ(spki->size(), 294u);
  const Bytes prefix = {0x30, 0x82, 0x01, 0x22, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                        0x0D, 0x01, 0x01, 0x01, 0x05, 0x00, 0x03, 0x82, 0x01, 0x0F, 0x00};
  // The fixed header covers the outer sequence, the algorithm identifier and the bit-string
  // header, so a wrong tag or length shows up here before the whole comparison below.
  EXPECT_EQ(Bytes(spki->begin(), spki->begin() + 24), prefix);
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(deviceKey()->native(), &der);
  ASSERT_GT(len, 0);
  EXPECT_EQ(*spki, Bytes(der, der + len));
  OPENSSL_free(der);
}

struct ParsedRequest {
  bool verifies = false;
  std::string commonName, organization, unit;
  Bytes publicKey;
};

// Reads the request with OpenSSL, independently of the writer.
ParsedRequest parse(const Bytes& der) {
  ParsedRequest out;
  const unsigned char* p = der.data();
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())),
                                                           X509_REQ_free);
  // A parse that stops before the end means trailing bytes, and the request counts as unreadable;
  // `verifies` stays false.
  if (!req || p != der.data() + der.size()) return out;
  EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
  // The request must be signed by the key it carries and must have version 0, the only version
  // PKCS#10 defines.
  out.verifies = key != nullptr && X509_REQ_verify(req.get(), key) == 1 && X509_REQ_get_version(req.get()) == 0;
  const X509_NAME* name = X509_REQ_get_subject_name(req.get());
  auto text = [&](int nid) {
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    // A missing attribute gives a marker no expected value equals, so the name check fails rather
    // than matching an empty string.
    if (index < 0) return std::string("<none>");
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    // Each subject attribute is expected as a UTF8String, not some other string type.
    EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_UTF8STRING);
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), static_cast<size_t>(ASN1_STRING_length(value)));
  };
  out.commonName = text(NID_commonName);
  out.organization = text(NID_organizationName);
  out.unit = text(NID_organizationalUnitName);
  unsigned char* pub = nullptr;
  // i2d_PublicKey writes the bare key in its own form, PKCS#1 for RSA, which is what
  // public_key_bytes() is compared with below.
  const int len = i2d_PublicKey(key, &pub);
  if (len > 0) out.publicKey.assign(pub, pub + len);
  OPENSSL_free(pub);
  return out;
}

TEST(CertificationRequestTest, TheRequestVerifiesAndNamesTheDevice) {
  const KeyRef key = deviceKey();
  struct Row {
    std::string deviceId, commonName;
  };
  // The common name takes the first eight characters of the device ID, or all of it when shorter.
  // The third row keeps eight whole characters, which are more than eight bytes.
  const Row rows[] = {
      {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "Norvale Client 0F1E2D3C"},
      {"AB12", "Norvale Client AB12"},
      {"\xC3\x84\xC3\x96\xC3\x9C-device-id", "Norvale Client \xC3\x84\xC3\x96\xC3\x9C-devi"},  // whole characters
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.deviceId);
    const auto csr = buildCertificateSigningRequest(*key, *key->public_key(), row.deviceId);
    ASSERT_TRUE(csr);
    const ParsedRequest parsed = parse(*csr);
    EXPECT_TRUE(parsed.verifies);
    EXPECT_EQ(parsed.commonName, row.commonName);
    EXPECT_EQ(parsed.organization, "Norvale Client");
    // The full device ID goes into the unit, with no cut, after the "device:" prefix.
    EXPECT_EQ(parsed.unit, "device:" + row.deviceId);
    EXPECT_EQ(parsed.publicKey, key->public_key_bytes());
  }
}

TEST(CertificationRequestTest, AKeystoreThatRefusesToSignOrExportGivesNoRequest) {
  auto keystore = platform::Keystore::in_memory(false);
  platform::ItemAttributes parameters;
  parameters.key_type = platform::KeyType::rsa;
  parameters.key_size_in_bits = 1024;
  const KeyRef key = keystore->create_random_key(parameters).key;
  ASSERT_TRUE(key);
  // A first request succeeds, so the failures below come from the injected errors and not from the
  // key.
  ASSERT_TRUE(buildCertificateSigningRequest(*key, *key->public_key(), "id"));
  // The keystore's sign operation now answers auth_failed, which must make the builder return
  // nothing rather than an unsigned request.
  keystore->inject(platform::KeystoreOperation::sign, platform::sec_status::auth_failed);
  EXPECT_EQ(buildCertificateSigningRequest(*key, *key->public_key(), "id"), std::nullopt);
  // A refused export of the key must give no request either.
  keystore->inject(platform::KeystoreOperation::export_key, platform::sec_status::auth_failed);
  EXPECT_EQ(buildCertificateSigningRequest(*key, *key->public_key(), "id"), std::nullopt);
  // A public key cannot sign.
  EXPECT_EQ(buildCertificateSigningRequest(*key->public_key(), *key->public_key(), "id"), std::nullopt);
}

}  // namespace
}  // namespace norvale::app::identity
