/*
 * Generates, once per process, the certificates and keys the TLS tests use, all with GnuTLS.
 * TestPki holds a root, an unrelated root, server certificates that each vary key type, name,
 * issuer, validity window or purpose, and two client certificates. ControlPlanePki adds a client
 * CA, signed by the root, that issues its client certificates. Every certificate goes through
 * make_cert with an ECDSA P-256 key unless RSA 2048 is asked for, and leaves as DER, keys as
 * unencrypted PKCS#8.
 */
#include "support/test_pki.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

namespace norvale::testing {
namespace {

// Any negative GnuTLS code throws, naming the step and carrying GnuTLS's message.
void check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string("test pki: ") + what + ": " + gnutls_strerror(rc));
}

// GnuTLS allocates export buffers; the bytes are copied out, the buffer freed and the pointer
// cleared so the datum is not reused.
Bytes to_bytes(gnutls_datum_t& d) {
  Bytes out(d.data, d.data + d.size);
  gnutls_free(d.data);
  d.data = nullptr;
  return out;
}

struct Key {
  gnutls_x509_privkey_t key = nullptr;
  explicit Key(bool rsa) {
    check(gnutls_x509_privkey_init(&key), "privkey init");
    if (rsa) {
      check(gnutls_x509_privkey_generate(key, GNUTLS_PK_RSA, 2048, 0), "rsa keygen");
    } else {
      check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
            "ecdsa keygen");
    }
  }
  ~Key() { gnutls_x509_privkey_deinit(key); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  Bytes der() const {
    gnutls_datum_t d{};
    check(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &d), "key export");
    return to_bytes(d);
  }
};

// ClientOnlyServerCert gets the client-auth purpose exactly like Client; build uses it for a
// server certificate made with the wrong purpose.
enum class Usage { Ca, Server, Client, ClientOnlyServerCert };

struct CertSpec {
  std::string cn;
  std::vector<std::string> dns_names;
  bool ip_names = false;
  Usage usage = Usage::Server;
  time_t not_before = 0;
  time_t not_after = 0;
};

struct Cert {
  gnutls_x509_crt_t crt = nullptr;
  Cert() { check(gnutls_x509_crt_init(&crt), "crt init"); }
  ~Cert() { gnutls_x509_crt_deinit(crt); }
  Cert(const Cert&) = delete;
  Cert& operator=(const Cert&) = delete;
  Bytes der() const {
    gnutls_datum_t d{};
    check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &d), "crt export");
    return to_bytes(d);
  }
};

// A single process-wide counter, so every certificate made in the process gets a different serial,
// even across the two builds.
std::atomic<uint32_t> g_serial{1};

// Fills and signs `out`. A null issuer makes a self-signed certificate.
void make_cert(Cert& out, const Key& key, const CertSpec& spec, const Cert* issuer, const Key* issuer_key) {
  gnutls_x509_crt_t crt = out.crt;
  check(gnutls_x509_crt_set_version(crt, 3), "version");
  // htonl stores the counter big-endian, so serial 1 is written as the bytes 00 00 00 01.
  uint32_t serial = htonl(g_serial.fetch_add(1));
  check(gnutls_x509_crt_set_serial(crt, &serial, sizeof serial), "serial");
  check(gnutls_x509_crt_set_activation_time(crt, spec.not_before), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt, spec.not_after), "expiration");
  check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, spec.cn.data(),
                                      static_cast<unsigned>(spec.cn.size())),
        "dn");
  check(gnutls_x509_crt_set_key(crt, key.key), "set key");

  // The buffer is larger than a 20-byte SHA-1 key id; key_id_size comes back as the length
  // written.
  unsigned char key_id[64];
  size_t key_id_size = sizeof key_id;
  check(gnutls_x509_privkey_get_key_id(key.key, GNUTLS_KEYID_USE_SHA1, key_id, &key_id_size), "key id");
  check(gnutls_x509_crt_set_subject_key_id(crt, key_id, key_id_size), "subject key id");

  switch (spec.usage) {
    case Usage::Ca:
      // CA flag set with path length -1, meaning no path-length limit; the key may sign
      // certificates and CRLs.
      check(gnutls_x509_crt_set_basic_constraints(crt, 1, -1), "basic constraints");
      check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "key usage");
      break;
    case Usage::Server:
      check(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "basic constraints");
      check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_ENCIPHERMENT),
            "key usage");
      check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
      break;
    case Usage::Client:
    case Usage::ClientOnlyServerCert:
      check(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "basic constraints");
      check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "key usage");
      check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_CLIENT, 0), "purpose");
      break;
  }
  for (const auto& name : spec.dns_names) {
    check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                               static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND),
          "dns san");
  }
  if (spec.ip_names) {
    const unsigned char v4[4] = {127, 0, 0, 1};
    unsigned char v6[16] = {};
    v6[15] = 1;
    check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, v4, 4, GNUTLS_FSAN_APPEND), "ip san");
    check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, v6, 16, GNUTLS_FSAN_APPEND), "ip san");
  }
  if (issuer != nullptr) {
    // The authority key id copies the issuer's subject key id, which make_cert set when it made
    // the issuer, so a verifier can link child to parent.
    unsigned char issuer_id[64];
    size_t issuer_id_size = sizeof issuer_id;
    check(gnutls_x509_crt_get_subject_key_id(issuer->crt, issuer_id, &issuer_id_size, nullptr), "issuer key id");
    check(gnutls_x509_crt_set_authority_key_id(crt, issuer_id, issuer_id_size), "authority key id");
    check(gnutls_x509_crt_sign2(crt, issuer->crt, issuer_key->key, GNUTLS_DIG_SHA256, 0), "sign");
  } else {
    // Self-signed: the certificate is its own issuer and is signed with its own key.
    check(gnutls_x509_crt_sign2(crt, crt, key.key, GNUTLS_DIG_SHA256, 0), "self sign");
  }
}

TestPki build() {
  check(gnutls_global_init(), "global init");
  const time_t now = time(nullptr);
  // Seconds in a day; every validity window below is a multiple of it counted from now.
  const time_t day = 24 * 3600;

  TestPki pki;
  Key root_key(false);
  Cert root;
  // Roots are valid from a day back to 3650 days ahead, a wider window than any leaf's.
  make_cert(root, root_key, {"Norvale Test Root", {}, false, Usage::Ca, now - day, now + 3650 * day}, nullptr,
            nullptr);
  pki.root_der = root.der();

  Key other_key(false);
  Cert other;
  make_cert(other, other_key, {"Unrelated Test Root", {}, false, Usage::Ca, now - day, now + 3650 * day}, nullptr,
            nullptr);
  pki.other_root_der = other.der();

  // Each issued certificate gets a fresh key of its own; both DER forms are taken before the
  // wrappers free their GnuTLS objects.
  auto issue = [&](bool rsa, const CertSpec& spec, const Cert& issuer, const Key& issuer_key) {
    Key key(rsa);
    Cert cert;
    make_cert(cert, key, spec, &issuer, &issuer_key);
    return Issued{cert.der(), key.der()};
  };
  const std::vector<std::string> names = {"dns.norvale.test"};
  // Server certificates carry the DNS name plus the loopback IP names and last 365 days; the
  // variants below change the key, name, issuer, window or purpose.
  pki.server = issue(false, {"dns.norvale.test", names, true, Usage::Server, now - day, now + 365 * day}, root,
                     root_key);
  pki.server_rsa = issue(true, {"dns.norvale.test", names, true, Usage::Server, now - day, now + 365 * day}, root,
                         root_key);
  pki.server_other_name = issue(
      false, {"unrelated.example", {"unrelated.example"}, false, Usage::Server, now - day, now + 365 * day}, root,
      root_key);
  pki.server_other_root = issue(false, {"dns.norvale.test", names, true, Usage::Server, now - day, now + 365 * day},
                                other, other_key);
  // The window runs from 30 days ago to one day ago, so the certificate is already past its end.
  pki.server_expired = issue(false, {"dns.norvale.test", names, true, Usage::Server, now - 30 * day, now - day},
                             root, root_key);
  pki.server_not_yet_valid = issue(
      false, {"dns.norvale.test", names, true, Usage::Server, now + day, now + 365 * day}, root, root_key);
  pki.server_client_auth_only = issue(
      false, {"dns.norvale.test", names, true, Usage::ClientOnlyServerCert, now - day, now + 365 * day}, root,
      root_key);
  pki.client_rsa = issue(true, {"device-rsa", {}, false, Usage::Client, now - day, now + 365 * day}, root, root_key);
  pki.client_ecdsa = issue(false, {"device-ecdsa", {}, false, Usage::Client, now - day, now + 365 * day}, root,
                           root_key);
  return pki;
}

ControlPlanePki build_control_plane() {
  check(gnutls_global_init(), "global init");
  const time_t now = time(nullptr);
  const time_t day = 24 * 3600;
  const std::string host(kTestApiHost);

  ControlPlanePki pki;
  Key root_key(false);
  Cert root;
  make_cert(root, root_key, {"Norvale Root CA", {}, false, Usage::Ca, now - day, now + 3650 * day}, nullptr, nullptr);
  pki.root_der = root.der();
  Key other_key(false);
  Cert other;
  make_cert(other, other_key, {"Unrelated Root CA", {}, false, Usage::Ca, now - day, now + 3650 * day}, nullptr,
            nullptr);
  pki.other_root_der = other.der();

  Key ca_key(false);
  Cert ca;
  // Intermediate CA signed by the root; the client certificates below chain through it, so
  // trusting the root covers them.
  make_cert(ca, ca_key, {"Norvale Client CA", {}, false, Usage::Ca, now - day, now + 3650 * day}, &root, &root_key);
  pki.client_ca = {ca.der(), ca_key.der()};

  auto issue = [&](bool rsa, const CertSpec& spec, const Cert& issuer, const Key& issuer_key) {
    Key key(rsa);
    Cert cert;
    make_cert(cert, key, spec, &issuer, &issuer_key);
    return Issued{cert.der(), key.der()};
  };
  const time_t from = now - day, to = now + 365 * day;
  // host, taken from kTestApiHost, is both the common name and the DNS name.
  pki.server = issue(false, {host, {host}, true, Usage::Server, from, to}, root, root_key);
  pki.server_wrong_name =
      issue(false, {"wrong.norvale.test", {"wrong.norvale.test"}, false, Usage::Server, from, to}, root, root_key);
  pki.server_other_root = issue(false, {host, {host}, true, Usage::Server, from, to}, other, other_key);
  pki.client_rsa = issue(true, {"Norvale Client device-rsa", {}, false, Usage::Client, from, to}, ca, ca_key);
  pki.client_ecdsa = issue(false, {"Norvale Client device-ecdsa", {}, false, Usage::Client, from, to}, ca, ca_key);
  return pki;
}

}  // namespace

const ControlPlanePki& ControlPlanePki::get() {
  // A function-local static is initialized once, even when first calls race; if the build throws,
  // the next call tries again.
  static const ControlPlanePki pki = build_control_plane();
  return pki;
}

const TestPki& TestPki::get() {
  static const TestPki pki = build();
  return pki;
}

}  // namespace norvale::testing
