// The C interface's operations over the core object.
#include "ffi_c.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "dns.h"
#include "ffi_c_delegate.h"
#include "ffi_c_records.h"
#include "norvale/core.h"
#include "norvale/norvale.h"
#include "policy.h"
#include "threads.h"
#include "utf8.h"

// The host's handle: three shared references. Resolve workers hold their own references to the
// core, so a handle freed while they run does not end them.
struct norvale_core_handle {
  std::shared_ptr<norvale::Core> core;
  std::shared_ptr<norvale::ffi_c_delegate::CDelegate> delegate;
  // Set by norvale_core_shutdown and read by norvale_core_resolve before it starts a worker.
  std::shared_ptr<std::atomic<bool>> shut_down;
};

namespace norvale::ffi_c {

// Checks without waiting, tests the deadline, then waits up to kResolvePollMs and repeats, so an
// answer ready at the deadline is still taken, but the wait may run up to one poll past it.
std::optional<Bytes> await_answer(const AnswerWait& wait, const clock::BootClock& clock, uint64_t deadline_ms) {
  while (true) {
    if (auto answer = wait(0)) return answer;
    if (clock.now_ms() >= deadline_ms) return std::nullopt;
    if (auto answer = wait(kResolvePollMs)) return answer;
  }
}

namespace {

// Runs an operation's work; any exception ends it with `on_fault`.
template <typename R, typename F>
R guarded(R on_fault, F&& work) noexcept {
  // noexcept with a catch-all, so no exception crosses the C boundary; a fault becomes on_fault.
  try {
    return work();
  } catch (...) {
    return on_fault;
  }
}

template <typename F>
void guarded(F&& work) noexcept {
  try {
    work();
  } catch (...) {
  }
}

// A text from the host: present and valid UTF-8.
std::optional<std::string_view> host_text(const char* text) {
  // The view borrows the host's memory and is valid only while that string is.
  if (text == nullptr) return std::nullopt;
  std::string_view view(text);
  if (!utf8::valid(view)) return std::nullopt;
  return view;
}

// Always stores the full length, even when 2 is returned for a null or short buffer, so the host
// can retry with enough room. Example: a 40-byte result with out_cap 32 sets *out_len to 40 and
// returns 2.
int32_t deliver(const std::string& result, uint8_t* out, size_t out_cap, size_t* out_len) {
  *out_len = result.size();
  if (out == nullptr || out_cap < result.size()) return 2;
  if (!result.empty()) std::memcpy(out, result.data(), result.size());
  return 0;
}

// Waits up to kResolveBudgetMs and answers a timeout with a synthesized SERVFAIL; if even that
// fails, done gets a null answer. The worker drops its core reference before calling done, and
// exceptions from done are swallowed.
void resolve_worker(std::shared_ptr<Core> core, Bytes query, norvale_core_resolve_done done, void* user_data) {
  threads::name_this_thread(kResolveThreadName);
  std::optional<Bytes> answer;
  try {
    const clock::OsBootClock clock;
    const uint64_t deadline = clock.now_ms() + kResolveBudgetMs;
    PendingAnswer pending = core->resolve(query);
    answer = await_answer([&](uint64_t ms) { return pending.wait_for(ms); }, clock, deadline);
    if (!answer) answer = dns::synth_servfail(query);
  } catch (...) {
    // An internal fault ends the wait like an answer that never came.
    answer = guarded<std::optional<Bytes>>(std::nullopt, [&] { return dns::synth_servfail(query); });
  }
  core.reset();
  guarded([&] {
    if (answer) {
      done(user_data, answer->data(), answer->size());
    } else {
      done(user_data, nullptr, 0);
    }
  });
}

}  // namespace
}  // namespace norvale::ffi_c

using norvale::Bytes;
using norvale::ffi_c::guarded;

extern "C" {

int32_t norvale_core_abi_version(void) { return 1; }

// Returns null on a null callback table, a missing or invalid UTF-8 config, a config that cannot
// be read or converted, or any exception; otherwise a handle the host releases with
// norvale_core_free.
norvale_core_handle* norvale_core_new(const char* config_json, const norvale_core_callbacks* callbacks,
                                      void* user_data) {
  return guarded<norvale_core_handle*>(nullptr, [&]() -> norvale_core_handle* {
    if (callbacks == nullptr) return nullptr;
    auto text = norvale::ffi_c::host_text(config_json);
    if (!text) return nullptr;
    auto record = norvale::ffi_c_records::read_config(*text);
    if (!record) return nullptr;
    auto config = norvale::ffi_c_records::to_core_config(*record);
    if (!config) return nullptr;
    auto delegate = std::make_shared<norvale::ffi_c_delegate::CDelegate>(*callbacks, user_data);
    auto core = std::make_shared<norvale::Core>(std::move(*config), delegate);
    return new norvale_core_handle{std::move(core), std::move(delegate), std::make_shared<std::atomic<bool>>(false)};
  });
}

void norvale_core_free(norvale_core_handle* h) {
  guarded([&] { delete h; });
}

void norvale_core_shutdown(norvale_core_handle* h) {
  guarded([&] {
    if (h == nullptr) return;
    // First, so that a resolve arriving from now on is answered at once.
    h->shut_down->store(true, std::memory_order_release);
    h->core->shutdown();
  });
}

void norvale_core_submit_packet(norvale_core_handle* h, const uint8_t* packet, size_t len) {
  guarded([&] {
    // A null packet with length 0 is submitted as empty; a null packet with a length is ignored.
    // The bytes are copied before submit.
    if (h == nullptr || (packet == nullptr && len != 0)) return;
    const Bytes copy = packet == nullptr ? Bytes{} : Bytes(packet, packet + len);
    h->core->submit_packet(copy);
  });
}

void norvale_core_on_path_update(norvale_core_handle* h, const char* snapshot_json) {
  guarded([&] {
    if (h == nullptr) return;
    auto text = norvale::ffi_c::host_text(snapshot_json);
    if (!text) return;
    auto snapshot = norvale::ffi_c_records::read_snapshot(*text);
    if (snapshot) h->core->on_path_update(std::move(*snapshot));
  });
}

void norvale_core_note_portal_host(norvale_core_handle* h, const char* host) {
  guarded([&] {
    if (h == nullptr) return;
    auto text = norvale::ffi_c::host_text(host);
    if (text) h->core->note_portal_host(std::string(*text));
  });
}

void norvale_core_on_wake(norvale_core_handle* h, uint32_t source) {
  guarded([&] {
    // Values above WakeSource::Bg are ignored, so the cast never yields a larger value.
    if (h == nullptr || source > static_cast<uint32_t>(norvale::WakeSource::Bg)) return;
    h->core->on_wake(static_cast<norvale::WakeSource>(source));
  });
}

void norvale_core_on_sleep(norvale_core_handle* h) {
  guarded([&] {
    if (h != nullptr) h->core->on_sleep();
  });
}

void norvale_core_set_mode(norvale_core_handle* h, uint32_t mode) {
  guarded([&] {
    // Values above FullVpnActive are ignored before the cast.
    if (h == nullptr || mode > static_cast<uint32_t>(norvale::CoreMode::FullVpnActive)) return;
    h->core->set_mode(static_cast<norvale::CoreMode>(mode));
  });
}

void norvale_core_set_protection_enabled(norvale_core_handle* h, int32_t enabled) {
  guarded([&] {
    if (h != nullptr) h->core->set_protection_enabled(enabled != 0);
  });
}

void norvale_core_set_warning_ca_trusted(norvale_core_handle* h, int32_t trusted) {
  guarded([&] {
    if (h != nullptr) h->core->set_warning_ca_trusted(trusted != 0);
  });
}

void norvale_core_attach_tun_fd(norvale_core_handle*, int32_t) {}

void norvale_core_detach_tun(norvale_core_handle* h) {
  guarded([&] {
    if (h != nullptr) h->core->detach_tun();
  });
}

// 0 for a null handle or on any exception.
int32_t norvale_core_is_healthy(norvale_core_handle* h) {
  return guarded<int32_t>(0, [&] { return h != nullptr && h->core->is_healthy() ? 1 : 0; });
}

// When done is not null it is called once: with nothing on a null handle or bad query, with a
// synthesized SERVFAIL after shutdown, from a worker thread otherwise; a failed thread start or
// any other fault gives a null answer on the caller's thread.
void norvale_core_resolve(norvale_core_handle* h, const uint8_t* query, size_t len, norvale_core_resolve_done done,
                          void* user_data) {
  if (done == nullptr) return;
  if (h == nullptr || (query == nullptr && len != 0)) {
    done(user_data, nullptr, 0);
    return;
  }
  // Set when done has been called (or handed to a worker that will call it).
  bool settled = false;
  guarded([&] {
    Bytes copy = query == nullptr ? Bytes{} : Bytes(query, query + len);
    std::shared_ptr<norvale::Core> core = h->core;
    std::shared_ptr<std::atomic<bool>> shut_down = h->shut_down;
    if (shut_down->load(std::memory_order_acquire)) {
      const Bytes servfail = norvale::dns::synth_servfail(copy);
      // Marked before done runs, so a throwing callback is not called a second time below.
      settled = true;
      done(user_data, servfail.data(), servfail.size());
      return;
    }
    try {
      std::thread(norvale::ffi_c::resolve_worker, std::move(core), std::move(copy), done, user_data).detach();
      settled = true;
    } catch (const std::system_error&) {
      // No worker: answered below.
    }
  });
  if (!settled) done(user_data, nullptr, 0);
}

// -1 for a null out_len or a kind or request that is not valid UTF-8; a null request is read as
// empty. Otherwise deliver's 0 or 2.
int32_t norvale_core_policy(const char* kind, const char* request_json, uint8_t* out, size_t out_cap,
                            size_t* out_len) {
  return guarded<int32_t>(-1, [&]() -> int32_t {
    if (out_len == nullptr) return -1;
    auto k = norvale::ffi_c::host_text(kind);
    if (!k) return -1;
    std::string_view request;
    if (request_json != nullptr) {
      auto r = norvale::ffi_c::host_text(request_json);
      if (!r) return -1;
      request = *r;
    }
    return norvale::ffi_c::deliver(norvale::policy::core_policy(*k, request), out, out_cap, out_len);
  });
}

// -1 for a null handle or out_len or on any exception, else deliver's 0 or 2.
int32_t norvale_core_identity_status(norvale_core_handle* h, uint8_t* out, size_t out_cap, size_t* out_len) {
  return guarded<int32_t>(-1, [&]() -> int32_t {
    if (h == nullptr || out_len == nullptr) return -1;
    const std::string text = norvale::ffi_c_records::identity_status_json(h->core->identity_status());
    return norvale::ffi_c::deliver(text, out, out_cap, out_len);
  });
}

int32_t norvale_core_identity_tick(norvale_core_handle* h, const char* resolved_ips_json) {
  return guarded<int32_t>(-1, [&]() -> int32_t {
    if (h == nullptr) return -1;
    std::vector<std::string> resolved;
    // A null or invalid list text is passed on as an empty list.
    if (auto text = norvale::ffi_c::host_text(resolved_ips_json)) resolved = norvale::ffi_c_records::read_text_list(*text);
    return static_cast<int32_t>(h->core->identity_tick(std::move(resolved)));
  });
}

int32_t norvale_core_identity_adopt(norvale_core_handle* h, const uint8_t* leaf_der, size_t leaf_len,
                                    const char* serial_hint, int64_t expires_hint_unix_ms) {
  return guarded<int32_t>(-1, [&]() -> int32_t {
    if (h == nullptr || leaf_der == nullptr || leaf_len == 0) return -1;
    // Unlike the other host texts, the serial is decoded lossily, so invalid UTF-8 is accepted.
    std::string serial = serial_hint == nullptr ? std::string() : norvale::utf8::decode_lossy(serial_hint);
    const bool adopted = h->core->identity_adopt(Bytes(leaf_der, leaf_der + leaf_len), std::move(serial),
                                                 expires_hint_unix_ms);
    return adopted ? 1 : 0;
  });
}

void norvale_core_identity_note_server_rejected(norvale_core_handle* h) {
  guarded([&] {
    if (h != nullptr) h->core->identity_note_server_rejected();
  });
}

// 0 when the table was installed, 1 when the delegate declined it, -1 on null input or an
// exception.
int32_t norvale_core_set_identity_delegate(norvale_core_handle* h, const norvale_core_identity_callbacks* table,
                                           void* user_data) {
  return guarded<int32_t>(-1, [&]() -> int32_t {
    if (h == nullptr || table == nullptr) return -1;
    return h->delegate->install_identity_callbacks(*table, user_data) ? 0 : 1;
  });
}

}  // extern "C"
