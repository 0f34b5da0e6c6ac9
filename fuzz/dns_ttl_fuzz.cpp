// TTL walking, DNSSEC-OK and address extraction over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale;
  const dns::View in(data, size);
  const auto min = dns::min_ttl(in);
  Bytes copy(data, data + size);
  const bool rewritten = dns::rewrite_ttls(copy, 12345);
  // Both read the same walk: a reply with a minimum is always rewritable, and after the
  // rewrite every TTL counted is the new one.
  if (min && !rewritten) __builtin_trap();
  if (!rewritten && copy != Bytes(data, data + size)) __builtin_trap();
  if (rewritten && min && dns::min_ttl(copy) != 12345u) __builtin_trap();
  (void)dns::dnssec_ok(in);
  const auto addrs = dns::answer_addresses(in);
  const auto a = dns::first_a_record(in);
  const auto aaaa = dns::first_aaaa_record(in);
  if ((a || aaaa) && addrs.empty()) __builtin_trap();
  (void)dns::is_negative_for_address(in);
  return 0;
}
