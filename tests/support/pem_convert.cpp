/*
 * Converts test credentials given as PEM or DER bytes into PEM text through GnuTLS. Each input's
 * format is chosen by looks_like_pem, then the input is imported and exported again as PEM.
 * GnuTLS-allocated buffers and handles are freed on every path before check turns a negative
 * GnuTLS return into std::runtime_error naming the failed step.
 */
#include "support/pem_convert.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <stdexcept>
#include <string_view>

namespace norvale::testing {
namespace {

gnutls_datum_t datum(std::span<const uint8_t> data) {
  // The span is only read by the import calls; the const is cast away because gnutls_datum_t holds
  // a non-const pointer.
  return {const_cast<unsigned char*>(data.data()), static_cast<unsigned>(data.size())};
}

void check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}

std::string take(gnutls_datum_t& out) {
  std::string s(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return s;
}

}  // namespace

bool looks_like_pem(std::span<const uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // Any occurrence of the marker counts, wherever it appears; input without it goes down the DER
  // path.
  return text.find("-----BEGIN ") != std::string_view::npos;
}

std::string certs_to_pem(const std::vector<Bytes>& entries) {
  std::string pem;
  for (const Bytes& entry : entries) {
    gnutls_datum_t in = datum(entry);
    gnutls_x509_crt_t* list = nullptr;
    unsigned n = 0;
    const auto fmt = looks_like_pem(entry) ? GNUTLS_X509_FMT_PEM : GNUTLS_X509_FMT_DER;
    check(gnutls_x509_crt_list_import2(&list, &n, &in, fmt, 0), "certificate import");
    // Once an export fails, the remaining certificates are still deinitialized but no longer
    // exported, so the list is fully released before check throws after the loop.
    int rc = 0;
    for (unsigned i = 0; i < n; ++i) {
      gnutls_datum_t out{};
      if (rc >= 0) {
        rc = gnutls_x509_crt_export2(list[i], GNUTLS_X509_FMT_PEM, &out);
        if (rc >= 0) pem += take(out);
      }
      gnutls_x509_crt_deinit(list[i]);
    }
    gnutls_free(list);
    check(rc, "certificate export");
  }
  return pem;
}

std::string key_to_pem(std::span<const uint8_t> key) {
  gnutls_x509_privkey_t k = nullptr;
  check(gnutls_x509_privkey_init(&k), "key init");
  gnutls_datum_t in = datum(key);
  const auto fmt = looks_like_pem(key) ? GNUTLS_X509_FMT_PEM : GNUTLS_X509_FMT_DER;
  int rc = gnutls_x509_privkey_import2(k, &in, fmt, nullptr, 0);
  gnutls_datum_t out{};
  // Exported as unencrypted PKCS#8, so every key form GnuTLS accepts comes out as the same kind of
  // PEM.
  if (rc >= 0) rc = gnutls_x509_privkey_export2_pkcs8(k, GNUTLS_X509_FMT_PEM, nullptr,
                                                      GNUTLS_PKCS_PLAIN, &out);
  gnutls_x509_privkey_deinit(k);
  // Checked only after deinit so the key handle is freed on failure too; a failed import and a
  // failed export both report as "key import".
  check(rc, "key import");
  return take(out);
}

}  // namespace norvale::testing
