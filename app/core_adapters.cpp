#include "core_adapters.h"

#include <string>
#include <utility>
#include <vector>

#include "platform/bytes.h"

namespace norvale::app {

namespace {

// The mirrors and the binding number their cases alike (the core's order), so a case converts by
// its position; the last cases are pinned here so that a case added on one side only fails to
// build.
template <class To, class From>
constexpr To sameCase(From value) {
  return static_cast<To>(static_cast<uint8_t>(value));
}
static_assert(static_cast<uint8_t>(bindings::Platform::windows) == static_cast<uint8_t>(CorePlatform::windows) &&
              RawValues<CorePlatform>::texts.size() == 4);
static_assert(static_cast<uint8_t>(bindings::WakeSource::bg) == static_cast<uint8_t>(WakeSource::bg) &&
              RawValues<WakeSource>::texts.size() == 4);
static_assert(static_cast<uint8_t>(bindings::CoreMode::fullVpnActive) ==
                  static_cast<uint8_t>(CoreMode::fullVpnActive) &&
              RawValues<CoreMode>::texts.size() == 2);
static_assert(static_cast<uint8_t>(bindings::ProtectionState::awaitingSetup) ==
                  static_cast<uint8_t>(ProtectionState::awaitingSetup) &&
              RawValues<ProtectionState>::texts.size() == 6);
static_assert(static_cast<uint8_t>(bindings::SigScheme::pkcs1Sha256) == static_cast<uint8_t>(SigScheme::pkcs1Sha256) &&
              RawValues<SigScheme>::texts.size() == 6);

// The binding takes only UTF-8 and stops the process on anything else; texts from outside (an
// interface's name, a host's answer, a stored hint) may hold any bytes.
std::string text(const std::string& t) { return platform::utf8_lossy(t); }
std::vector<std::string> texts(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const std::string& t : list) out.push_back(text(t));
  return out;
}

// Lets the awaiting task resume on the main loop however early the binding answers.
platform::Task<Bytes> awaitAnswer(platform::OneShot<Bytes> answer) { co_return co_await answer; }

}  // namespace

bindings::CoreConfig toBinding(const CoreConfig& c) {
  // A path is never altered: a replaced one names a folder nobody chose, and the identity kept
  // there would be lost to the next run. Without one the core keeps no files.
  std::string persistDir = platform::is_valid_utf8(c.persistDir) ? c.persistDir : std::string();
  return bindings::CoreConfig{texts(c.anycastServers),
                              text(c.discoveryDomain),
                              c.clientCertDer,
                              std::move(persistDir),
                              sameCase<bindings::Platform>(c.platform),
                              c.caCertsDer,
                              text(c.deviceId),
                              text(c.appVersion),
                              text(c.osVersion),
                              text(c.apiHost),
                              c.warningCaTrusted};
}

bindings::PathSnapshot toBinding(const PathSnapshot& p) {
  return bindings::PathSnapshot{text(p.networkId),
                                p.satisfied,
                                p.validated,
                                p.captivePortal,
                                p.expensive,
                                p.constrained,
                                text(p.interfaceSignature),
                                /*interfaceIndex=*/0,
                                texts(p.dnsServers),
                                texts(p.searchDomains)};
}

TelemetryEvent fromBinding(const bindings::TelemetryEvent& e) {
  return TelemetryEvent{e.key, {{"message", e.message}, {"suppressed", std::to_string(e.suppressed)}}, e.atMs};
}

// ---- FfiDelegateAdapter -------------------------------------------------------------------

FfiDelegateAdapter::FfiDelegateAdapter(std::shared_ptr<CoreShellDelegate> inner) : inner_(std::move(inner)) {}

void FfiDelegateAdapter::writePacket(bindings::Bytes packet) { inner_->writePacket(packet); }

bool FfiDelegateAdapter::protectSocket(int32_t fd) { return inner_->protectSocket(fd); }

bindings::Bytes FfiDelegateAdapter::signTls(bindings::Bytes message, bindings::SigScheme scheme) {
  try {
    return inner_->signTls(message, sameCase<SigScheme>(scheme));
  } catch (...) {
    // The keystore refused; the core tells an empty signature apart as exactly that.
    return {};
  }
}

void FfiDelegateAdapter::requestRevalidation(std::string reason) { inner_->requestRevalidation(reason); }

void FfiDelegateAdapter::rebuildTun() { inner_->rebuildTun(); }

void FfiDelegateAdapter::restartService() { inner_->restartService(); }

void FfiDelegateAdapter::applyState(bindings::ProtectionState state) {
  inner_->applyState(sameCase<ProtectionState>(state));
}

void FfiDelegateAdapter::emitEvent(bindings::TelemetryEvent event) { inner_->emitEvent(fromBinding(event)); }

void FfiDelegateAdapter::persist(std::string key, bindings::Bytes value) { inner_->persist(key, value); }

std::optional<bindings::Bytes> FfiDelegateAdapter::load(std::string key) { return inner_->load(key); }

bindings::Bytes FfiDelegateAdapter::generateKeypair() { return inner_->generateKeypair(); }

bool FfiDelegateAdapter::installIdentity(bindings::Bytes leafDer) { return inner_->installIdentity(leafDer); }

bool FfiDelegateAdapter::deleteIdentity() { return inner_->deleteIdentity(); }

// ---- NativeCoreAdapter --------------------------------------------------------------------

NativeCoreAdapter::NativeCoreAdapter(const CoreConfig& config, std::shared_ptr<CoreShellDelegate> delegate)
    : core_(std::make_unique<bindings::Core>(toBinding(config),
                                             std::make_shared<FfiDelegateAdapter>(std::move(delegate)))) {}

void NativeCoreAdapter::attachTunFd(int32_t fd) { core_->attachTunFd(fd); }

void NativeCoreAdapter::detachTun() { core_->detachTun(); }

void NativeCoreAdapter::submitPacket(const Bytes& packet) { core_->submitPacket(packet); }

void NativeCoreAdapter::onPathUpdate(const PathSnapshot& path) { core_->onPathUpdate(toBinding(path)); }

void NativeCoreAdapter::onWake(WakeSource source) { core_->onWake(sameCase<bindings::WakeSource>(source)); }

void NativeCoreAdapter::onSleep() { core_->onSleep(); }

void NativeCoreAdapter::setProtectionEnabled(bool on) { core_->setProtectionEnabled(on); }

void NativeCoreAdapter::setMode(CoreMode mode) { core_->setMode(sameCase<bindings::CoreMode>(mode)); }

void NativeCoreAdapter::setWarningCaTrusted(bool trusted) { core_->setWarningCaTrusted(trusted); }

void NativeCoreAdapter::onTlsInterceptionAdvisory(bool active) { core_->onTlsAdvisory(active); }

void NativeCoreAdapter::notePortalHost(const std::string& host) { core_->notePortalHost(text(host)); }

platform::Task<Bytes> NativeCoreAdapter::resolve(Bytes query) {
  platform::OneShot<Bytes> answer;
  // The binding answers once, on its background thread; the one-shot carries it to the loop.
  core_->resolve(query, [answer](bindings::Bytes bytes) { answer.answer(std::move(bytes)); });
  return awaitAnswer(answer);
}

bool NativeCoreAdapter::isHealthy() { return core_->isHealthy(); }

uint32_t NativeCoreAdapter::identityTick(const std::vector<std::string>& resolvedIps) {
  return core_->identityTick(texts(resolvedIps));
}

IdentityStatus NativeCoreAdapter::identityStatus() {
  const bindings::IdentityStatus s = core_->identityStatus();
  return IdentityStatus{s.hasIdentity, s.serial, s.expiresAtUnixMs, s.serverRejected, s.keystoreWedged};
}

void NativeCoreAdapter::identityNoteServerRejected() { core_->identityNoteServerRejected(); }

bool NativeCoreAdapter::identityAdopt(const Bytes& leafDer, const std::string& serialHint, int64_t expiresHintUnixMs) {
  return core_->identityAdopt(leafDer, text(serialHint), expiresHintUnixMs);
}

void NativeCoreAdapter::shutdown() { core_->shutdown(); }

// ---- CoreFactory --------------------------------------------------------------------------

std::shared_ptr<CoreBinding> CoreFactory::makeCore(const CoreConfig& config,
                                                   std::shared_ptr<CoreShellDelegate> delegate) {
  return std::make_shared<NativeCoreAdapter>(config, std::move(delegate));
}

}  // namespace norvale::app
