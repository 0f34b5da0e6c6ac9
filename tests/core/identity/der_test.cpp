/*
 * Checks the DER writer and reader against GnuTLS, which acts as a second, independent reader.
 * GnuTLS builds certificates, certification requests and PEM text, and reads them back. The writer
 * tests compare exact bytes and have GnuTLS verify a signed request. The reader tests feed real
 * and hand-built certificates, every cut of one, broken elements, time strings and PEM variants
 * into read_tlv, parse_cert, the time parsers and pem_to_der. The helpers near the top move bytes
 * between Bytes and gnutls_datum_t and throw on any negative GnuTLS return code, so a library
 * failure ends the test with its own error text instead of being compared.
 */
#include "identity/der.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_pki.h"

namespace norvale::identity::der {
namespace {

using testing::TestPki;

// ---- GnuTLS as the independent oracle ----

void check(int rc, const char* what) {
  // GnuTLS reports errors as negative codes. Turning them into exceptions makes gtest fail the
  // test with the step's name and the library's message.
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}

// Copies a buffer that GnuTLS allocated, then releases it with gnutls_free, so d.data must not be
// used afterwards.
Bytes take(gnutls_datum_t& d) {
  Bytes out(d.data, d.data + d.size);
  gnutls_free(d.data);
  return out;
}

// Wraps the bytes without copying them, so the datum is valid only while b lives unchanged. The
// const_cast is there only because gnutls_datum_t holds a non-const pointer.
gnutls_datum_t datum(const Bytes& b) { return {const_cast<uint8_t*>(b.data()), static_cast<unsigned>(b.size())}; }

// Lowercase, high nibble first: the byte 0x8F becomes "8f", so n bytes give 2n characters.
std::string hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// What GnuTLS reads from a certificate, in ParsedCert's terms.
ParsedCert oracle(const Bytes& der) {
  gnutls_x509_crt_t crt;
  check(gnutls_x509_crt_init(&crt), "crt init");
  auto d = datum(der);
  check(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER), "crt import");
  ParsedCert out;
  uint8_t serial[64];
  size_t serial_size = sizeof serial;
  // The 64-byte buffer holds every serial these tests make; the longest is 20 bytes.
  check(gnutls_x509_crt_get_serial(crt, serial, &serial_size), "serial");
  // GnuTLS returns the INTEGER's content octets, including a zero octet that keeps a high first
  // bit positive. Dropping that octet when more follow matches ParsedCert's text: 00 8F 12 gives
  // "8f12", while a lone 00 stays "00".
  const size_t drop = serial_size >= 2 && serial[0] == 0 ? 1 : 0;
  out.serial = hex(serial + drop, serial_size - drop);
  out.not_after_unix_ms = static_cast<int64_t>(gnutls_x509_crt_get_expiration_time(crt)) * 1000;
  gnutls_pubkey_t pub;
  check(gnutls_pubkey_init(&pub), "pubkey init");
  check(gnutls_pubkey_import_x509(pub, crt, 0), "pubkey import");
  gnutls_datum_t spki{};
  // The SubjectPublicKeyInfo, re-exported as DER, is what parse_cert is expected to return byte
  // for byte.
  check(gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &spki), "pubkey export");
  out.spki = take(spki);
  gnutls_pubkey_deinit(pub);
  gnutls_x509_crt_deinit(crt);
  return out;
}

// A self-signed ECDSA certificate with the given serial content, notAfter and version
// (1 leaves the version element out).
Bytes make_cert(const Bytes& serial, time_t not_after, unsigned version = 3) {
  // Each call makes a fresh P-256 key, so no two certificates share a key or a signature.
  gnutls_x509_privkey_t key;
  check(gnutls_x509_privkey_init(&key), "key init");
  check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "keygen");
  gnutls_x509_crt_t crt;
  check(gnutls_x509_crt_init(&crt), "crt init");
  check(gnutls_x509_crt_set_version(crt, version), "version");
  check(gnutls_x509_crt_set_serial(crt, serial.data(), serial.size()), "serial");
  // Activation time 0 is the Unix epoch; only the end of validity is under test.
  check(gnutls_x509_crt_set_activation_time(crt, 0), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt, not_after), "expiration");
  const std::string cn = "der test";
  check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size()), "dn");
  check(gnutls_x509_crt_set_key(crt, key), "set key");
  check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "sign");
  gnutls_datum_t d{};
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &d), "export");
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return take(d);
}

std::string to_pem(const Bytes& der) {
  auto d = datum(der);
  gnutls_datum_t out{};
  check(gnutls_pem_base64_encode2("CERTIFICATE", &d, &out), "pem encode");
  Bytes b = take(out);
  return std::string(b.begin(), b.end());
}

// Unix milliseconds of a UTC civil time, from the C library.
int64_t utc_ms(int y, int mo, int d, int h, int mi, int s) {
  // timegm reads the fields as UTC. tm_year counts from 1900 and tm_mon from 0, so (2035, 1, 1)
  // becomes tm_year 135, tm_mon 0.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- writer ----

TEST(DerWriterTest, EncodingsAreByteExact) {
  // The sizes straddle the length forms. Up to 127 bytes take one length octet. 128 and 200 need
  // 0x81 plus one octet. 300 (0x012C) needs 0x82 plus two, and 65536 (0x010000) needs 0x83 plus
  // three.
  const Bytes c200(200, 0xAB), c300(300, 0xCD), c65536(65536, 0);
  struct Case {
    const char* what;
    Bytes got;
    Bytes header;  // the expected bytes before `tail`
    Bytes tail;
  };
  // ctx(n, ...) gives tag 0xA0 plus n. In the zero-arc OID, the first two arcs fold into 1*40+2 =
  // 0x2A, 0 is the single octet 00, and 128 takes two base-128 octets, 81 00. The subject cases
  // show lengths growing outward: 116 characters make the CN string 118 bytes, the attribute
  // SEQUENCE 123 (0x7B), the SET 125 (0x7D) and the Name 127 (0x7F). One more character pushes the
  // Name to 128 and into the long form 0x81 0x80.
  const Case cases[] = {
      {"tlv 127", tlv(0x04, Bytes(127, 1)), {0x04, 0x7F}, Bytes(127, 1)},
      {"tlv 128", tlv(0x04, Bytes(128, 1)), {0x04, 0x81, 0x80}, Bytes(128, 1)},
      {"tlv 200", tlv(0x04, c200), {0x04, 0x81, 0xC8}, c200},
      {"tlv 300", tlv(0x04, c300), {0x04, 0x82, 0x01, 0x2C}, c300},
      {"tlv 65536", tlv(0x04, c65536), {0x04, 0x83, 0x01, 0x00, 0x00}, c65536},
      {"ctx 0 empty", ctx(0, {}), {0xA0, 0x00}, {}},
      {"ctx 3", ctx(3, Bytes{1}), {0xA3, 0x01, 0x01}, {}},
      {"oid sha256WithRSA", oid(kOidSha256WithRsa), {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}, {}},
      {"oid commonName", oid(kOidCommonName), {0x06, 0x03, 0x55, 0x04, 0x03}, {}},
      {"oid zero arc", oid("1.2.0.128"), {0x06, 0x04, 0x2A, 0x00, 0x81, 0x00}, {}},
      {"alg", alg_sha256_rsa(),
       {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00}, {}},
      {"subject ab", subject_cn("ab"),
       {0x30, 0x0D, 0x31, 0x0B, 0x30, 0x09, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x02}, text_bytes("ab")},
      {"subject 116", subject_cn(std::string(116, 'x')),
       {0x30, 0x7F, 0x31, 0x7D, 0x30, 0x7B, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x74}, Bytes(116, 'x')},
      {"subject 117", subject_cn(std::string(117, 'x')),
       {0x30, 0x81, 0x80, 0x31, 0x7E, 0x30, 0x7C, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x75}, Bytes(117, 'x')},
      {"csr_info", csr_info("ab", Bytes{0x30, 0x00}),
       cat({{0x30, 0x16, 0x02, 0x01, 0x00}, subject_cn("ab"), {0x30, 0x00, 0xA0, 0x00}}), {}},
      {"csr", csr(Bytes{0x30, 0x00}, Bytes{0xEE, 0xFF}),
       cat({{0x30, 0x16, 0x30, 0x00}, alg_sha256_rsa(), {0x03, 0x03, 0x00, 0xEE, 0xFF}}), {}},
  };
  // The request cases add up the same way. csr_info's 22 (0x16) content bytes are the version
  // INTEGER 0 (3), the subject (15), the key (2) and an empty [0] attributes element (2). csr's 22
  // are the info (2), the algorithm (15) and a 5-byte BIT STRING whose first content octet, 00,
  // counts unused bits.
  for (const auto& c : cases) EXPECT_EQ(c.got, cat({c.header, c.tail})) << c.what;
}

TEST(DerWriterTest, MalformedObjectIdentifierStopsTheProcess) {
  // EXPECT_DEATH runs the call in a child process and matches its error output against the
  // pattern. oid ends the process for these inputs rather than returning.
  EXPECT_DEATH(oid("2"), "two arcs");
  EXPECT_DEATH(oid("1.x.3"), "malformed");
  EXPECT_DEATH(oid("1..3"), "malformed");
}

// The request as the identity service builds it, signed by an RSA key the way the host signs.
TEST(DerWriterTest, SignedRequestVerifiesWithGnuTls) {
  const auto& pki = TestPki::get();
  gnutls_x509_privkey_t xkey;
  check(gnutls_x509_privkey_init(&xkey), "key init");
  auto kd = datum(pki.client_rsa.key_der);
  // An unencrypted PKCS#8 DER key; GNUTLS_PKCS_PLAIN means no password is applied.
  check(gnutls_x509_privkey_import_pkcs8(xkey, &kd, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN), "key import");
  gnutls_privkey_t key;
  check(gnutls_privkey_init(&key), "privkey init");
  // AUTO_RELEASE hands xkey over to key, so deinitialising key also frees xkey. That is why xkey
  // is never deinitialised here.
  check(gnutls_privkey_import_x509(key, xkey, GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE), "privkey import");
  gnutls_pubkey_t pub;
  check(gnutls_pubkey_init(&pub), "pubkey init");
  // The public key is derived from the private key itself, so the SPKI placed in the request is
  // the one the signature must verify against.
  check(gnutls_pubkey_import_privkey(pub, key, 0, 0), "pubkey from key");
  gnutls_datum_t spki_d{};
  check(gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &spki_d), "spki");
  const Bytes spki = take(spki_d);

  const Bytes info = csr_info("Norvale Client dev-1234", spki);
  auto info_d = datum(info);
  gnutls_datum_t sig_d{};
  // With an RSA key and flags 0, this is a PKCS#1 v1.5 signature over the SHA-256 of exactly the
  // info bytes.
  check(gnutls_privkey_sign_data(key, GNUTLS_DIG_SHA256, 0, &info_d, &sig_d), "sign");
  const Bytes sig = take(sig_d);

  // Returns 0 only when GnuTLS imports the request, reports version 1 and finds the self-signature
  // valid; any other outcome gives a negative value. GnuTLS numbers request versions from 1, so 1
  // corresponds to the INTEGER 0 that csr_info writes. The DN is read before the checks so that
  // the first call can compare it.
  auto verify = [](const Bytes& request, std::string* dn) {
    gnutls_x509_crq_t crq;
    check(gnutls_x509_crq_init(&crq), "crq init");
    auto d = datum(request);
    int rc = gnutls_x509_crq_import(crq, &d, GNUTLS_X509_FMT_DER);
    if (rc == 0) {
      char buf[256];
      size_t size = sizeof buf;
      if (dn != nullptr && gnutls_x509_crq_get_dn(crq, buf, &size) == 0) *dn = std::string(buf, size);
      if (gnutls_x509_crq_get_version(crq) != 1) rc = -1;
      if (rc == 0) rc = gnutls_x509_crq_verify(crq, 0);
    }
    gnutls_x509_crq_deinit(crq);
    return rc;
  };
  std::string dn;
  EXPECT_EQ(verify(csr(info, sig), &dn), 0);
  EXPECT_EQ(dn, "CN=Norvale Client dev-1234");
  Bytes bad_sig = sig;
  bad_sig[bad_sig.size() / 2] ^= 1;
  EXPECT_LT(verify(csr(info, bad_sig), nullptr), 0);
  // The original signature over a request naming another device must also fail, which binds the
  // signature to the subject.
  EXPECT_LT(verify(csr(csr_info("Norvale Client dev-1235", spki), sig), nullptr), 0);

  gnutls_pubkey_deinit(pub);
  gnutls_privkey_deinit(key);
}

// ---- reader ----

TEST(DerReaderTest, ReadTlvLengthForms) {
  // ok says whether read_tlv accepts the input. contents and rest are the expected byte counts of
  // the element's contents and of what follows the element.
  struct Case {
    Bytes in;
    bool ok;
    size_t contents, rest;
  };
  // The rejections cover the length rules. The indefinite form (0x80) is refused, as are more than
  // four length octets, and a declared length must fit in the remaining input. The last case
  // announces 0xFFFFFFFA bytes, which added to the six header bytes would pass 32 bits and come
  // out small; it must still be refused.
  const Case cases[] = {
      {{0x30, 0x00}, true, 0, 0},
      {{0x30, 0x01, 0xAA, 0xBB}, true, 1, 1},
      {cat({{0x04, 0x81, 0x03}, Bytes(3, 7)}), true, 3, 0},
      {cat({{0x04, 0x82, 0x00, 0x02}, Bytes(2, 7)}), true, 2, 0},   // not minimal: accepted
      {cat({{0x04, 0x84, 0x00, 0x00, 0x00, 0x02}, Bytes(3, 7)}), true, 2, 1},
      {{0x30}, false, 0, 0},
      {{}, false, 0, 0},
      {{0x30, 0x02, 0xAA}, false, 0, 0},                             // contents cut
      {{0x30, 0x80, 0x00, 0x00}, false, 0, 0},                       // indefinite form
      {{0x30, 0x85, 0, 0, 0, 0, 1, 0}, false, 0, 0},                 // five length octets
      {{0x30, 0x82, 0x01}, false, 0, 0},                             // length octets cut
      {{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA}, false, 0, 0},     // 4 GiB announced
      {{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFA}, false, 0, 0},           // wraps if added to the header
  };
  for (const auto& c : cases) {
    const auto t = read_tlv(c.in);
    ASSERT_EQ(t.has_value(), c.ok) << ::testing::PrintToString(c.in);
    if (!t) continue;
    EXPECT_EQ(t->tag, c.in[0]);
    EXPECT_EQ(t->contents.size(), c.contents);
    EXPECT_EQ(t->rest.size(), c.rest);
    // rest must point into the input right after the element, not at a copy.
    if (c.rest > 0) {
  EXPECT_EQ(t->rest.data(), c.in.data() + c.in.size() - c.rest);
    }
  }
}

TEST(DerReaderTest, ParseCertAgreesWithGnuTls) {
  const auto& pki = TestPki::get();
  // Dividing by 1000 turns utc_ms back into the seconds that make_cert takes. 2049 is the last
  // year a UTCTime can hold.
  const time_t y2049 = utc_ms(2049, 12, 31, 23, 59, 59) / 1000;
  const time_t y2060 = utc_ms(2060, 6, 1, 12, 0, 0) / 1000;  // GnuTLS writes GeneralizedTime from 2050
  struct Case {
    const char* what;
    Bytes der;
    std::string serial;  // expected text, when the case pins it
  };
  const Case cases[] = {
      {"root", pki.root_der, ""},
      {"ecdsa server", pki.server.cert_der, ""},
      {"rsa server", pki.server_rsa.cert_der, ""},
      {"expired", pki.server_expired.cert_der, ""},
      {"rsa client", pki.client_rsa.cert_der, ""},
      {"leading zero dropped", make_cert({0x00, 0x8F, 0x12}, y2049), "8f12"},
      {"long serial", make_cert({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
                                 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14},
                                y2049),
       "0102030405060708090a0b0c0d0e0f1011121314"},
      {"generalized time", make_cert({0x05}, y2060), "05"},
      {"version 1, no version element", make_cert({0x07}, y2049, 1), "07"},
  };
  for (const auto& c : cases) {
    const auto got = parse_cert(c.der);
    ASSERT_TRUE(got.has_value()) << c.what;
    // Agreement with GnuTLS field by field: serial text, notAfter in ms and the SPKI bytes.
    EXPECT_EQ(*got, oracle(c.der)) << c.what;
    if (!c.serial.empty()) {
  EXPECT_EQ(got->serial, c.serial) << c.what;
    }
    // Trailing bytes after the certificate are not read.
    EXPECT_EQ(parse_cert(cat({c.der, {0x00, 0x01}})), got) << c.what;
  }
}

TEST(DerReaderTest, EveryCutOfARealCertificateIsRejected) {
  const Bytes& der = TestPki::get().server_rsa.cert_der;
  // n runs from 0 to one short of the full size, so every proper prefix is tried, the empty one
  // included. std::span(der).first(n) views each prefix without copying.
  for (size_t n = 0; n < der.size(); ++n) {
    EXPECT_FALSE(parse_cert(std::span(der).first(n))) << n;
  }
}

// A skeleton certificate built with the writer, broken one element at a time.
TEST(DerReaderTest, SkeletonCertificates) {
  // The [0] version element holds INTEGER 2, the encoding of a version 3 certificate.
  const Bytes version = ctx(0, tlv(kInteger, Bytes{0x02}));
  const Bytes serial = tlv(kInteger, Bytes{0x01, 0x02});
  const Bytes alg = alg_sha256_rsa();
  const Bytes name = subject_cn("x");
  // Two-digit UTCTime years below 50 fall in the 2000s, so notAfter is the first second of 2035.
  const Bytes validity = seq(cat({tlv(kUtcTime, text_bytes("250101000000Z")), tlv(kUtcTime, text_bytes("350101000000Z"))}));
  // The key's algorithm here is the commonName OID, which is not a key algorithm. parse_cert still
  // accepts it and returns the whole SEQUENCE as spki.
  const Bytes spki = seq(cat({seq(oid(kOidCommonName)), bit_string(Bytes{0x01})}));
  // Wraps the fields into a tbsCertificate SEQUENCE, then adds the outer signature algorithm and a
  // one-byte signature BIT STRING.
  auto cert = [&](const Bytes& tbs_parts) { return seq(cat({seq(tbs_parts), alg, bit_string(Bytes{0x00})})); };

  const auto good = parse_cert(cert(cat({version, serial, alg, name, validity, name, spki})));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->serial, "0102");
  EXPECT_EQ(good->not_after_unix_ms, utc_ms(2035, 1, 1, 0, 0, 0));
  EXPECT_EQ(good->spki, spki);
  // Only the tbsCertificate matters: no outer algorithm or signature is needed.
  EXPECT_TRUE(parse_cert(seq(seq(cat({serial, alg, name, validity, name, spki})))));
  // A one-byte serial 00 keeps its zero (GnuTLS will not write one).
  const auto zero = parse_cert(cert(cat({tlv(kInteger, Bytes{0x00}), alg, name, validity, name, spki})));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->serial, "00");

  struct Case {
    const char* what;
    Bytes der;
  };
  // Each case breaks one element. Most cases leave out the version, which the tbs-only case above
  // shows is allowed. "two version elements" puts a second [0] where the serial INTEGER belongs.
  // "notAfter not a time" carries valid time text under a UTF8String tag, so the tag alone
  // decides.
  const Case cases[] = {
      {"outer not a sequence", set(cat({seq(cat({serial, alg, name, validity, name, spki})), alg}))},
      {"outer too short", seq(Bytes{0x05})},
      {"tbs not a sequence", seq(cat({set(cat({serial, alg, name, validity, name, spki})), alg}))},
      {"tbs too short", seq(cat({seq(Bytes{0x02}), alg}))},
      {"serial not an integer", cert(cat({version, tlv(kOid, Bytes{0x01}), alg, name, validity, name, spki}))},
      {"two version elements", cert(cat({version, version, serial, alg, name, validity, name, spki}))},
      {"validity not a sequence", cert(cat({serial, alg, name, set(Bytes{}), name, spki}))},
      {"validity empty", cert(cat({serial, alg, name, seq(Bytes{}), name, spki}))},
      {"notAfter missing", cert(cat({serial, alg, name, seq(tlv(kUtcTime, text_bytes("250101000000Z"))), name, spki}))},
      {"notAfter not a time",
       cert(cat({serial, alg, name, seq(cat({tlv(kUtcTime, text_bytes("250101000000Z")), tlv(kUtf8String, text_bytes("350101000000Z"))})),
                 name, spki}))},
      {"spki not a sequence", cert(cat({serial, alg, name, validity, name, set(Bytes{})}))},
      {"spki missing", cert(cat({serial, alg, name, validity, name}))},
      {"subject missing", cert(cat({serial, alg, name, validity}))},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_cert(c.der)) << c.what;
}

TEST(DerReaderTest, Asn1Times) {
  struct Case {
    uint8_t tag;
    std::string text;
    std::optional<int64_t> want;
  };
  // UTCTime years 50–99 read as 19xx and 00–49 as 20xx, so 49 is 2049 and 50 is 1950.
  // GeneralizedTime carries four-digit years, year 0 included, and drops any fraction after the
  // seconds. The rejections cover a missing Z, short fields, non-digits, signs, spaces, non-UTF-8
  // bytes, and a tag that is neither time type.
  const Case cases[] = {
      {kUtcTime, "491231235959Z", utc_ms(2049, 12, 31, 23, 59, 59)},
      {kUtcTime, "500101000000Z", utc_ms(1950, 1, 1, 0, 0, 0)},
      {kUtcTime, "000229120000Z", utc_ms(2000, 2, 29, 12, 0, 0)},
      {kUtcTime, "991231235959Z", utc_ms(1999, 12, 31, 23, 59, 59)},
      {kGeneralizedTime, "20500101000000Z", utc_ms(2050, 1, 1, 0, 0, 0)},
      {kGeneralizedTime, "21000301000000.123Z", utc_ms(2100, 3, 1, 0, 0, 0)},  // fraction ignored
      {kGeneralizedTime, "00000101000000Z", utc_ms(0, 1, 1, 0, 0, 0)},
      {kUtcTime, "491231235959", std::nullopt},      // no Z
      {kUtcTime, "4912312359Z", std::nullopt},       // seconds missing
      {kUtcTime, "4912312359a9Z", std::nullopt},     // non-digit where a digit belongs
      {kUtcTime, "+91231235959Z", std::nullopt},
      {kUtcTime, "49 231235959Z", std::nullopt},
      {kGeneralizedTime, "205001010000Z", std::nullopt},
      {kGeneralizedTime, "20a00101000000Z", std::nullopt},
      {kUtcTime, "", std::nullopt},
      {kUtcTime, "4", std::nullopt},
      {kGeneralizedTime, "205", std::nullopt},
      {kUtcTime, "491231235959\xFFZ", std::nullopt},  // not UTF-8
      {kInteger, "491231235959Z", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_asn1_time_ms(c.tag, text_bytes(c.text)), c.want) << int(c.tag) << " " << c.text;
  }
}

TEST(DerReaderTest, CivilTimeMatchesTheCLibrary) {
  // Every 11 days and a bit from year 0 to 2500: leap days, century rules, negative years.
  const time_t from = utc_ms(0, 1, 1, 0, 0, 0) / 1000, to = utc_ms(2500, 12, 31, 0, 0, 0) / 1000;
  // The extra 3607 s on top of 11 days shifts the hour, minute and second from one step to the
  // next, so the time of day varies as well as the date.
  for (time_t t = from; t < to; t += 11 * 86400 + 3607) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    ASSERT_EQ(civil_to_unix_ms(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec),
              static_cast<int64_t>(t) * 1000)
        << t;
  }
}

TEST(DerReaderTest, Rfc3339Times) {
  // A fixed instant. 2026 is not a leap year, so half an hour before 1 March UTC falls on 28
  // February.
  const int64_t at = utc_ms(2026, 3, 1, 10, 0, 0);
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // Offsets are subtracted to reach UTC: +02:00 gives 08:00, -02:30 gives 12:30, and 00:30+01:00
  // rolls back into the previous day. Any run of fraction digits is ignored, even none before the
  // zone. A zone is required and must be Z or a sign with two-digit hh:mm. Only the digit
  // positions are checked, so a three-byte dash moves the digits out of place and fails.
  const Case cases[] = {
      {"2026-03-01T10:00:00Z", at},
      {"2026-03-01t10:00:00z", at},
      {"2026-03-01T10:00:00+02:00", utc_ms(2026, 3, 1, 8, 0, 0)},
      {"2026-03-01T10:00:00-02:30", utc_ms(2026, 3, 1, 12, 30, 0)},
      {"2026-03-01T00:30:00+01:00", utc_ms(2026, 2, 28, 23, 30, 0)},
      {"2026-03-01T10:00:00.999Z", at},
      {"2026-03-01T10:00:00.123456789+00:00", at},
      {"2026-03-01T10:00:00.Z", at},
      {"2026/03/01 10:00:00Z", at},          // separators are not checked
      {"2026-03-01T10:00:00Zjunk", at},      // nor what follows the zone
      {"2026-03-01T10:00:00", std::nullopt},  // no zone
      {"2026-03-01T10:00:00.", std::nullopt},
      {"2026-03-01T10:00:00.999", std::nullopt},
      {"2026-03-01T10:00:00X", std::nullopt},
      {"2026-03-01T10:00:00+02", std::nullopt},
      {"2026-03-01T10:00:00+02:0", std::nullopt},
      {"2026-03-01T10:00:00+0a:00", std::nullopt},
      {"2026-03-01T10:00:0aZ", std::nullopt},
      {"2026-0-01T10:00:00Z", std::nullopt},
      {"+026-03-01T10:00:00Z", std::nullopt},
      {"2026\xE2\x80\x94" "03-01T10:00:00Z", std::nullopt},  // a wide separator shifts the digits
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_ms(c.text), c.want) << c.text;
}

TEST(DerReaderTest, PemForms) {
  const auto& pki = TestPki::get();
  const Bytes& der = pki.server.cert_der;
  const std::string pem = to_pem(der);
  const std::string second = to_pem(pki.root_der);
  // Advancing past the inserted text keeps a "\n" → "\r\n" replacement from finding its own output
  // again and looping.
  auto replace_all = [](std::string s, const std::string& from, const std::string& to) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
    return s;
  };
  // The header is the BEGIN line with its line feed, and the footer starts at END. The base64
  // lines lie between them and are joined into one_line below.
  const size_t body_from = pem.find('\n') + 1, body_to = pem.find("-----END");
  const std::string header = pem.substr(0, body_from), footer = pem.substr(body_to);
  std::string one_line = pem.substr(body_from, body_to - body_from);
  one_line.erase(std::remove(one_line.begin(), one_line.end(), '\n'), one_line.end());

  struct Case {
    const char* what;
    std::string text;
    std::optional<Bytes> want;
  };
  // The short body decodes QUI= to the two bytes the case names. The rejections check strict
  // base64: padding is required and allowed only at the end, leftover bits after the last
  // character must be zero, and only the standard alphabet is accepted. Text before BEGIN and
  // after the first END is ignored. White space in the body is skipped, a no-break space included,
  // but BEGIN must be followed by a line feed.
  const Case cases[] = {
      {"as written", pem, der},
      {"windows line ends", replace_all(pem, "\n", "\r\n"), der},
      {"body on one line", header + one_line + "\n" + footer, der},
      {"body touching END", header + one_line + footer, der},
      {"unicode white space", header + one_line.substr(0, 8) + "\xC2\xA0\t " + one_line.substr(8) + "\n" + footer, der},
      {"text around, first block only", "reply:\n" + pem + second + "trailer", der},
      {"short body", "-----BEGIN X-----\nQUI=\n-----END X-----", Bytes{'A', 'B'}},
      {"empty body", "-----BEGIN X-----\n-----END X-----", Bytes{}},
      {"END before BEGIN", "-----END CERTIFICATE-----\n" + pem, std::nullopt},
      {"END on the BEGIN line", "-----BEGIN X----- -----END X-----\nQUI=\n", std::nullopt},
      {"no BEGIN", one_line + "\n" + footer, std::nullopt},
      {"no line feed after BEGIN", "-----BEGIN X-----QUI=-----END X-----", std::nullopt},
      {"no END", header + one_line, std::nullopt},
      {"padding missing", "-----BEGIN X-----\nQUI\n-----END X-----", std::nullopt},
      {"pad bits set", "-----BEGIN X-----\nQUJ=\n-----END X-----", std::nullopt},
      {"padding inside", "-----BEGIN X-----\nQQ==QUI=\n-----END X-----", std::nullopt},
      {"foreign character", "-----BEGIN X-----\nQU*=\n-----END X-----", std::nullopt},
      {"url-safe alphabet", "-----BEGIN X-----\nQU-_\n-----END X-----", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pem_to_der(c.text), c.want) << c.what;
}

}  // namespace
}  // namespace norvale::identity::der
