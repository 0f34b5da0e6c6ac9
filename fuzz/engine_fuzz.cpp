// The engine takes client queries from the tunnel and answers from upstream transports and
// plain resolvers, all outside bytes. Drive it with any sequence of queries, answers, plain
// replies, failures, clock steps, paths, delivery results and switches, and hold it to its
// promise: every client query is answered exactly once by the time the engine shuts down, and
// no id is answered twice.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "engine.h"
#include "support/engine_inspector.h"
#include "support/stand_ins.h"

namespace {

using namespace norvale;

// Keeps what the engine sent so that the input can answer or fail it.
class FuzzTransport final : public testing::IdleTransport {
 public:
  using IdleTransport::IdleTransport;
  void send(uint64_t id, Bytes, uint64_t) override { sent.push_back(id); }
  std::vector<TransportEvent> poll(uint64_t) override {
    std::vector<TransportEvent> out;
    out.swap(queued);
    return out;
  }

  std::vector<uint64_t> sent;
  std::vector<TransportEvent> queued;
};

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool done() const { return pos >= size; }
  uint8_t byte() { return pos < size ? data[pos++] : 0; }
  Bytes chunk() {
    size_t len = byte();
    len = std::min(len, size - std::min(pos, size));
    Bytes b(data + pos, data + pos + len);
    pos += len;
    return b;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  clock::SimClock clk(1'000'000);
  std::vector<FuzzTransport*> ts;
  std::vector<std::unique_ptr<Transport>> list;
  for (TransportKind k : kAllTransportKinds) {
    auto t = std::make_unique<FuzzTransport>(k);
    ts.push_back(t.get());
    list.push_back(std::move(t));
  }
  EngineConfig config;
  config.discovery_domain = "disc.norvale.example";
  config.platform = static_cast<Platform>(size > 0 ? data[size - 1] % 4 : 0);  // the last byte picks it
  Engine engine(std::make_shared<clock::SimClock>(clk), std::make_shared<testing::QuietHost>(), config, std::move(list));

  std::map<uint64_t, int> answered;  // client id -> answers seen
  std::vector<uint64_t> clients;
  std::vector<EngineOut::PlainForward> forwards;  // every plain forward asked for, to reply to
  auto collect = [&](const std::vector<EngineOut>& out) {
    for (const auto& item : out) {
      if (const auto* a = item.as_answer())
        if (++answered[a->id] > 1) __builtin_trap();
      if (const auto* f = item.as_plain_forward()) forwards.push_back(*f);
    }
  };

  Reader in{data, size};
  for (int steps = 0; !in.done() && steps < 256; ++steps) {
    switch (in.byte() % 11) {
      case 0:
        clients.push_back(engine.submit_query(in.chunk()));
        break;
      case 1: {
        FuzzTransport* t = ts[in.byte() % 3];
        uint64_t id = t->sent.empty() ? in.byte() : t->sent[in.byte() % t->sent.size()];
        t->queued.push_back(TransportEvent::answer(id, in.chunk()));
        break;
      }
      case 2: {
        FuzzTransport* t = ts[in.byte() % 3];
        uint64_t id = t->sent.empty() ? in.byte() : t->sent[in.byte() % t->sent.size()];
        t->queued.push_back(TransportEvent::failed(id, static_cast<TransportErrorClass>(in.byte() % 5)));
        break;
      }
      case 3: {
        uint64_t step = static_cast<uint64_t>(in.byte()) << in.byte() % 12;
        clk.advance(step);
        collect(engine.tick());
        break;
      }
      case 4: {
        uint8_t flags = in.byte();
        PathSnapshot path;
        path.network_id = "net" + std::to_string(flags >> 4);
        path.satisfied = flags & 1;
        path.validated = flags & 2;
        if (flags & 4) path.dns_servers = {"192.168.1.1"};
        if (flags & 8) path.search_domains = {"corp.example"};
        engine.on_path_update(path);
        break;
      }
      case 5:
        engine.set_protection_enabled(in.byte() & 1);
        break;
      case 6:
        EngineInspector::route_query(engine, in.chunk(), true);  // an engine probe
        break;
      case 7:
        engine.set_mode(in.byte() & 1 ? CoreMode::FullVpnActive : CoreMode::DnsOnly);
        break;
      case 8:
        EngineInspector::send_blocklog_calibration(engine, clk.now_ms());
        break;
      case 9: {
        // A plain reply: raw bytes, or the forward's query turned into a response (which
        // matches) with bytes appended; from a public resolver, the router or an unknown source.
        uint8_t how = in.byte();
        uint64_t id = forwards.empty() ? in.byte() : forwards[in.byte() % forwards.size()].id;
        Bytes reply = in.chunk();
        if (how & 1 && !forwards.empty()) {
          Bytes made = forwards[in.byte() % forwards.size()].query;
          if (made.size() > 2) made[2] |= 0x80;
          made.insert(made.end(), reply.begin(), reply.end());
          reply = std::move(made);
        }
        std::optional<std::string> source;
        if (how & 2) source = how & 4 ? "8.8.8.8" : "192.168.1.1";
        engine.on_plain_response_from(id, std::move(reply), std::move(source));
        break;
      }
      case 10:
        engine.note_delivery(in.byte() & 1);
        break;
    }
    collect(engine.take_output());
  }
  engine.shutdown();
  collect(engine.take_output());
  for (uint64_t id : clients)
    if (answered[id] != 1) __builtin_trap();
  return 0;
}
