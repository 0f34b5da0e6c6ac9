// A throw-away PKI made at test time with GnuTLS: two unrelated roots, server certificates that
// are valid, issued for another name, expired, not yet valid or for client authentication only,
// and RSA and ECDSA client certificates. Nothing here is ever written to disk.
#pragma once

#include <string>

#include "norvale/types.h"

namespace norvale::testing {

// One issued certificate with its private key (PKCS#8 DER; test use only).
struct Issued {
  Bytes cert_der;
  Bytes key_der;
};

struct TestPki {
  Bytes root_der;        // the root the core is configured with
  Bytes other_root_der;  // a second root the core does not know

  Issued server;                   // ECDSA P-256, under root, names "dns.norvale.test", 127.0.0.1, ::1
  Issued server_rsa;               // RSA 2048, under root, same names
  Issued server_other_name;        // under root, issued for "unrelated.example" only
  Issued server_other_root;        // valid, but under other_root
  Issued server_expired;           // under root, validity ended yesterday
  Issued server_not_yet_valid;     // under root, validity starts tomorrow
  Issued server_client_auth_only;  // under root, extended key usage client authentication only

  Issued client_rsa;    // RSA 2048 client certificate under root
  Issued client_ecdsa;  // ECDSA P-256 client certificate under root

  // Made once per process on first use (key generation is slow under the sanitizers).
  static const TestPki& get();
};

}  // namespace norvale::testing
