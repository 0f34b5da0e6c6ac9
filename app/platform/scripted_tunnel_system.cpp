#include "platform/scripted_tunnel_system.h"

#include <utility>

#include "platform/bytes.h"
#include "platform/security.h"

namespace norvale::app::platform {

using namespace std::chrono_literals;

namespace {

PlatformError tunnelError(int code, std::string text) {
  return PlatformError{std::string(tunnelErrorDomain), code, std::move(text)};
}

}  // namespace

// Lets tests see a secret's length and digest without the text itself being stored. For example, a
// 5-byte secret becomes "<redacted 5 bytes, sha256 " followed by the hex of its digest and ">".
std::string ScriptedTunnelSystem::redactedSecret(std::string_view text) {
  return "<redacted " + std::to_string(text.size()) + " bytes, sha256 " + hex_encode(sha256(bytes_of(text))) + ">";
}

// A tunnel session that only forwards to the system. status_ and providerSession_ are atomics so
// that any thread can read them. scriptGeneration_ may only be touched while the system's mu_ is
// held.
class ScriptedTunnelSystem::Connection final : public TunnelConnection,
                                               public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::weak_ptr<ScriptedTunnelSystem> system, int status) : system_(std::move(system)), status_(status) {}

  int status() const override { return status_.load(); }
  // Once the system is gone, a start fails with configurationInvalid; user starts go through
  // start() with onDemand false, so queued start failures apply to them.
  std::optional<PlatformError> startTunnel(const TunnelOptions& options) override {
    auto system = system_.lock();
    if (!system) return tunnelError(TunnelErrorCode::configurationInvalid, "The VPN configuration is invalid.");
    return system->start(shared_from_this(), options, false);
  }
  // Does nothing once the system is gone.
  void stopTunnel() override {
    if (auto system = system_.lock()) system->stop(shared_from_this());
  }
  bool isProviderSession() const override { return providerSession_.load(); }
  // Sending fails with connectionFailed once the system is gone, and the handler is then never
  // called.
  std::optional<PlatformError> sendProviderMessage(const Bytes& message, ResponseHandler handler) override {
    auto system = system_.lock();
    if (!system) return tunnelError(TunnelErrorCode::connectionFailed, "The VPN session is not connected.");
    return system->message(shared_from_this(), message, std::move(handler));
  }

  std::weak_ptr<ScriptedTunnelSystem> system_;
  std::atomic<int> status_;
  std::atomic<bool> providerSession_{true};
  std::atomic<ConfigId> id_{0};  // 0 until saved
  // Bumped by each new status script and by remove(); a scheduled step runs only if its generation
  // still matches.
  uint64_t scriptGeneration_ = 0;  // under the system's mu_
};

// A saved or unsaved configuration handle. id_ is 0 until save() gives it an id, and the load,
// save and remove completions are never called if the system has been destroyed.
class ScriptedTunnelSystem::Manager final : public TunnelManager, public std::enable_shared_from_this<Manager> {
 public:
  Manager(std::weak_ptr<ScriptedTunnelSystem> system, std::shared_ptr<Connection> connection,
          TunnelConfiguration configuration, ConfigId id)
      : system_(std::move(system)), connection_(std::move(connection)), id_(id) {
    config_ = std::move(configuration);
  }

  // The completion is dropped, not called with an error, when the system no longer exists.
  void loadFromPreferences(Completion done) override {
    if (auto system = system_.lock()) system->load(shared_from_this(), std::move(done));
  }
  void saveToPreferences(Completion done) override {
    if (auto system = system_.lock()) system->save(shared_from_this(), std::move(done));
  }
  void removeFromPreferences(Completion done) override {
    if (auto system = system_.lock()) system->remove(shared_from_this(), std::move(done));
  }
  std::shared_ptr<TunnelConnection> connection() const override { return connection_; }

  std::weak_ptr<ScriptedTunnelSystem> system_;
  std::shared_ptr<Connection> connection_;  // none for a connectionless configuration
  std::atomic<ConfigId> id_;
};

// Every path uses weak_from_this, which needs the object to be owned by a shared_ptr, so instances
// come only from here.
std::shared_ptr<ScriptedTunnelSystem> ScriptedTunnelSystem::create(NotificationBus& bus) {
  return std::shared_ptr<ScriptedTunnelSystem>(new ScriptedTunnelSystem(bus));
}

// Default scripts: connecting at once and connected 1s later; on stop, disconnecting at once and
// disconnected 200ms later. An on-demand check runs 1s after a disconnect.
ScriptedTunnelSystem::ScriptedTunnelSystem(NotificationBus& bus)
    : bus_(bus),
      system_("platform.tunnels"),
      startScript_{{0s, TunnelStatus::connecting}, {1s, TunnelStatus::connected}},
      stopScript_{{0s, TunnelStatus::disconnecting}, {200ms, TunnelStatus::disconnected}},
      onDemandDelay_(1s) {}

ScriptedTunnelSystem::~ScriptedTunnelSystem() = default;

// The connection starts out invalid and has id 0, so nothing is stored until save() runs; save()
// then moves it to disconnected.
std::shared_ptr<TunnelManager> ScriptedTunnelSystem::makeManager() {
  auto connection = std::make_shared<Connection>(weak_from_this(), TunnelStatus::invalid);
  return std::make_shared<Manager>(weak_from_this(), connection, TunnelConfiguration{}, 0);
}

void ScriptedTunnelSystem::loadAllFromPreferences(LoadAllCompletion done) {
  std::optional<PlatformError> failure;
  bool never = false;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(CallRecord{Operation::loadAll, 0, {}});
    // A queued failure is used up even when the call then never completes.
    failure = takeFailure(Operation::loadAll);
    never = neverCompletes(Operation::loadAll);
  }
  if (never) return;
  // A job that runs after the system is destroyed calls nothing. The manager list is built when
  // the job runs, not when the call is made, so saves that land in between are included.
  system_.deliver([weak = weak_from_this(), failure, done = std::move(done)] {
    auto self = weak.lock();
    if (!self) return;
    if (failure) return done({}, failure);
    std::vector<std::shared_ptr<TunnelManager>> managers;
    {
      std::lock_guard lock(self->mu_);
      // Each stored entry gets a fresh Manager with the stored id. Connectionless entries get no
      // connection, while the rest share the one stored Connection, so status is the same across
      // managers.
      for (const auto& [id, stored] : self->stored_) {
        managers.push_back(std::make_shared<Manager>(weak, stored.connectionless ? nullptr : stored.connection,
                                                     stored.configuration, id));
      }
    }
    done(std::move(managers), std::nullopt);
  });
}

// ---- preferences

ScriptedTunnelSystem::ConfigId ScriptedTunnelSystem::seedConfiguration(TunnelConfiguration configuration, int status) {
  // Stores a configuration directly, with no call record, no failure check and no notification;
  // the connection starts at the given status.
  std::lock_guard lock(mu_);
  const ConfigId id = nextId_++;
  auto connection = std::make_shared<Connection>(weak_from_this(), status);
  connection->id_ = id;
  stored_[id] = Stored{std::move(configuration), std::move(connection), false};
  return id;
}

std::vector<ScriptedTunnelSystem::ConfigId> ScriptedTunnelSystem::configurationIds() const {
  std::lock_guard lock(mu_);
  std::vector<ConfigId> ids;
  for (const auto& entry : stored_) ids.push_back(entry.first);
  return ids;
}

std::optional<TunnelConfiguration> ScriptedTunnelSystem::storedConfiguration(ConfigId id) const {
  std::lock_guard lock(mu_);
  auto it = stored_.find(id);
  if (it == stored_.end()) return std::nullopt;
  return it->second.configuration;
}

std::shared_ptr<TunnelConnection> ScriptedTunnelSystem::connectionOf(ConfigId id) const {
  std::lock_guard lock(mu_);
  auto it = stored_.find(id);
  if (it == stored_.end()) return nullptr;
  return it->second.connection;
}

void ScriptedTunnelSystem::setConnectionless(ConfigId id, bool connectionless) {
  std::lock_guard lock(mu_);
  if (auto it = stored_.find(id); it != stored_.end()) it->second.connectionless = connectionless;
}

void ScriptedTunnelSystem::setProviderSession(ConfigId id, bool isProviderSession) {
  std::lock_guard lock(mu_);
  // Only reaches the stored connection; a manager's own connection is the same object once saved.
  if (auto it = stored_.find(id); it != stored_.end()) it->second.connection->providerSession_ = isProviderSession;
}

void ScriptedTunnelSystem::load(std::shared_ptr<Manager> manager, TunnelManager::Completion done) {
  std::optional<PlatformError> failure;
  Nanos delay{0};
  {
    std::lock_guard lock(mu_);
    calls_.push_back(CallRecord{Operation::load, manager->id_, {}});
    failure = takeFailure(Operation::load);
    // Leaves early while still holding the lock, so the completion is never called; the call
    // record and any queued failure have already been used.
    if (neverCompletes(Operation::load)) return;
    delay = loadDelay_;
  }
  // An unknown id, which includes a never-saved manager whose id_ is still 0, answers
  // configurationInvalid. Otherwise the stored configuration replaces the manager's own.
  Job answer = [weak = weak_from_this(), manager, failure, done = std::move(done)] {
    auto self = weak.lock();
    if (!self) return;
    if (failure) return done(failure);
    std::optional<TunnelConfiguration> stored;
    {
      std::lock_guard lock(self->mu_);
      if (auto it = self->stored_.find(manager->id_); it != self->stored_.end()) stored = it->second.configuration;
    }
    if (!stored) return done(tunnelError(TunnelErrorCode::configurationInvalid, "The VPN configuration is invalid."));
    manager->setConfiguration(std::move(*stored));
    done(std::nullopt);
  };
  if (delay > Nanos{0}) {
    system_.deliver_after(delay, std::move(answer));
  } else {
    system_.deliver(std::move(answer));
  }
}

void ScriptedTunnelSystem::save(std::shared_ptr<Manager> manager, TunnelManager::Completion done) {
  std::optional<PlatformError> failure;
  // The configuration is copied at call time, so edits made before the answer arrives are not
  // saved.
  TunnelConfiguration copy = manager->configuration();
  {
    std::lock_guard lock(mu_);
    calls_.push_back(CallRecord{Operation::save, manager->id_, copy});
    failure = takeFailure(Operation::save);
    if (neverCompletes(Operation::save)) return;
  }
  system_.deliver([weak = weak_from_this(), manager, copy = std::move(copy), failure, done = std::move(done)] {
    auto self = weak.lock();
    if (!self) return;
    if (failure) return done(failure);
    std::shared_ptr<Connection> created;
    {
      std::lock_guard lock(self->mu_);
      ConfigId id = manager->id_;
      // First save: takes the next id and gives the same id to the manager's connection, if it has
      // one.
      if (id == 0) {
        id = self->nextId_++;
        manager->id_ = id;
        if (manager->connection_) {
          manager->connection_->id_ = id;
          created = manager->connection_;
        }
      }
      auto it = self->stored_.find(id);
      // A manager without a connection gets a fresh disconnected Connection and is marked
      // connectionless, so loadAll hands out its managers without one.
      if (it == self->stored_.end()) {
        std::shared_ptr<Connection> connection =
            manager->connection_ ? manager->connection_ : std::make_shared<Connection>(weak, TunnelStatus::disconnected);
        self->stored_[id] = Stored{copy, connection, manager->connection_ == nullptr};
      } else {
        it->second.configuration = copy;
      }
    }
    // A new configuration's tunnel exists from now on, stopped.
    if (created && created->status() == TunnelStatus::invalid) self->setStatus(created, TunnelStatus::disconnected);
    done(std::nullopt);
  });
}

void ScriptedTunnelSystem::remove(std::shared_ptr<Manager> manager, TunnelManager::Completion done) {
  std::optional<PlatformError> failure;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(CallRecord{Operation::remove, manager->id_, {}});
    failure = takeFailure(Operation::remove);
    if (neverCompletes(Operation::remove)) return;
  }
  system_.deliver([weak = weak_from_this(), manager, failure, done = std::move(done)] {
    auto self = weak.lock();
    if (!self) return;
    if (failure) return done(failure);
    std::shared_ptr<Connection> connection;
    bool found = false;
    {
      std::lock_guard lock(self->mu_);
      if (auto it = self->stored_.find(manager->id_); it != self->stored_.end()) {
        found = true;
        connection = it->second.connection;
        // Bumping the generation drops any steps still scheduled from start or stop scripts, so a
        // removed tunnel cannot be brought back to life.
        ++connection->scriptGeneration_;  // whatever was scripted for it stops
        self->stored_.erase(it);
      }
    }
    if (!found) return done(tunnelError(TunnelErrorCode::configurationInvalid, "The VPN configuration is invalid."));
    // The manager keeps its old id_, so a later save puts the configuration back under that id.
    if (connection->status() != TunnelStatus::invalid) self->setStatus(connection, TunnelStatus::invalid);
    done(std::nullopt);
  });
}

// ---- failures

std::optional<PlatformError> ScriptedTunnelSystem::takeFailure(Operation op) {
  // Failures are queued per operation and taken oldest first, and the caller must hold mu_. For
  // example, failNext(save, e, 2) fails the next two saves with e, and the third save succeeds.
  auto it = failures_.find(op);
  if (it == failures_.end() || it->second.empty()) return std::nullopt;
  PlatformError error = it->second.front();
  it->second.erase(it->second.begin());
  return error;
}

bool ScriptedTunnelSystem::neverCompletes(Operation op) const {
  auto it = never_.find(op);
  return it != never_.end() && it->second;
}

void ScriptedTunnelSystem::failNext(Operation op, PlatformError error, int times) {
  std::lock_guard lock(mu_);
  // A times value of 0 or less queues nothing.
  for (int i = 0; i < times; ++i) failures_[op].push_back(error);
}

void ScriptedTunnelSystem::setNeverCompletes(Operation op, bool never) {
  std::lock_guard lock(mu_);
  never_[op] = never;
}

// ---- status

void ScriptedTunnelSystem::setStartScript(std::vector<StatusStep> script) {
  std::lock_guard lock(mu_);
  startScript_ = std::move(script);
}

void ScriptedTunnelSystem::setStopScript(std::vector<StatusStep> script) {
  std::lock_guard lock(mu_);
  stopScript_ = std::move(script);
}

void ScriptedTunnelSystem::setLoadDelay(Nanos delay) {
  std::lock_guard lock(mu_);
  loadDelay_ = delay;
}

void ScriptedTunnelSystem::setOnDemandDelay(Nanos delay) {
  std::lock_guard lock(mu_);
  onDemandDelay_ = delay;
}

void ScriptedTunnelSystem::runStatusScript(ConfigId id, std::vector<StatusStep> script) {
  std::lock_guard lock(mu_);
  auto it = stored_.find(id);
  if (it != stored_.end()) runScriptLocked(it->second.connection, script);
}

void ScriptedTunnelSystem::runScriptLocked(const std::shared_ptr<Connection>& connection,
                                           const std::vector<StatusStep>& script) {
  // The caller must hold mu_. Delays add up: steps {0s connecting}, {1s connected} apply
  // connecting at 0 and connected at 1s. Any steps still scheduled from an earlier script stop
  // applying, because the generation has moved on.
  const uint64_t generation = ++connection->scriptGeneration_;
  Nanos at{0};
  for (const StatusStep& step : script) {
    at += step.after;
    system_.deliver_after(at, [weak = weak_from_this(), connection, generation, status = step.status] {
      if (auto self = weak.lock()) self->applyStatus(connection, generation, status);
    });
  }
}

void ScriptedTunnelSystem::applyStatus(const std::shared_ptr<Connection>& connection, uint64_t generation, int status) {
  {
    std::lock_guard lock(mu_);
    // The lock is dropped before setStatus, which locks mu_ again.
    if (connection->scriptGeneration_ != generation) return;
  }
  setStatus(connection, status);
}

void ScriptedTunnelSystem::setStatus(const std::shared_ptr<Connection>& connection, int status) {
  // A notification is posted on every call, even when the status is the same as before.
  const int before = connection->status_.exchange(status);
  bus_.post(std::string(vpnStatusDidChangeNotification), connection.get());
  // Only a change into connected starts stateScript_. Its delays add up the same way, and a step
  // is skipped once stateGeneration_ has moved on.
  if (status == TunnelStatus::connected && before != TunnelStatus::connected) {
    std::lock_guard lock(mu_);
    const uint64_t generation = ++stateGeneration_;
    Nanos at{0};
    for (const StateStep& step : stateScript_) {
      at += step.after;
      system_.deliver_after(at, [weak = weak_from_this(), generation, state = step.state] {
        auto self = weak.lock();
        if (!self) return;
        {
          std::lock_guard lock(self->mu_);
          if (self->stateGeneration_ != generation) return;
        }
        self->setExtensionState(state);
      });
    }
  }
  // Leaving connected for disconnected bumps stateGeneration_, so state steps not yet applied are
  // cancelled. An on-demand check is then scheduled for the configuration's id.
  if (status == TunnelStatus::disconnected && before != TunnelStatus::disconnected) {
    const ConfigId id = connection->id_;
    std::lock_guard lock(mu_);
    ++stateGeneration_;
    system_.deliver_after(onDemandDelay_, [weak = weak_from_this(), id] {
      if (auto self = weak.lock()) self->onDemandCheck(id);
    });
  }
}

void ScriptedTunnelSystem::onDemandCheck(ConfigId id) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mu_);
    auto it = stored_.find(id);
    // Restarts only a configuration that is still stored, has on-demand armed and is still
    // disconnected. start() runs outside the lock because it takes mu_.
    if (it == stored_.end() || !it->second.configuration.onDemandArmed()) return;
    connection = it->second.connection;
  }
  if (connection->status() == TunnelStatus::disconnected) start(connection, {}, true);
}

void ScriptedTunnelSystem::connectOnDemand(ConfigId id) {
  // The cast holds because every stored connection is created in this file as a Connection.
  std::shared_ptr<Connection> connection = std::static_pointer_cast<Connection>(connectionOf(id));
  if (connection) start(connection, {}, true);
}

std::optional<PlatformError> ScriptedTunnelSystem::start(const std::shared_ptr<Connection>& connection,
                                                         const TunnelOptions& options, bool onDemand) {
  std::lock_guard lock(mu_);
  // On-demand starts skip queued start failures; user starts consume them first.
  if (!onDemand) {
    if (auto failure = takeFailure(Operation::start)) return failure;
  }
  auto it = stored_.find(connection->id_);
  if (it == stored_.end()) return tunnelError(TunnelErrorCode::configurationInvalid, "The VPN configuration is invalid.");
  if (!it->second.configuration.isEnabled) {
    return tunnelError(TunnelErrorCode::configurationDisabled, "The VPN configuration is disabled.");
  }
  // A tunnel that is already up or coming up counts as started, with no record and no new script.
  if (TunnelStatus::isUpOrComingUp(connection->status())) return std::nullopt;
  TunnelOptions recorded = options;
  for (std::string_view key : secretOptionKeys) {
    auto secret = recorded.find(key);
    if (secret == recorded.end()) continue;
    // Only string values under secret keys are redacted, and only in the recorded copy; other
    // values are kept as they are.
    if (const std::string* text = std::get_if<std::string>(&secret->second)) secret->second = redactedSecret(*text);
  }
  starts_.push_back(StartRecord{connection->id_, std::move(recorded), onDemand});
  runScriptLocked(connection, startScript_);
  return std::nullopt;
}

// Every call is counted, but the stop script runs only when the status is neither invalid nor
// disconnected.
void ScriptedTunnelSystem::stop(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mu_);
  ++stops_;
  const int status = connection->status();
  if (status == TunnelStatus::invalid || status == TunnelStatus::disconnected) return;
  runScriptLocked(connection, stopScript_);
}

std::vector<ScriptedTunnelSystem::StartRecord> ScriptedTunnelSystem::starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}

size_t ScriptedTunnelSystem::stopCount() const {
  std::lock_guard lock(mu_);
  return stops_;
}

std::vector<ScriptedTunnelSystem::CallRecord> ScriptedTunnelSystem::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// ---- the extension

void ScriptedTunnelSystem::setCrossProcessNotifier(CrossProcessNotifier* notifier) {
  // The notifier is not owned; postStateChanged reads it under the lock and posts outside it.
  std::lock_guard lock(mu_);
  notifier_ = notifier;
}

void ScriptedTunnelSystem::setExtensionState(std::string state) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    changed = extensionState_ != state;
    extensionState_ = std::move(state);
  }
  // The notification is posted only on a real change of state, and after mu_ is released.
  if (changed) postStateChanged();
}

std::string ScriptedTunnelSystem::extensionState() const {
  std::lock_guard lock(mu_);
  return extensionState_;
}

void ScriptedTunnelSystem::setConnectedStateScript(std::vector<StateStep> script) {
  std::lock_guard lock(mu_);
  stateScript_ = std::move(script);
}

void ScriptedTunnelSystem::setEvents(std::optional<Bytes> events) {
  std::lock_guard lock(mu_);
  events_ = std::move(events);
}

std::vector<std::string> ScriptedTunnelSystem::receivedMessages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

void ScriptedTunnelSystem::postStateChanged() {
  CrossProcessNotifier* notifier = nullptr;
  {
    std::lock_guard lock(mu_);
    notifier = notifier_;
  }
  if (notifier != nullptr) notifier->post(stateChangedName);
}

std::optional<PlatformError> ScriptedTunnelSystem::message(const std::shared_ptr<Connection>& connection,
                                                           const Bytes& message,
                                                           TunnelConnection::ResponseHandler handler) {
  const std::string text(message.begin(), message.end());
  {
    std::lock_guard lock(mu_);
    // The order of checks is: a queued failure, then not a provider session or not connected. The
    // message is logged only after both pass, and it stays logged even when the reply never comes.
    if (auto failure = takeFailure(Operation::message)) return failure;
    if (!connection->isProviderSession() || connection->status() != TunnelStatus::connected) {
      return tunnelError(TunnelErrorCode::connectionFailed, "The VPN session is not connected.");
    }
    messages_.push_back(text);
    if (neverCompletes(Operation::message)) return std::nullopt;
  }
  system_.deliver([weak = weak_from_this(), text, handler = std::move(handler)] {
    auto self = weak.lock();
    if (!self) return;
    std::optional<Bytes> reply;
    {
      std::lock_guard lock(self->mu_);
      // "getExtensionState" replies with the current state and "getEvents" with events_, which may
      // be empty. Any other text gets an empty reply.
      if (text == "getExtensionState") {
        reply = messageBytes(self->extensionState_);
      } else if (text == "getEvents") {
        reply = self->events_;
      }
    }
    if (handler) handler(std::move(reply));
  });
  return std::nullopt;
}

}  // namespace norvale::app::platform
