// Question parsing and SERVFAIL synthesis over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale;
  const dns::View in(data, size);
  if (auto q = dns::parse_question(in)) {
    // A parsed name is bounded text; the lower-casing never grows it past its limit.
    if (q->name.size() >= 256) __builtin_trap();
  }
  const Bytes reply = dns::synth_servfail(in);
  if (reply.size() < 12 || (reply[2] & 0x80) == 0 || reply[3] != 0x82) __builtin_trap();
  if (reply.size() > 12 && reply.size() > size) __builtin_trap();
  Bytes copy(data, data + size);
  dns::set_txid(copy, 0xABCD);
  if (size >= 2 && (copy[0] != 0xAB || copy[1] != 0xCD)) __builtin_trap();
  return 0;
}
