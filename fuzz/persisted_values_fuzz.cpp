// What the host's key-value store hands back at creation is outside input: it may hold values
// this engine never wrote. Any bytes for "p95.doq", "p95.doh", "ladder.throttle" and
// "policy.local_authority" (each behind a 2-byte length) must leave the engine within its
// bounds, and what it persists at shutdown must read back as itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "engine.h"
#include "health.h"
#include "netaddr.h"
#include "ranking.h"
#include "support/engine_inspector.h"
#include "support/stand_ins.h"
#include "utf8.h"

namespace {

using namespace norvale;

// A store that answers from a map and keeps what is persisted into it.
class Store final : public testing::QuietHost {
 public:
  void persist(const std::string& key, const Bytes& value) override { values[key] = value; }
  std::optional<Bytes> load(const std::string& key) override {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, Bytes> values;
};

constexpr uint64_t kNow = 50'000'000;

std::unique_ptr<Engine> restored(const std::shared_ptr<Store>& store) {
  std::vector<std::unique_ptr<Transport>> list;
  for (TransportKind k : kAllTransportKinds) list.push_back(std::make_unique<testing::IdleTransport>(k));
  EngineConfig config;
  config.discovery_domain = "disc.norvale.example";
  auto engine = std::make_unique<Engine>(std::make_shared<clock::SimClock>(kNow), store, config,
                                         std::move(list));
  engine->restore_persisted();
  return engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto store = std::make_shared<Store>();
  size_t pos = 0;
  for (const char* key : {"p95.doq", "p95.doh", "ladder.throttle", "policy.local_authority"}) {
    if (size - pos < 2) break;
    const size_t len = std::min<size_t>(size_t{data[pos]} << 8 | data[pos + 1], size - pos - 2);
    store->values[key] = Bytes(data + pos + 2, data + pos + 2 + len);
    pos += 2 + len;
  }
  auto engine = restored(store);
  auto view = EngineInspector::state(*engine);

  const health::RepairLadder& ladder = view.ladder;
  if (ladder.restart_count > health::kMaxRestarts || ladder.window_start > kNow) __builtin_trap();
  if (ladder.backoff < health::kInitialBackoffMs || ladder.backoff > health::kMaxBackoffMs) __builtin_trap();
  if (ladder.next_allowed > kNow + health::kMaxBackoffMs) __builtin_trap();

  bool off = false;
  if (auto it = store->values.find("policy.local_authority"); it != store->values.end()) {
    const std::string_view text(reinterpret_cast<const char*>(it->second.data()), it->second.size());
    const std::string_view word = netaddr::trim(text);
    off = utf8::valid(text) && (word == "false" || word == "off" || word == "0");
  }
  if (view.switches.local_authority_policy_on == off) __builtin_trap();

  // Shutdown persists the latency texts; a new engine reads back exactly what was written.
  engine->shutdown();
  std::map<std::string, std::string> written;
  for (TransportKind k : {TransportKind::Doq, TransportKind::Doh}) {
    const std::string text = view.stats.at(k).export_p95();
    if (text.size() > ranking::kMaxP95TextBytes) __builtin_trap();
    written[ranking::p95_key(k)] = text;
  }
  auto again = restored(store);
  auto view2 = EngineInspector::state(*again);
  for (TransportKind k : {TransportKind::Doq, TransportKind::Doh}) {
    if (view2.stats.at(k).export_p95() != written[ranking::p95_key(k)]) __builtin_trap();
  }
  return 0;
}
