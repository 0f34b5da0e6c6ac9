// The binding's resolve as a pollable future. The first poll routes the query (Core::resolve:
// route, register the waiter, dispatch), so an answer from the cache is ready at that poll;
// otherwise the poll leaves a continuation on the reply slot, which the thread that delivers
// the answer calls with "poll again". Futures live in a table by handle, so a stale handle from
// the foreign side is ignored rather than followed.
#include <mutex>
#include <unordered_map>

#include "binding.h"
#include "fatal.h"

namespace norvale::binding {

namespace {

using binding_contract::FutureContinuation;
using binding_contract::kPollAgain;
using binding_contract::kPollReady;

// One poll's continuation, called at most once whoever gets to it first (the answer or a
// cancellation).
class Waker {
 public:
  Waker(FutureContinuation continuation, uint64_t handle) : continuation_(continuation), handle_(handle) {}
  void fire(int8_t code) {
    if (fired_.exchange(true, std::memory_order_acq_rel)) return;
    try {
      continuation_(handle_, code);
    } catch (...) {
      fatal("a future's continuation threw an exception");
    }
  }

 private:
  FutureContinuation continuation_;
  uint64_t handle_;
  std::atomic<bool> fired_{false};
};

struct Future {
  std::mutex mu;
  CoreRef core;  // held until the answer is taken, or cancel or free
  Bytes query;
  std::optional<std::string> failure;    // a conversion failure or an internal fault
  std::optional<PendingAnswer> pending;  // once routed
  bool cancelled = false;
  bool taken = false;
  std::shared_ptr<Waker> waker;  // the last poll's, while it waits

  // Under mu: drops the work and anything waiting on it; answers the waker to fire.
  std::shared_ptr<Waker> drop() {
    if (pending) pending->on_ready({});
    pending.reset();
    core.reset();
    return std::exchange(waker, nullptr);
  }
};

std::mutex g_futures_mu;
std::unordered_map<uint64_t, std::shared_ptr<Future>> g_futures;
uint64_t g_next_future = 1;

std::shared_ptr<Future> find(uint64_t handle) {
  std::lock_guard lock(g_futures_mu);
  auto it = g_futures.find(handle);
  return it == g_futures.end() ? nullptr : it->second;
}

}  // namespace

uint64_t live_futures() {
  std::lock_guard lock(g_futures_mu);
  return g_futures.size();
}

}  // namespace norvale::binding

namespace norvale::binding_contract {

using binding::Future;
using binding::shielded;

extern "C" uint64_t norvale_core_binding_resolve(void* core, ForeignBuffer query_wire) {
  binding::OwnedBuffer query_buf(query_wire);
  binding::CoreRef ref(core);
  try {
    auto future = std::make_shared<Future>();
    if (auto c = ref.core(); !c) {
      future->failure = c.error();
    } else if (auto query = binding::lift_arg<Bytes>("query_wire", query_buf); !query) {
      future->failure = query.error();
    } else {
      future->query = std::move(*query);
      future->core = std::move(ref);
    }
    std::lock_guard lock(binding::g_futures_mu);
    const uint64_t handle = binding::g_next_future++;
    binding::g_futures.emplace(handle, std::move(future));
    return handle;
  } catch (...) {
    fatal("out of memory for a resolve");
  }
}

extern "C" void norvale_core_future_poll(uint64_t handle, FutureContinuation continuation,
                                         uint64_t continuation_handle) {
  shielded([&] {
    auto future = binding::find(handle);
    if (!future || !continuation) return;
    bool ready = true;
    std::optional<PendingAnswer> watch;
    std::shared_ptr<binding::Waker> waker;
    {
      std::lock_guard lock(future->mu);
      try {
        if (!future->cancelled && !future->failure && !future->taken) {
          if (!future->pending) {
            auto c = future->core.core();
            future->pending.emplace((*c)->resolve(std::move(future->query)));
          }
          if (!future->pending->ready()) {
            ready = false;
            waker = std::make_shared<binding::Waker>(continuation, continuation_handle);
            future->waker = waker;
            watch = *future->pending;
          }
        }
      } catch (const std::exception& e) {
        future->failure = e.what();
        future->drop();
        ready = true;
      } catch (...) {
        future->failure = "unknown internal fault";
        future->drop();
        ready = true;
      }
    }
    // Outside the future's lock, so a continuation may poll again at once. When the answer came
    // in meanwhile, on_ready runs now and the next poll finds it ready.
    if (watch) watch->on_ready([waker] { waker->fire(kPollAgain); });
    if (ready) binding::Waker(continuation, continuation_handle).fire(kPollReady);
  });
}

extern "C" ForeignBuffer norvale_core_future_complete_buffer(uint64_t handle, ForeignCallStatus* status) {
  return shielded([&] {
    auto future = binding::find(handle);
    if (future) {
      std::lock_guard lock(future->mu);
      if (future->cancelled) {
        if (status) status->code = kCallCancelled;
        return binding::kEmptyBuffer;
      }
    }
    return binding::guarded(status, binding::kEmptyBuffer, [&]() -> Expected<ForeignBuffer> {
      if (!future) return fail("unknown future handle " + std::to_string(handle));
      std::lock_guard lock(future->mu);
      if (future->failure) {
        future->drop();
        return fail(*future->failure);
      }
      if (future->taken) return fail("the future's result was already taken");
      if (!future->pending || !future->pending->ready()) return fail("the future is not ready");
      Bytes answer = future->pending->wait();
      future->taken = true;
      future->drop();
      return binding::encode(std::span<const uint8_t>(answer));
    });
  });
}

extern "C" void norvale_core_future_cancel(uint64_t handle) {
  shielded([&] {
    auto future = binding::find(handle);
    if (!future) return;
    std::shared_ptr<binding::Waker> waker;
    {
      std::lock_guard lock(future->mu);
      if (future->taken || future->cancelled) return;
      future->cancelled = true;
      waker = future->drop();
    }
    // A poll waiting on the dropped work learns that the future is done.
    if (waker) waker->fire(kPollReady);
  });
}

extern "C" void norvale_core_future_free(uint64_t handle) {
  shielded([&] {
    std::shared_ptr<Future> future;
    {
      std::lock_guard lock(binding::g_futures_mu);
      auto it = binding::g_futures.find(handle);
      if (it == binding::g_futures.end()) return;
      future = std::move(it->second);
      binding::g_futures.erase(it);
    }
    std::lock_guard lock(future->mu);
    future->drop();
  });
}

}  // namespace norvale::binding_contract
