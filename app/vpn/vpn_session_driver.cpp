/*
 * Runs each VPN session event through the core on one serial queue and turns the answer into
 * main-loop calls on the host. Shared holds the session text, state, generation and network-wait
 * flag; queue jobs reach it through a weak pointer, so a destroyed driver silently drops pending
 * work. A step asks the core, retries once on a fresh session after a reset, keeps and stores the
 * answer, then posts one host call per action. Reads from the main loop go through synchronous
 * queue calls, which is why a step only posts and never waits.
 */
#include "vpn/vpn_session_driver.h"

#include <system_error>
#include <utility>

#include "platform/bytes.h"
#include "platform/fatal.h"
#include "platform/files.h"

namespace norvale::app::vpn {

using nlohmann::json;

namespace {
constexpr std::string_view kComponent = "VpnSession";
}  // namespace

// What the queue's jobs share with the driver; touched on the queue only (the parts are fixed).
struct VpnSessionDriver::Shared {
  explicit Shared(Parts p) : parts(std::move(p)) {}
  Parts parts;
  // Set once the driver's queue exists; step uses it to check that it runs on that queue.
  const platform::SerialQueue* queue = nullptr;
  // Empty means a fresh session: nothing was stored, the load failed, or the core rejected it.
  std::optional<std::string> session;
  std::string state = "Idle";
  uint64_t generation = 0;
  bool awaitingNetwork = false;
};

VpnSessionDriver::Storage VpnSessionDriver::sessionFile(const std::optional<std::filesystem::path>& container) {
  // Without a container the default Storage loads nothing and saves or clears nothing.
  if (!container) return Storage{};
  const std::filesystem::path file = *container / sessionFileName;
  Storage storage;
  storage.load = [file]() -> std::optional<std::string> {
    std::optional<std::string> text = platform::read_file(file, maxSessionFileBytes);
    // An oversized or non-UTF-8 file counts as no stored session.
    if (!text || !platform::is_valid_utf8(*text)) return std::nullopt;
    return text;
  };
  storage.save = [file](const std::string& text) { (void)platform::write_file_atomically(file, text); };
  storage.clear = [file] {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  };
  return storage;
}

VpnSessionDriver::VpnSessionDriver(Parts parts)
    : shared_(std::make_shared<Shared>(std::move(parts))), queue_(std::string(queueLabel)) {
  // Set in the body because queue_ is built only after shared_ in the initializer list.
  shared_->queue = &queue_;
}

// Once shared_ is released, queued jobs find their weak pointer expired and skip their work; a
// running job keeps Shared alive through its own lock until it returns.
VpnSessionDriver::~VpnSessionDriver() { shared_.reset(); }

void VpnSessionDriver::post(std::function<void(Shared&)> work) {
  queue_.post([weak = std::weak_ptr<Shared>(shared_), work = std::move(work)] {
    if (std::shared_ptr<Shared> shared = weak.lock()) work(*shared);
  });
}

void VpnSessionDriver::submit(json event) {
  post([event = std::move(event)](Shared& shared) { step(shared, event); });
}

void VpnSessionDriver::restoreSession() {
  post([](Shared& shared) {
    shared.session = shared.parts.storage.load();
    // Without a stored session no step runs, so no actions and no tick are posted.
    if (shared.session) step(shared, json{{"kind", "tick"}});
  });
}

std::string VpnSessionDriver::state() {
  std::string read;
  queue_.sync([&] { read = shared_->state; });
  return read;
}

uint64_t VpnSessionDriver::generation() {
  uint64_t read = 0;
  queue_.sync([&] { read = shared_->generation; });
  return read;
}

bool VpnSessionDriver::awaitingNetwork() {
  bool read = false;
  queue_.sync([&] { read = shared_->awaitingNetwork; });
  return read;
}

void VpnSessionDriver::waitForSteps() {
  // The empty job only returns after every earlier job on the serial queue has run.
  queue_.sync([] {});
}

void VpnSessionDriver::step(Shared& shared, const json& event) {
  // Steps run on the queue, never on the main loop: the main loop waits on this queue.
  if (!shared.queue->is_current()) platform::fatal("a VPN session step ran off its queue");
  const Parts& parts = shared.parts;

  CorePolicy::VpnSessionResult result = parts.core->vpnSessionStep(parts.policy, parts.now(), event, shared.session);
  if (std::holds_alternative<CorePolicy::Reset>(result)) {
    parts.log.warn(kComponent, "persisted session rejected by the core \u2014 starting a fresh one");
    shared.session.reset();
    parts.storage.clear();
    // The retry reads the clock again and passes no session, so the core starts a fresh one.
    result = parts.core->vpnSessionStep(parts.policy, parts.now(), event, std::nullopt);
  }
  auto* answer = std::get_if<CorePolicy::VpnSessionStep>(&result);
  // Also reached when the retry is rejected again; nothing is stored or posted.
  if (answer == nullptr) {
    const auto kind = event.find("kind");
    const std::string name = kind != event.end() && kind->is_string() ? kind->get<std::string>() : "?";
    parts.log.warn(kComponent, "core could not be asked \u2014 reconnect ladder inert for " + name);
    parts.log.warn(kComponent, "core unavailable for " + name + " \u2014 legacy handling only");
    return;
  }

  shared.session = answer->sessionJson;
  // For "Idle" or "Failed" the file is written and then removed, while the session stays in
  // memory.
  parts.storage.save(answer->sessionJson);
  shared.state = answer->state;
  shared.generation = answer->generation;
  shared.awaitingNetwork = answer->awaitingNetwork;
  if (answer->state == "Idle" || answer->state == "Failed") parts.storage.clear();

  // One main-loop job per action, in order; none of them is waited for.
  platform::MainLoop& main = platform::main_loop();
  const std::weak_ptr<VpnSessionHost> host = parts.host;
  // Every ScheduleRetry and the fallback arm the same due time: the answer's, not the action's.
  const std::optional<int64_t> due = answer->nextTickDueMs;
  bool armed = false;
  for (const CorePolicy::VpnSessionAction& action : answer->actions) {
    const uint64_t g = action.generation;
    const std::string& kind = action.kind;
    std::function<void(VpnSessionHost&)> call;
    if (kind == "FetchConfig") {
      call = [g, region = action.region](VpnSessionHost& h) { h.fetchConfig(g, region); };
    } else if (kind == "BringUpTunnel") {
      call = [g](VpnSessionHost& h) { h.bringUpTunnel(g); };
    } else if (kind == "TearDownTunnel") {
      call = [g](VpnSessionHost& h) { h.tearDownTunnel(g); };
    } else if (kind == "ResumeDnsProtection") {
      call = [g](VpnSessionHost& h) { h.resumeDnsProtection(g); };
    } else if (kind == "SuspendDnsProtection") {
      continue;  // DNS protection steps aside by itself when the tunnel restarts
    } else if (kind == "ScheduleRetry") {
      armed = true;
      call = [due](VpnSessionHost& h) { h.armTick(due); };
    } else if (kind == "AwaitNetwork") {
      // The coordinator's monitor cancels the tick timer, so no fallback arming may follow.
      armed = true;
      call = [](VpnSessionHost& h) { h.awaitNetwork(); };
    } else if (kind == "ReportTerminal") {
      call = [g, reason = action.reason](VpnSessionHost& h) { h.reportTerminal(g, reason); };
    } else {
      parts.log.warn(kComponent, "unknown action from the core: " + kind);
      continue;
    }
    main.post([host, call = std::move(call)] {
      if (std::shared_ptr<VpnSessionHost> h = host.lock()) call(*h);
    });
  }
  // Posted after the actions, so it runs last. For example, actions [BringUpTunnel] with a due
  // time of 5000 post bringUpTunnel and then armTick(5000); a due time of none cancels the timer.
  if (!armed) {
    main.post([host, due] {
      if (std::shared_ptr<VpnSessionHost> h = host.lock()) h->armTick(due);
    });
  }
}

}  // namespace norvale::app::vpn
