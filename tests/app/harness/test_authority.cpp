/*
 * Makes EC keys and X.509 certificates with OpenSSL for tests: a self-signed authority,
 * intermediates under it, reissues with the same key, and leaves returned with or without their
 * private key. Every certificate comes from makeCertificate as DER; a TestAuthority keeps its own
 * DER and a shared key holder, and parses that DER back into an X509 each time it acts as issuer.
 * Each failure passed to check throws std::runtime_error.
 */
#include "harness/test_authority.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace norvale::app::testing {

using platform::Bytes;

// Owns one key and frees it when destroyed; held by shared_ptr so reissued and copied authorities
// share it.
struct TestAuthority::KeyHolder {
  EVP_PKEY* pkey;
  explicit KeyHolder(EVP_PKEY* k) : pkey(k) {}
  ~KeyHolder() { EVP_PKEY_free(pkey); }
};

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test authority: ") + what);
}

EVP_PKEY* newEcKey() {
  // A fresh P-256 key every call.
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  check(pkey != nullptr, "EC key generation");
  return pkey;
}

void setName(X509_NAME* name, const std::string& commonName) {
  // A length of -1 tells OpenSSL the value ends at its NUL; every subject gets the same O entry
  // and the given CN.
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Norvale Test"),
                                   -1, -1, 0) == 1,
        "name");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                   -1, -1, 0) == 1,
        "name");
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer and subject are given so that extension values such as the key identifier hash can
  // be computed from them.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores its own copy, which is why the local extension is freed next.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Makes and signs a certificate; `issuerCert` null for a self-signed one.
Bytes makeCertificate(EVP_PKEY* subjectKey, const std::string& commonName, uint64_t serial, bool authority,
                      const std::optional<std::string>& dnsName, X509* issuerCert, EVP_PKEY* issuerKey) {
  X509* cert = X509_new();
  check(cert != nullptr, "allocation");
  // Version numbers count from zero, so 2 is an X.509 v3 certificate, needed for the extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial);
  ASN1_TIME_set_string(X509_getm_notBefore(cert), "20200101000000Z");
  // The validity window is fixed, so two certificates differ only in key, serial, names and
  // extensions.
  ASN1_TIME_set_string(X509_getm_notAfter(cert), "20450101000000Z");
  X509_set_pubkey(cert, subjectKey);
  setName(X509_get_subject_name(cert), commonName);
  // With no issuer the certificate names itself as issuer, which makes it self-signed.
  X509_set_issuer_name(cert, issuerCert ? X509_get_subject_name(issuerCert) : X509_get_subject_name(cert));
  X509* issuer = issuerCert ? issuerCert : cert;
  // An authority may sign certificates and revocation lists; a leaf may serve either side of TLS
  // and gets a DNS subject alternative name only when dnsName is set.
  if (authority) {
    addExtension(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert, issuer, NID_ext_key_usage, "serverAuth,clientAuth");
    if (dnsName) addExtension(cert, issuer, NID_subject_alt_name, "DNS:" + *dnsName);
  }
  addExtension(cert, issuer, NID_subject_key_identifier, "hash");
  // Signed with issuerKey, which for a self-signed certificate is the subject's own key.
  check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "signing");
  // The first call, given null, only measures; the second writes into der and moves p past the
  // bytes written.
  const int len = i2d_X509(cert, nullptr);
  Bytes der(static_cast<size_t>(len));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  X509_free(cert);
  return der;
}

struct X509Holder {
  X509* x;
  explicit X509Holder(const Bytes& der) {
    const unsigned char* p = der.data();
    // d2i_X509 reads at most der.size() bytes and moves p forward.
    x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    check(x != nullptr, "parse");
  }
  ~X509Holder() { X509_free(x); }
};

}  // namespace

TestAuthority::TestAuthority(std::string commonName, uint64_t serial)
    : key_(std::make_shared<KeyHolder>(newEcKey())), commonName_(std::move(commonName)) {
  // Self-signed: the authority's own key is both subject key and signing key.
  der_ = makeCertificate(key_->pkey, commonName_, serial, true, std::nullopt, nullptr, key_->pkey);
}

TestAuthority TestAuthority::reissued(uint64_t serial) const {
  // Same key and name under a new serial, so the new certificate carries the same public key and
  // subject as the old one.
  return TestAuthority(key_, commonName_, makeCertificate(key_->pkey, commonName_, serial, true, std::nullopt, nullptr, key_->pkey));
}

Bytes TestAuthority::issue(const platform::Key& subjectKey, const IssueOptions& options) const {
  // The parsed copy supplies the issuer name and issuer key identifier for the new certificate.
  X509Holder self(der_);
  return makeCertificate(subjectKey.native(), options.commonName, options.serial, options.authority, options.dnsName,
                         self.x, key_->pkey);
}

Bytes TestAuthority::issueWithNewKey(const IssueOptions& options) const {
  // The key is freed on return; only the certificate comes back.
  KeyHolder key(newEcKey());
  X509Holder self(der_);
  return makeCertificate(key.pkey, options.commonName, options.serial, options.authority, options.dnsName, self.x,
                         key_->pkey);
}

IssuedIdentity TestAuthority::issueIdentity(const IssueOptions& options) const {
  KeyHolder key(newEcKey());
  X509Holder self(der_);
  IssuedIdentity out;
  out.certificate = makeCertificate(key.pkey, options.commonName, options.serial, options.authority, options.dnsName,
                                    self.x, key_->pkey);
  // The private key is exported as DER in the same two steps: measure, then write.
  const int len = i2d_PrivateKey(key.pkey, nullptr);
  check(len > 0, "key export");
  out.privateKey.resize(static_cast<size_t>(len));
  unsigned char* p = out.privateKey.data();
  i2d_PrivateKey(key.pkey, &p);
  return out;
}

TestAuthority TestAuthority::intermediate(std::string commonName, uint64_t serial) const {
  auto key = std::make_shared<KeyHolder>(newEcKey());
  X509Holder self(der_);
  // The new key signs nothing here; it is kept in the returned authority so that authority can
  // issue beneath it, while this authority's key signs its certificate.
  Bytes der = makeCertificate(key->pkey, commonName, serial, true, std::nullopt, self.x, key_->pkey);
  return TestAuthority(std::move(key), std::move(commonName), std::move(der));
}

std::string TestAuthority::pem() const { return toPem(der_); }

std::string toPem(const Bytes& der, std::string_view label) {
  const std::string body = platform::base64_encode(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  // PEM bodies are base64 broken into lines of 64 characters, the last one possibly shorter.
  for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  out += "-----END " + std::string(label) + "-----\n";
  return out;
}

}  // namespace norvale::app::testing
