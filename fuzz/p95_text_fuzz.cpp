// The persisted latency text comes back from the host's key-value store, which may hold
// anything: the reader must take any bytes, and what it yields must survive a save and a
// reload unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ranking.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto items = ranking::parse_p95_text(text);
  ranking::TransportStats stats(TransportKind::Doq);
  for (const auto& [key, value] : items) {
    // A key is the text before the first "=" of one comma-separated item.
    if (key.find(',') != std::string::npos || key.find('=') != std::string::npos) __builtin_trap();
    if (text.find(key) == std::string_view::npos) __builtin_trap();
    stats.seed_p95(key, value);
  }
  const std::string saved = stats.export_p95();
  ranking::TransportStats reloaded(TransportKind::Doq);
  for (const auto& [key, value] : ranking::parse_p95_text(saved)) reloaded.seed_p95(key, value);
  if (reloaded.export_p95() != saved) __builtin_trap();
  return 0;
}
