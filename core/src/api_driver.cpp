// The driver thread and the dispatch of engine output.
#include <algorithm>
#include <limits>
#include <utility>

#include "api.h"
#include "dns.h"
#include "threads.h"

namespace norvale::api {

void Inner::dispatch(std::vector<EngineOut> outputs) { dispatch(std::move(outputs), FreshFlow{0, nullptr}); }

void Inner::dispatch_query(uint64_t client_id, const packet::FlowInfo& flow) {
  std::vector<EngineOut> outputs = engine.take_output();
  const bool answered = std::any_of(outputs.begin(), outputs.end(), [&](const EngineOut& out) {
    const auto* answer = out.as_answer();
    return answer && answer->id == client_id;
  });
  if (!answered) {
    flows.register_flow(client_id, flow);
    dispatch(std::move(outputs));
    return;
  }
  dispatch(std::move(outputs), FreshFlow{client_id, &flow});
}

void Inner::dispatch(std::vector<EngineOut> outputs, FreshFlow fresh) {
  for (auto& out : outputs) {
    if (auto* answer = std::get_if<EngineOut::Answer>(&out.item)) {
      if (auto waiter = resolve_waiters.find(answer->id); waiter != resolve_waiters.end()) {
        ReplySender sender = std::move(waiter->second);
        resolve_waiters.erase(waiter);
        sender.complete(std::move(answer->bytes));
        continue;
      }
      std::optional<packet::FlowInfo> flow;
      if (fresh.flow && answer->id == fresh.client_id) {
        flow = *std::exchange(fresh.flow, nullptr);  // one answer per client
      } else {
        flow = flows.remove(answer->id);
      }
      if (!flow) continue;  // the client is gone
      std::optional<Bytes> packet = packet::build_udp_response(*flow, answer->bytes);
      if (!packet) {
        // Too large for one packet of this flow (an IPv6 header leaves 20 bytes less room): the
        // client still gets its one reply, truncated, instead of waiting for nothing.
        packet = packet::build_udp_response(*flow, dns::truncated_reply(answer->bytes));
        engine.count_truncated_tunnel_reply();
        if (!packet) continue;
      }
      if (tun_detached) {
        if (tun_drop_count != std::numeric_limits<uint64_t>::max()) ++tun_drop_count;
        engine.count_detached_drop();
        continue;
      }
      delegate->write_packet(*packet);
      engine.note_delivery(true);
    } else if (auto* forward = std::get_if<EngineOut::PlainForward>(&out.item)) {
      // A refused forward is left to the engine's own deadline.
      switch (plain.spawn(std::move(forward->servers), std::move(forward->query), forward->id, forward->id_only)) {
        case plain_forward::Admission::Started: break;
        case plain_forward::Admission::Rejected: engine.count_plain_forward_rejected(); break;
        case plain_forward::Admission::SpawnFailed: engine.count_plain_forward_spawn_failed(); break;
      }
    }
  }
  engine.recycle_output(std::move(outputs));
}

uint64_t driver_wait_ms(std::optional<uint64_t> due, uint64_t now) {
  if (!due) return kLongestDriverWaitMs;
  if (*due <= now) return kDueDriverWaitMs;
  return std::min(*due - now, kLongestDriverWaitMs);
}

namespace {

// A fault inside one step of the driver (a host callback that throws while the tick's output is
// dispatched, say) ends that step and nothing more: the lock stays held by the driver, so it is
// not marked poisoned, and host calls go on as before. False when the step faulted.
template <typename F>
bool contain_fault(F&& step) {
  try {
    step();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

void run_driver(channel::WakeReceiver wake_rx, channel::Receiver<plain_forward::PlainResult> plain_rx,
                std::shared_ptr<Flags> flags, std::shared_ptr<LockedInner> inner, clock::SharedBootClock clock) {
  threads::name_this_thread(kDriverThreadName);
  // How long to wait for a wake: from the engine's next timer, read under the lock. Should the
  // engine fault while naming it, the driver looks again soon.
  auto next_wait = [&](Inner& locked) {
    uint64_t wait = kDueDriverWaitMs;
    contain_fault([&] {
      const uint64_t now = clock->now_ms();
      wait = driver_wait_ms(locked.engine.next_deadline_ms(now), now);
    });
    return wait;
  };
  uint64_t wait = next_wait(*inner->lock_anyway());
  while (!flags->shut_down.load(std::memory_order_acquire)) {
    // A wake and a time-out lead to the same tick.
    if (wake_rx.wait(wait) == channel::RecvStatus::Disconnected) return;
    auto guard = inner->lock_anyway();
    // Every wake sent up to the moment the lock is ours is taken with this tick: whatever those
    // wakes announced is visible under it.
    wake_rx.drain();
    const bool completed = contain_fault([&] {
      while (auto result = plain_rx.try_recv()) {
        guard->engine.on_plain_response_from(result->id, std::move(result->reply), std::move(result->source));
      }
      guard->dispatch(guard->engine.tick());
    });
    // The counter counts completed ticks; a faulted one ends here and the next wait begins.
    if (completed) flags->ticks.fetch_add(1, std::memory_order_acq_rel);
    // The next deadline is read before the lock goes: a host call that changes it afterwards
    // sends its own wake.
    wait = next_wait(*guard);
  }
}

}  // namespace norvale::api
