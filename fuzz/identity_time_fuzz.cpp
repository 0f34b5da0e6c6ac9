// Expiry times come from the enrollment reply (RFC 3339 text) and from certificates (ASN.1
// times): any bytes must give a time or none, reading nothing past the end.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "identity/der.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale::identity::der;
  (void)parse_rfc3339_ms(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::span<const uint8_t> in(data, size);
  (void)parse_asn1_time_ms(kUtcTime, in);
  (void)parse_asn1_time_ms(kGeneralizedTime, in);
  return 0;
}
