// Throw-away PKIs made at test time with GnuTLS; nothing here is ever written to disk.
// - TestPki, for the resolver transports: two unrelated roots, server certificates that are
//   valid, issued for another name, expired, not yet valid or for client authentication only,
//   and RSA and ECDSA client certificates.
// - ControlPlanePki, for the API host: a root, a client-issuing CA under it, server
//   certificates for the API host's name, for a wrong name and under an unrelated root, and
//   device certificates from the client CA.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// The API host name the control-plane server certificates are made for.
inline constexpr std::string_view kTestApiHost = "api.norvale.test";

struct ControlPlanePki {
  Bytes root_der;        // "Norvale Root CA": the root clients pin
  Bytes other_root_der;  // an unrelated root
  Issued client_ca;      // "Norvale Client CA" under root: issues device certificates

  Issued server;             // ECDSA P-256 under root, for kTestApiHost (and 127.0.0.1, ::1)
  Issued server_wrong_name;  // under root, for "wrong.norvale.test" only
  Issued server_other_root;  // for kTestApiHost, under other_root

  Issued client_rsa;    // RSA 2048 device certificate under client_ca
  Issued client_ecdsa;  // ECDSA P-256 device certificate under client_ca

  // The chain a server asks device certificates to reach (client_ca, then root).
  std::vector<Bytes> client_chain() const { return {client_ca.cert_der, root_der}; }

  // Made once per process on first use.
  static const ControlPlanePki& get();
};

}  // namespace norvale::testing
