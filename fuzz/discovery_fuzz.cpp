// A discovery answer comes from whatever plain resolver the host reached: every reader of it
// must take any bytes, and what it returns must keep its promises.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "discovery.h"
#include "utf8.h"

namespace d = norvale::discovery;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> response(data, size);
  const uint16_t txid = d::read_txid(response).value_or(0);
  const bool ours = d::answers_our_query(response, txid);

  const auto texts = d::parse_txt_records(response);
  for (const auto& text : texts) {
    if (text.empty() || !norvale::utf8::valid(text)) __builtin_trap();
    (void)d::parse_local_authority_policy(text);
  }
  const auto servers = d::parse_discovered_servers(response, txid);
  if (!ours && !servers.empty()) __builtin_trap();
  for (const auto& s : servers) {
    if (!d::is_strict_ipv4(s)) __builtin_trap();
  }

  // The raw bytes as a record text, too.
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  for (const auto& s : d::parse_dns_servers(raw)) {
    if (!d::is_strict_ipv4(s) || raw.find(s) == std::string_view::npos) __builtin_trap();
  }
  (void)d::parse_local_authority_policy(raw);
  // A host name given by the caller: either a query under our id or nothing.
  if (auto q = d::build_txt_query(txid, raw)) {
    if (d::read_txid(*q) != txid || q->size() > 12 + 255 + 4) __builtin_trap();
  }

  const auto merged = d::retained_effective_set(servers, {}, texts);
  const auto base = d::effective_set(servers, {});
  if (merged.size() < base.size() || merged.size() > base.size() + d::kRetainLimit) __builtin_trap();
  if (d::set_changed(merged, merged)) __builtin_trap();
  return 0;
}
