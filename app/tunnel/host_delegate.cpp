/*
 * Answers the core's callbacks by forwarding them to the optional Parts members; when a part is
 * missing, a call does nothing, logs, or refuses. It also keeps the last protection state and a
 * bounded event ring under mu_, which lastState and eventsText read.
 */
#include "tunnel/host_delegate.h"

#include "platform/bytes.h"

namespace norvale::app::tunnel {

void HostShellDelegate::writePacket(const Bytes& packet) {
  if (parts_.packetSink) parts_.packetSink(packet);
}

Bytes HostShellDelegate::signTls(const Bytes& data, SigScheme scheme) {
  return parts_.hooks ? parts_.hooks->signTls(data, scheme) : Bytes{};
}

void HostShellDelegate::requestRevalidation(const std::string& reason) {
  if (parts_.log) parts_.log->info("Tunnel", "the core asks for revalidation: " + reason);
}

void HostShellDelegate::rebuildTun() {
  if (parts_.log) parts_.log->info("Tunnel", "the core asks to rebuild the tunnel");
}

void HostShellDelegate::restartService() {
  if (parts_.log) parts_.log->warn("Tunnel", "the core asks to restart the service");
}

void HostShellDelegate::applyState(ProtectionState state) {
  {
    std::lock_guard lock(mu_);
    lastState_ = state;
  }
  // The callback runs after the lock is released, so it can call lastState() without deadlocking
  // on the non-recursive mutex.
  if (parts_.stateChanged) parts_.stateChanged();
}

void HostShellDelegate::emitEvent(const TelemetryEvent& event) {
  std::lock_guard lock(mu_);
  // Push then trim: the 501st event drops the oldest, so the ring never holds more than
  // eventCapacity events.
  events_.push_back(event);
  while (events_.size() > eventCapacity) events_.pop_front();
}

void HostShellDelegate::note(const std::string& name, const std::string& message, uint64_t bootMs) {
  // A "suppressed" value of "0" keeps eventsText from adding a suppressed suffix to the host's own
  // notes.
  emitEvent(TelemetryEvent{name, {{"message", message}, {"suppressed", "0"}}, bootMs});
}

void HostShellDelegate::persist(const std::string& key, const Bytes& value) {
  // A failed write is only logged; the core is not told.
  if (parts_.values && !parts_.values->persist(key, value) && parts_.log) {
    parts_.log->warn("Tunnel", "could not persist the core's value " + key);
  }
}

std::optional<Bytes> HostShellDelegate::load(const std::string& key) {
  return parts_.values ? parts_.values->load(key) : std::nullopt;
}

Bytes HostShellDelegate::generateKeypair() { return parts_.hooks ? parts_.hooks->generateKeypair() : Bytes{}; }

bool HostShellDelegate::installIdentity(const Bytes& leafDer) {
  return parts_.hooks && parts_.hooks->installIdentity(leafDer);
}

bool HostShellDelegate::deleteIdentity() { return parts_.hooks && parts_.hooks->deleteIdentity(); }

std::optional<ProtectionState> HostShellDelegate::lastState() const {
  std::lock_guard lock(mu_);
  return lastState_;
}

std::string HostShellDelegate::eventsText() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const TelemetryEvent& e : events_) {
    // For example, timestamp 1200, name "p95", message "slow" and suppressed "3" render as "1200
    // p95: slow (+3 suppressed)".
    std::string line = std::to_string(e.timestampMs) + " " + e.name;
    if (const auto it = e.attributes.find("message"); it != e.attributes.end() && !it->second.empty()) {
      line += ": " + it->second;
    }
    if (const auto it = e.attributes.find("suppressed"); it != e.attributes.end() && it->second != "0") {
      line += " (+" + it->second + " suppressed)";
    }
    out += line + "\n";
  }
  // Event texts come from the network's side too: only whole UTF-8 leaves the host.
  if (!platform::is_valid_utf8(out)) {
    std::string clean;
    // Every byte at or above 0x80 becomes '?', so one bad byte also turns each valid multi-byte
    // character in the text into several question marks.
    for (const char c : out) clean += static_cast<unsigned char>(c) < 0x80 ? c : '?';
    return clean;
  }
  return out;
}

}  // namespace norvale::app::tunnel
