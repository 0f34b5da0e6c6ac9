// The leaf certificate comes from the enrollment server and from files on disk: the reader
// must take any bytes, and what it accepts must be a piece of the input that reads back whole.
#include <cstddef>
#include <cstdint>
#include <span>

#include "identity/der.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale::identity::der;
  const std::span<const uint8_t> in(data, size);

  if (const auto cert = parse_cert(in)) {
    const auto spki = read_tlv(cert->spki);
    if (!spki || spki->tag != kSequence || !spki->rest.empty()) __builtin_trap();
    if (cert->spki.size() > size || cert->serial.size() > 2 * size) __builtin_trap();
  }

  // Walk the top level element by element; every step must consume something.
  auto rest = in;
  while (const auto tlv = read_tlv(rest)) {
    if (tlv->rest.size() >= rest.size()) __builtin_trap();
    if (tlv->contents.data() < data || tlv->contents.data() + tlv->contents.size() > data + size) __builtin_trap();
    (void)parse_asn1_time_ms(tlv->tag, tlv->contents);
    rest = tlv->rest;
  }
  return 0;
}
