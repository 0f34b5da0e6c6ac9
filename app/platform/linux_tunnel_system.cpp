/*
 * Keeps VPN configurations as JSON files named "<id>.json" in a secure folder, and runs a single
 * tunnel host process shared by all of them. Managers load, save and remove configurations on the
 * system's serial queue. Connections, one per stored id and kept in connections_, start the host
 * through start(), stop it through stop(), and send messages to its socket on the messages queue.
 * A periodic poll checks whether the host is alive (a running child, or a lock held elsewhere),
 * probes its socket, sets the status, reports why a host ended or stays silent, and notifies every
 * connection when the status changes. epoch_ makes a start or stop that lands between a poll's
 * look and its status update win over that poll's stale result.
 */
#include "platform/linux_tunnel_system.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/provider_socket.h"
#include "platform/secure_folder.h"

namespace norvale::app::platform {

using json = nlohmann::json;

namespace {

PlatformError tunnelError(int code, std::string text) {
  return PlatformError{std::string(tunnelErrorDomain), code, std::move(text)};
}

// Returned for an unsaved manager (id 0), a missing or undecodable configuration file, and a
// connection whose system is gone.
const PlatformError kInvalid = tunnelError(TunnelErrorCode::configurationInvalid, "The VPN configuration is invalid.");

std::string_view actionName(OnDemandRule::Action a) {
  switch (a) {
    case OnDemandRule::Action::connect: return "connect";
    case OnDemandRule::Action::disconnect: return "disconnect";
    case OnDemandRule::Action::evaluateConnection: return "evaluateConnection";
    case OnDemandRule::Action::ignore: return "ignore";
  }
  // Reached only for a value outside the enumerators; such a value is saved as ignore.
  return "ignore";
}
std::string_view matchName(InterfaceTypeMatch m) {
  switch (m) {
    case InterfaceTypeMatch::any: return "any";
    case InterfaceTypeMatch::ethernet: return "ethernet";
    case InterfaceTypeMatch::wiFi: return "wiFi";
    case InterfaceTypeMatch::cellular: return "cellular";
  }
  // Reached only for a value outside the enumerators; such a value is saved as any.
  return "any";
}

// Finds a JSON string in a name table by linear search. A non-string or an unknown name gives
// none, and the decoder then rejects the whole configuration.
template <class E, size_t N>
std::optional<E> byName(const json& value, const std::array<std::pair<std::string_view, E>, N>& names) {
  if (!value.is_string()) return std::nullopt;
  for (const auto& [name, e] : names) {
    if (value.get_ref<const std::string&>() == name) return e;
  }
  return std::nullopt;
}

// These must use the same spellings that actionName and matchName write, or a saved rule would no
// longer decode.
constexpr std::array<std::pair<std::string_view, OnDemandRule::Action>, 4> kActions{{
    {"connect", OnDemandRule::Action::connect},
    {"disconnect", OnDemandRule::Action::disconnect},
    {"evaluateConnection", OnDemandRule::Action::evaluateConnection},
    {"ignore", OnDemandRule::Action::ignore},
}};
constexpr std::array<std::pair<std::string_view, InterfaceTypeMatch>, 4> kMatches{{
    {"any", InterfaceTypeMatch::any},
    {"ethernet", InterfaceTypeMatch::ethernet},
    {"wiFi", InterfaceTypeMatch::wiFi},
    {"cellular", InterfaceTypeMatch::cellular},
}};

// "<id>.json" → id; none for any other name.
std::optional<uint64_t> idOfFile(std::string_view name) {
  if (!name.ends_with(".json")) return std::nullopt;
  name.remove_suffix(5);
  uint64_t id = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  // Accepts only the form that fileOf writes. "12.json" gives 12, while "012.json", "0.json",
  // "12a.json" and ".json" give none. For ".json" the empty name fails on ec before front() is
  // reached, and a number too large for uint64_t fails as out of range.
  if (ec != std::errc() || end != name.data() + name.size() || id == 0 || name.front() == '0') return std::nullopt;
  return id;
}

std::string fileOf(uint64_t id) { return std::to_string(id) + ".json"; }

uint64_t sizeOf(const std::filesystem::path& file) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(file, ec);
  // A file that is absent or cannot be queried counts as size 0.
  return ec ? 0 : static_cast<uint64_t>(size);
}

// The host's own account of why it ended: the last of the lines it prefixes with its name that is
// an error or says what stopped it before it could log (no level); none when it wrote none. Its
// info and warning lines are no reason.
std::optional<std::string> hostsReason(std::string_view output) {
  constexpr std::string_view prefix = "norvale-tunnel: ";
  constexpr std::string_view error = "error: ";
  constexpr size_t longest = 1000;
  std::optional<std::string> reason;
  while (!output.empty()) {
    const size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // A final line without a newline is taken whole, and the loop then ends.
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (!line.starts_with(prefix)) continue;
    line.remove_prefix(prefix.size());
    if (line.starts_with("info: ") || line.starts_with("warning: ")) continue;
    if (line.starts_with(error)) line.remove_prefix(error.size());
    // Each qualifying line overwrites the previous one, so the last one wins, cut to 1,000 bytes.
    // For example, "norvale-tunnel: error: no route" followed by "norvale-tunnel: warning: retry"
    // gives "no route".
    reason = std::string(line.substr(0, longest));
  }
  return reason;
}

}  // namespace

// ---- encodings ----

std::string encodeTunnelOptions(const TunnelOptions& options) {
  json out = json::object();
  for (const auto& [key, value] : options) {
    if (const bool* b = std::get_if<bool>(&value)) {
      out[key] = *b;
    } else {
      out[key] = std::get<std::string>(value);
    }
  }
  // The replace handler turns invalid UTF-8 into the replacement character instead of throwing, so
  // encoding does not fail on odd option text.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<TunnelOptions> decodeTunnelOptions(std::string_view text) {
  // With exceptions off, malformed text parses to a discarded value, which is not an object, so
  // the call answers none.
  const json parsed = json::parse(text, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  TunnelOptions out;
  // Any value other than a bool or a string rejects the whole text rather than skipping that key.
  for (const auto& [key, value] : parsed.items()) {
    if (value.is_boolean()) {
      out[key] = value.get<bool>();
    } else if (value.is_string()) {
      out[key] = value.get<std::string>();
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string encodeTunnelConfiguration(const TunnelConfiguration& c) {
  json out = json::object();
  // Every key is written even when empty, with null for an absent description or protocol, because
  // the decoder requires all five keys.
  out["localizedDescription"] = c.localizedDescription ? json(*c.localizedDescription) : json(nullptr);
  if (c.protocolConfiguration) {
    out["protocol"] = {
        {"kind", c.protocolConfiguration->kind == TunnelProtocol::Kind::tunnelProvider ? "tunnelProvider" : "other"},
        {"providerBundleIdentifier", c.protocolConfiguration->providerBundleIdentifier},
        {"serverAddress", c.protocolConfiguration->serverAddress}};
  } else {
    out["protocol"] = nullptr;
  }
  out["isEnabled"] = c.isEnabled;
  out["isOnDemandEnabled"] = c.isOnDemandEnabled;
  json rules = json::array();
  for (const OnDemandRule& r : c.onDemandRules) {
    rules.push_back({{"action", actionName(r.action)}, {"interfaceTypeMatch", matchName(r.interfaceTypeMatch)}});
  }
  out["onDemandRules"] = std::move(rules);
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<TunnelConfiguration> decodeTunnelConfiguration(std::string_view text) {
  const json in = json::parse(text, nullptr, false);
  if (!in.is_object()) return std::nullopt;
  TunnelConfiguration c;
  const auto member = [&](const char* key) -> const json* {
    const auto it = in.find(key);
    return it == in.end() ? nullptr : &*it;
  };
  const json* description = member("localizedDescription");
  const json* protocol = member("protocol");
  const json* enabled = member("isEnabled");
  const json* onDemand = member("isOnDemandEnabled");
  const json* rules = member("onDemandRules");
  // All five top-level keys must be present, even when null. Extra keys are ignored.
  if (!description || !protocol || !enabled || !onDemand || !rules) return std::nullopt;
  if (description->is_string()) {
    c.localizedDescription = description->get<std::string>();
  } else if (!description->is_null()) {
    return std::nullopt;
  }
  if (protocol->is_object()) {
    const auto kind = protocol->find("kind");
    const auto bundle = protocol->find("providerBundleIdentifier");
    const auto server = protocol->find("serverAddress");
    // A protocol needs all three members as strings. Its kind must be tunnelProvider or other, the
    // two spellings the encoder writes.
    if (kind == protocol->end() || bundle == protocol->end() || server == protocol->end() || !kind->is_string() ||
        !bundle->is_string() || !server->is_string()) {
      return std::nullopt;
    }
    const std::string& k = kind->get_ref<const std::string&>();
    if (k != "tunnelProvider" && k != "other") return std::nullopt;
    c.protocolConfiguration = TunnelProtocol{k == "tunnelProvider" ? TunnelProtocol::Kind::tunnelProvider
                                                                   : TunnelProtocol::Kind::other,
                                             bundle->get<std::string>(), server->get<std::string>()};
  } else if (!protocol->is_null()) {
    return std::nullopt;
  }
  if (!enabled->is_boolean() || !onDemand->is_boolean() || !rules->is_array()) return std::nullopt;
  c.isEnabled = enabled->get<bool>();
  c.isOnDemandEnabled = onDemand->get<bool>();
  // Rule order is kept, and a single bad rule rejects the whole configuration.
  for (const json& rule : *rules) {
    // The contains checks come before rule[...] because operator[] on a const json with a missing
    // key is not allowed in nlohmann's library.
    if (!rule.is_object() || !rule.contains("action") || !rule.contains("interfaceTypeMatch")) return std::nullopt;
    const auto action = byName(rule["action"], kActions);
    const auto match = byName(rule["interfaceTypeMatch"], kMatches);
    if (!action || !match) return std::nullopt;
    c.onDemandRules.push_back({*action, *match});
  }
  return c;
}

// ---- connections and managers ----

class LinuxTunnelSystem::Connection final : public TunnelConnection,
                                            public std::enable_shared_from_this<Connection> {
 public:
  // Id 0 marks the connection of a manager not yet saved. Such a connection reports invalid,
  // ignores stop and refuses messages. The system is held weakly, so once it is gone every call
  // answers invalid or not connected.
  Connection(std::weak_ptr<LinuxTunnelSystem> system, uint64_t id) : system_(std::move(system)), id_(id) {}
  int status() const override {
    if (id_ == 0) return TunnelStatus::invalid;
    const auto system = system_.lock();
    // Every connection with a nonzero id reports the same status, that of the single host.
    return system ? system->hostStatus() : TunnelStatus::invalid;
  }
  std::optional<PlatformError> startTunnel(const TunnelOptions& options) override {
    const auto system = system_.lock();
    // Id 0 is passed through as well; start() refuses it with kInvalid.
    return system ? system->start(id_, options) : kInvalid;
  }
  void stopTunnel() override {
    if (id_ == 0) return;
    if (const auto system = system_.lock()) system->stop();
  }
  bool isProviderSession() const override { return true; }
  std::optional<PlatformError> sendProviderMessage(const Bytes& message, ResponseHandler handler) override {
    const auto system = system_.lock();
    if (!system || id_ == 0) return tunnelError(TunnelErrorCode::connectionFailed, "The VPN is not connected.");
    return system->message(message, std::move(handler));
  }
  uint64_t id() const { return id_; }

 private:
  std::weak_ptr<LinuxTunnelSystem> system_;
  uint64_t id_;
};

class LinuxTunnelSystem::Manager final : public TunnelManager, public std::enable_shared_from_this<Manager> {
 public:
  // A first save replaces the connection through attach() on the system's queue while other
  // threads may read it, hence connectionMu_.
  Manager(std::weak_ptr<LinuxTunnelSystem> system, std::shared_ptr<Connection> connection, TunnelConfiguration c)
      : system_(std::move(system)), connection_(std::move(connection)) {
    setConfiguration(std::move(c));
  }
  void loadFromPreferences(Completion done) override {
    // When the system is gone, these calls drop the completion without ever calling it.
    if (const auto system = system_.lock()) system->load(shared_from_this(), std::move(done));
  }
  void saveToPreferences(Completion done) override {
    if (const auto system = system_.lock()) system->save(shared_from_this(), std::move(done));
  }
  void removeFromPreferences(Completion done) override {
    if (const auto system = system_.lock()) system->remove(shared_from_this(), std::move(done));
  }
  std::shared_ptr<TunnelConnection> connection() const override {
    std::lock_guard lock(connectionMu_);
    return connection_;
  }
  uint64_t id() const {
    std::lock_guard lock(connectionMu_);
    // This stays 0 until the first save attaches a connection with a real id.
    return connection_->id();
  }
  void attach(std::shared_ptr<Connection> connection) {
    std::lock_guard lock(connectionMu_);
    connection_ = std::move(connection);
  }

 private:
  std::weak_ptr<LinuxTunnelSystem> system_;
  mutable std::mutex connectionMu_;
  std::shared_ptr<Connection> connection_;
};

// ---- the system ----

std::shared_ptr<LinuxTunnelSystem> LinuxTunnelSystem::create(NotificationBus& bus, LinuxTunnelSettings settings) {
  std::shared_ptr<LinuxTunnelSystem> system(new LinuxTunnelSystem(bus, std::move(settings)));
  {
    std::lock_guard lock(system->mu_);
    // This is the status before any poll. A live host reads as connecting until a probe reaches
    // its socket.
    system->status_ = system->hostAlive() ? TunnelStatus::connecting : TunnelStatus::disconnected;
  }
  // The first look at the host's socket runs on the system's thread like every later one (the
  // caller is the main loop, which must not wait on a host); it comes before anything else
  // queued there, so whoever loads the configurations sees its result.
  system->queue_.post([raw = system.get()] { raw->poll(); });
  // A raw pointer keeps the repeating task from owning the system, so the last shared_ptr can
  // still destroy it; the destructor cancels poller_ first.
  system->poller_ = system->queue_.post_every(system->settings_.pollInterval, [raw = system.get()] { raw->poll(); });
  return system;
}

LinuxTunnelSystem::LinuxTunnelSystem(NotificationBus& bus, LinuxTunnelSettings settings)
    : bus_(bus), settings_(std::move(settings)) {}

LinuxTunnelSystem::~LinuxTunnelSystem() {
  poller_.cancel();
  // Replies still awaited end now (as none); what is queued still runs (the queues drain
  // first) while everything it touches exists.
  closing_.raise();
}

// Stops polling and silences notifications. Taking postMu_ lets a post already under way finish
// before detached_ is set.
void LinuxTunnelSystem::detach() {
  poller_.cancel();
  std::lock_guard lock(postMu_);
  detached_ = true;
}

int LinuxTunnelSystem::hostStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

// Callers hold mu_. There is one Connection per id, made on first use and kept in connections_, so
// every manager of an id shares it and the bus sees a single sender.
std::shared_ptr<LinuxTunnelSystem::Connection> LinuxTunnelSystem::connectionFor(uint64_t id) {
  auto& slot = connections_[id];
  if (!slot) slot = std::make_shared<Connection>(weak_from_this(), id);
  return slot;
}

// Callers hold mu_. A child with no wait status yet counts as alive without touching the lock.
// Otherwise the lock is tried without waiting, and only held_elsewhere means alive.
bool LinuxTunnelSystem::hostAlive() {
  if (child_ && !child_->poll()) return true;
  // A host this process did not start (or no longer waits for) holds its lock while it runs.
  LockedFile::Attempt attempt = LockedFile::try_lock(TunnelHostFiles::lock(hostFolder()), 0600);
  return attempt.outcome == LockedFile::Outcome::held_elsewhere;
}

void LinuxTunnelSystem::poll() {
  int status = TunnelStatus::disconnected;
  bool probe = false;
  uint64_t epoch = 0;
  std::optional<std::string> problem;
  {
    std::lock_guard lock(mu_);
    const bool alive = hostAlive();
    if (!alive) {
      // A host that ends unasked (also one that never got as far as being seen) says why.
      const std::optional<int> ended = child_ ? child_->poll() : std::nullopt;
      // A problem is reported only for a host that was seen alive or a child that has a wait
      // status, and never after stop() asked it to end. For example, after stop() sends SIGTERM,
      // stopping_ is set, so the exit passes silently and the flag clears here.
      if ((wasAlive_ || ended) && !stopping_) problem = endedProblem(ended);
      stopping_ = false;
      if (ended) child_.reset();
      silentSince_.reset();
    } else if (stopping_) {
      status = TunnelStatus::disconnecting;
    } else {
      // A host someone else started: what it writes from now on is its own account.
      if (!wasAlive_ && !child_) logFrom_ = sizeOf(TunnelHostFiles::log(hostFolder()));
      probe = true;
    }
    wasAlive_ = alive;
    // This snapshot is compared after the probe, which runs without mu_.
    epoch = epoch_;
  }
  if (problem) tell(*problem);
  // The hook runs inside the window that the epoch check guards.
  if (settings_.betweenLookAndStatus) settings_.betweenLookAndStatus();
  if (probe) {
    // Outside the lock that status() takes on the main loop: a host that does not accept in
    // time reads as not connected.
    if (closing_.raised()) return;
    status = probeProviderSocket(TunnelHostFiles::socket(hostFolder()), settings_.connectLimit)
                 ? TunnelStatus::connected
                 : TunnelStatus::connecting;
  }
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    // A start or stop since the look decided the status (a host just started must not read as
    // the absent one looked at); the next poll sees it.
    if (epoch != epoch_) return;
    if (status == TunnelStatus::connected) {
      silentSince_.reset();
      told_.reset();  // the episode is over
    } else if (probe) {
      const auto now = std::chrono::steady_clock::now();
      if (!silentSince_) silentSince_ = now;
      // Silence is measured from the first failed probe. For example, with a 30 s limit and polls
      // every 5 s, the seventh failing probe raises the problem, and tell() keeps the repeats that
      // follow from being reported again.
      if (now - *silentSince_ >= settings_.answerLimit) {
        problem = "the tunnel host runs but does not answer on its socket " +
                  TunnelHostFiles::socket(hostFolder()).string();
      }
    }
    changed = status_ != status;
    status_ = status;
  }
  if (probe && problem) tell(*problem);
  // Notifies only on a real change, so a steady status posts nothing.
  if (changed) announceStatus();
}

// Applies two filters. toldThisStart_ passes each new problem to startProblem once per start, and
// start() clears it. told_ passes it to hostProblem once per episode, and is cleared when the
// socket answers. Both callbacks run outside mu_.
void LinuxTunnelSystem::tell(const std::string& problem) {
  bool forStart = false;
  bool forEpisode = false;
  {
    std::lock_guard lock(mu_);
    forStart = toldThisStart_ != problem;
    toldThisStart_ = problem;
    forEpisode = told_ != problem;
    told_ = problem;
  }
  if (forStart && settings_.startProblem) settings_.startProblem(problem);
  if (forEpisode && settings_.hostProblem) settings_.hostProblem(problem);
}

std::string LinuxTunnelSystem::endedProblem(std::optional<int> waitStatus) const {
  // Example results: "the tunnel host ended with exit status 1: bad key" or "the tunnel host ended
  // on signal 15". A host that was not this process's child has no wait status, so only its logged
  // reason is added.
  std::string out = "the tunnel host ended";
  if (waitStatus && WIFEXITED(*waitStatus)) {
    out += " with exit status " + std::to_string(WEXITSTATUS(*waitStatus));
  } else if (waitStatus && WIFSIGNALED(*waitStatus)) {
    out += " on signal " + std::to_string(WTERMSIG(*waitStatus));
  }
  // Its output since it started (or was first seen), the latest 64 KiB of it.
  const std::optional<std::string> reason =
      hostsReason(read_file_from(TunnelHostFiles::log(hostFolder()), logFrom_, 64 * 1024));
  if (reason) out += ": " + *reason;
  return out;
}

// Copies the connections under mu_ and posts outside it, so bus observers can call status(), which
// also takes mu_.
void LinuxTunnelSystem::announceStatus() {
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, connection] : connections_) connections.push_back(connection);
  }
  postStatusChanges(connections);
}

void LinuxTunnelSystem::postStatusChanges(const std::vector<std::shared_ptr<Connection>>& connections) {
  std::lock_guard lock(postMu_);
  if (detached_) return;  // the bus may be gone
  for (const auto& connection : connections) {
    bus_.post(std::string(vpnStatusDidChangeNotification), connection.get());
  }
}

// The new manager has an empty configuration and an id-0 connection that is not in connections_;
// save() replaces it with the registered one.
std::shared_ptr<TunnelManager> LinuxTunnelSystem::makeManager() {
  return std::make_shared<Manager>(weak_from_this(), std::make_shared<Connection>(weak_from_this(), 0),
                                   TunnelConfiguration{});
}

void LinuxTunnelSystem::loadAllFromPreferences(LoadAllCompletion done) {
  queue_.post([this, done = std::move(done)] {
    // A lookup makes nothing: a folder never made (or removed at the uninstall) holds none.
    SecureFolder folder(configurationFolder());
    SecureFolder::Opened opened = folder.open(false);
    if (opened.problem == SecureFolder::Problem::missing) return done({}, std::nullopt);
    if (!opened.session) {
      return done({}, tunnelError(TunnelErrorCode::configurationReadWriteFailed,
                                  "The VPN configurations cannot be read."));
    }
    std::vector<std::pair<uint64_t, TunnelConfiguration>> stored;
    for (const auto& [name, text] : opened.session->read_all(".json")) {
      const auto id = idOfFile(name);
      const auto configuration = decodeTunnelConfiguration(text);
      // Files with a non-canonical name, or text that does not decode, are skipped without error.
      if (id && configuration) stored.emplace_back(*id, *configuration);
    }
    opened.session.reset();
    // Sorting by id returns the managers in the order their ids were assigned.
    std::sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::shared_ptr<TunnelManager>> managers;
    std::vector<std::shared_ptr<Connection>> joined;  // new connections to a host that runs
    {
      std::lock_guard lock(mu_);
      for (auto& [id, configuration] : stored) {
        const bool known = connections_.contains(id);
        std::shared_ptr<Connection> connection = connectionFor(id);
        if (!known && status_ != TunnelStatus::disconnected) joined.push_back(connection);
        managers.push_back(std::make_shared<Manager>(weak_from_this(), connection, std::move(configuration)));
      }
    }
    done(std::move(managers), std::nullopt);
    // A host found running (one an earlier run of the application left, say) came up before
    // anyone held a connection to it: its status reaches the new ones as a change, after the
    // load's answer, so that whoever follows the changes sees it up and later sees it end.
    postStatusChanges(joined);
  });
}

// An unsaved manager, or a missing or undecodable file, answers kInvalid. The manager's
// configuration changes only on success.
void LinuxTunnelSystem::load(const std::shared_ptr<Manager>& manager, TunnelManager::Completion done) {
  queue_.post([this, manager, done = std::move(done)] {
    const uint64_t id = manager->id();
    std::optional<std::string> text;
    if (id != 0) {
      SecureFolder::Opened opened = SecureFolder(configurationFolder()).open(false);
      if (opened.session) text = opened.session->read(fileOf(id));
    }
    const std::optional<TunnelConfiguration> stored = text ? decodeTunnelConfiguration(*text) : std::nullopt;
    if (!stored) return done(kInvalid);
    manager->setConfiguration(*stored);
    done(std::nullopt);
  });
}

void LinuxTunnelSystem::save(const std::shared_ptr<Manager>& manager, TunnelManager::Completion done) {
  // The configuration is copied on the caller's thread, so edits made after this call are not
  // saved by it.
  TunnelConfiguration copy = manager->configuration();
  queue_.post([this, manager, copy = std::move(copy), done = std::move(done)] {
    SecureFolder::Opened opened = SecureFolder(configurationFolder()).open(true);
    const auto failed = [] {
      return tunnelError(TunnelErrorCode::configurationReadWriteFailed, "The VPN configuration cannot be saved.");
    };
    if (!opened.session) return done(failed());
    uint64_t id = manager->id();
    if (id == 0) {
      for (const auto& [name, text] : opened.session->read_all(".json")) {
        if (const auto existing = idOfFile(name)) id = std::max(id, *existing);
      }
      // A new id is one more than the largest on disk; files 1.json and 4.json give 5. Saves run
      // one at a time on queue_, so two saves in this process cannot choose the same id.
      ++id;
    }
    if (!opened.session->write(fileOf(id), encodeTunnelConfiguration(copy))) return done(failed());
    opened.session.reset();
    // Only a first save attaches a connection; connectionFor needs mu_.
    if (manager->id() == 0) {
      std::lock_guard lock(mu_);
      manager->attach(connectionFor(id));
    }
    done(std::nullopt);
  });
}

void LinuxTunnelSystem::remove(const std::shared_ptr<Manager>& manager, TunnelManager::Completion done) {
  queue_.post([this, manager, done = std::move(done)] {
    const uint64_t id = manager->id();
    SecureFolder::Opened opened = SecureFolder(configurationFolder()).open(false);
    // An unsaved manager, or a file that is not there, answers kInvalid rather than success. The
    // id's connection stays in connections_.
    if (id == 0 || !opened.session || !opened.session->read(fileOf(id))) return done(kInvalid);
    if (!opened.session->remove(fileOf(id))) {
      return done(
          tunnelError(TunnelErrorCode::configurationReadWriteFailed, "The VPN configuration cannot be removed."));
    }
    done(std::nullopt);
  });
}

std::optional<PlatformError> LinuxTunnelSystem::start(uint64_t id, const TunnelOptions& options) {
  if (id == 0) return kInvalid;
  SecureFolder::Opened opened = SecureFolder(configurationFolder()).open(false);
  const std::optional<std::string> text = opened.session ? opened.session->read(fileOf(id)) : std::nullopt;
  opened.session.reset();
  const std::optional<TunnelConfiguration> stored = text ? decodeTunnelConfiguration(*text) : std::nullopt;
  if (!stored) return kInvalid;
  if (!stored->isEnabled) {
    return tunnelError(TunnelErrorCode::configurationDisabled, "The VPN configuration is disabled.");
  }
  std::lock_guard lock(mu_);
  if (removing_) return tunnelError(TunnelErrorCode::connectionFailed, "The tunnel is being removed.");
  // The host is shared and is not told the id, so a start for any configuration while it is
  // connecting or connected succeeds and starts nothing.
  if (status_ == TunnelStatus::connecting || status_ == TunnelStatus::connected) return std::nullopt;
  // A host still stopping, or one alive that the status does not yet show, refuses the start, so
  // that no second host is spawned beside it.
  if (stopping_ || hostAlive()) {
    return tunnelError(TunnelErrorCode::connectionFailed, "The tunnel is still stopping.");
  }
  toldThisStart_.reset();  // whoever waits for this start learns why it fails, whatever came before
  // Opening with create makes the host's folder before the host is given it.
  if (!SecureFolder(hostFolder()).open(true).session) {
    // This is posted rather than called because tell() takes mu_, which this call holds.
    queue_.post([this, folder = hostFolder().string()] {
      tell("the tunnel host's folder " + folder + " cannot be used");
    });
    return tunnelError(TunnelErrorCode::connectionFailed, "The tunnel's folder cannot be used.");
  }
  SpawnedProcess::Request request;
  request.argv = {settings_.hostProgram.string(), "--state-dir", hostFolder().string()};
  request.argv.insert(request.argv.end(), settings_.hostArguments.begin(), settings_.hostArguments.end());
  request.environment = settings_.hostEnvironment;
  request.input = encodeTunnelOptions(options);
  request.outputFile = TunnelHostFiles::log(hostFolder());
  std::string why;
  // logFrom_ is the log's size before the spawn, so a later endedProblem reads only this host's
  // lines.
  logFrom_ = sizeOf(request.outputFile.value());
  child_ = SpawnedProcess::spawn(request, why);
  if (!child_) {
    queue_.post([this, why] { tell("the tunnel host cannot be started: " + why); });
    return tunnelError(TunnelErrorCode::connectionFailed, "The tunnel host cannot be started: " + why);
  }
  silentSince_.reset();
  status_ = TunnelStatus::connecting;
  // Bumping epoch_ makes any poll that looked before this start discard its stale status. The
  // announcement is posted because announceStatus() takes mu_.
  ++epoch_;
  queue_.post([this] { announceStatus(); });
  return std::nullopt;
}

void LinuxTunnelSystem::stop() {
  std::lock_guard lock(mu_);
  if (child_ && !child_->poll()) {
    child_->signal(SIGTERM);
  } else if (hostAlive()) {
    // A host of an earlier run: its pid file names it, and its held lock says it still runs.
    const std::optional<std::string> text = read_file(TunnelHostFiles::pid(hostFolder()), 32, Symlinks::refuse);
    int pid = 0;
    // from_chars leaves pid at 0 on text without leading digits. The pid > 1 check keeps 0, 1 and
    // negative values from reaching kill, where they would signal a process group, init or every
    // process.
    if (text) std::from_chars(text->data(), text->data() + text->size(), pid);
    if (pid > 1) ::kill(pid, SIGTERM);
  } else {
    // With nothing running, status and epoch stay as they are and nothing is announced.
    return;
  }
  stopping_ = true;
  status_ = TunnelStatus::disconnecting;
  ++epoch_;
  queue_.post([this] { announceStatus(); });
}

std::optional<std::string> LinuxTunnelSystem::removeHostAndConfigurations(std::chrono::milliseconds limit) {
  // No start in between: whoever sees the host end (and would start it again) must not win the
  // race with the removal of the configurations.
  struct Removing {
    LinuxTunnelSystem& system;
    explicit Removing(LinuxTunnelSystem& s) : system(s) {
      std::lock_guard lock(system.mu_);
      system.removing_ = true;
    }
    ~Removing() {
      std::lock_guard lock(system.mu_);
      system.removing_ = false;
    }
  } removing(*this);
  stop();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Liveness is checked every 50 ms under mu_, which is released between checks so that polls and
  // status() keep working. With the default 10 s limit that is about 200 checks; if the host
  // outlives them, the configurations are left in place.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!hostAlive()) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return "the tunnel host did not stop";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::optional<std::string> problem;
  // Running on queue_ serializes the removal with loads and saves.
  queue_.sync([&] {
    poll();  // the host's end reaches the connections now
    SecureFolder::Opened opened = SecureFolder(configurationFolder()).open(false);
    if (opened.problem == SecureFolder::Problem::missing) return;  // none was ever stored
    if (!opened.session) {
      problem = "the VPN configurations cannot be removed";
      return;
    }
    for (const auto& [name, text] : opened.session->read_all(".json")) {
      // A failed removal is recorded and the loop continues; only the name of the last failure is
      // returned.
      if (idOfFile(name) && !opened.session->remove(name)) {
        problem = "the VPN configuration " + name + " cannot be removed";
      }
    }
  });
  return problem;
}

std::optional<PlatformError> LinuxTunnelSystem::message(const Bytes& message,
                                                        TunnelConnection::ResponseHandler handler) {
  // These checks run on the caller's thread before anything is queued. An oversized message or a
  // host that is not connected fails at once, and the handler is never called.
  if (message.size() > maxMessageBytes) {
    return tunnelError(TunnelErrorCode::connectionFailed, "The message cannot be sent: message too long");
  }
  if (hostStatus() != TunnelStatus::connected) {
    return tunnelError(TunnelErrorCode::connectionFailed, "The VPN is not connected.");
  }
  // Connecting, sending and waiting happen on the messages' thread, never the caller's (the main
  // loop): a host that stopped answering costs a reply of none, not a frozen application.
  messages_.post([this, message, handler = std::move(handler)] {
    std::optional<Bytes> reply;
    if (!closing_.raised()) {
      ProviderMessageExchange exchange;
      if (!exchange.send(TunnelHostFiles::socket(hostFolder()), message, settings_.connectLimit,
                         settings_.replyTimeout)) {
        // Passing closing_ lets the destructor cut this wait short.
        reply = exchange.awaitReply(settings_.replyTimeout, &closing_);
      }
    }
    // The handler runs on the messages queue, with none when the system is closing or no reply was
    // obtained.
    if (handler) handler(std::move(reply));
  });
  return std::nullopt;
}

}  // namespace norvale::app::platform
