// Test credentials arrive as PEM or DER byte strings; the servers and nghttpx want PEM text.
// These read such strings with GnuTLS and give them back as PEM, throwing std::runtime_error
// on input GnuTLS cannot read.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "norvale/types.h"

namespace norvale::testing {

bool looks_like_pem(std::span<const uint8_t> data);
// Every certificate of every entry (one DER certificate, or PEM text with one or more), in order.
std::string certs_to_pem(const std::vector<Bytes>& entries);
// A private key (PEM in any form GnuTLS reads, or DER) as unencrypted PKCS#8 PEM.
std::string key_to_pem(std::span<const uint8_t> key);

}  // namespace norvale::testing
