// Question parsing and SERVFAIL synthesis over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale;
  const dns::View in(data, size);
  if (auto q = dns::parse_question(in)) {
    // A parsed name is bounded text: under 256 bytes besides the escapes of dots and
    // backslashes inside labels, which at most double it.
    if (q->name.size() >= 512) __builtin_trap();
    // An ASCII text names one wire form: written back and read again it is the same text.
    // (Bytes 0x80-0xFF read as two-byte characters and are not written back as one byte.)
    bool ascii = true;
    for (char c : q->name) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
    if (ascii && dns::name_encodable(q->name)) {
      auto again = dns::parse_question(dns::build_query(q->txid, q->name, q->qtype));
      if (!again || again->name != q->name) __builtin_trap();
    }
  }
  const Bytes reply = dns::synth_servfail(in);
  if (reply.size() < 12 || (reply[2] & 0x80) == 0 || reply[3] != 0x82) __builtin_trap();
  if (reply.size() > 12 && reply.size() > size) __builtin_trap();
  Bytes copy(data, data + size);
  dns::set_txid(copy, 0xABCD);
  if (size >= 2 && (copy[0] != 0xAB || copy[1] != 0xCD)) __builtin_trap();
  return 0;
}
