/*
 * Fills server options from the shared test PKI: the server's certificate and key, and the root as
 * the only client CA.
 */
#include "support/encrypted_dns_server.h"

#include "support/test_pki.h"

namespace norvale::testing {

void use_test_pki(EncryptedServerOptions& options) {
  const TestPki& pki = TestPki::get();
  options.cert_chain = {pki.server.cert_der};
  options.key = pki.server.key_der;
  options.client_cas = {pki.root_der};
}

}  // namespace norvale::testing
