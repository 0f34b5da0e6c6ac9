// Answer stripping, truncation, reply matching and the reply builders over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale;
  const dns::View in(data, size);
  if (auto stripped = dns::strip_to_answer(in)) {
    if (stripped->size() < 12 || stripped->size() > size) __builtin_trap();
    // A stripped reply walks cleanly and strips to itself.
    if (dns::strip_to_answer(*stripped) != stripped) __builtin_trap();
  }
  {
    // A truncated reply is a header with TC set and at most the reply's own first question.
    const Bytes cut = dns::truncated_reply(in);
    if (cut.size() < 12 || (cut[2] & 0x02) == 0 || (size >= 12 && cut.size() > size)) __builtin_trap();
    if (cut[4] != 0 || cut[5] > 1 || cut[6] || cut[7] || cut[8] || cut[9] || cut[10] || cut[11]) __builtin_trap();
    if ((cut[5] == 1) != (cut.size() > 12)) __builtin_trap();
  }
  // The first byte picks where to split the rest into a reply and a query.
  if (size > 0) {
    const dns::View rest = in.subspan(1);
    const size_t cut = rest.empty() ? 0 : data[0] % (rest.size() + 1);
    const dns::View reply = rest.first(cut);
    const dns::View query = rest.subspan(cut);
    const bool full = dns::response_matches_query_with(reply, query, false);
    const bool id_only = dns::response_matches_query_with(reply, query, true);
    if (full && !id_only) __builtin_trap();
    if (full != dns::response_matches_query(reply, query)) __builtin_trap();
  }
  const auto a = dns::build_a_response(in, 60, {192, 0, 2, 1});
  const auto aaaa = dns::build_aaaa_response(in, 60, std::array<uint8_t, 16>{});
  const auto neg = dns::build_negative_response(in, 3, std::nullopt);
  const auto cname = dns::build_negative_response(in, 0, std::string_view("blocked.example"));
  // Every reply built here is well formed. A name of ASCII bytes reads back as the query's
  // name with empty pieces dropped; bytes above 0x7F come back from their two-byte text form,
  // so those names are only required to build.
  const auto q0 = dns::parse_question(in);
  for (const auto* r : {&a, &aaaa, &neg, &cname}) {
    if (!*r) continue;
    if (!q0) __builtin_trap();
    if (r != &neg && !dns::min_ttl(**r)) __builtin_trap();
    bool ascii = true;
    for (char c : q0->name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (!ascii) continue;
    const auto q1 = dns::parse_question(**r);
    const auto want = dns::parse_question(dns::build_query(0, q0->name, q0->qtype));
    if (!q1 || !want || q1->name != want->name || q1->qtype != q0->qtype) __builtin_trap();
  }
  return 0;
}
