// ProtectionManager: the application's single owner of DNS protection. It holds the one tunnel
// configuration of the packet-tunnel extension, publishes the protection state that the menu bar,
// the VPN road and diagnostics observe, and turns three inputs into that state: the tunnel's
// connection status, the state name the extension reports when asked, and the user's stored
// intent ("v2.protectionIntent").
//
//   updateStatus()       projects the tunnel's status onto the published state; on a stopped
//                        tunnel that the user wants on, hands the drop to the VPN session when a
//                        VPN was up, else re-engages with back-off. A stop the application asked
//                        for is no drop: it is logged as asked, not as unexpected, and noted in
//                        lastDropAsked when it ends protection. While the uninstall runs
//                        (beginRemoval, up to endRemoval) every stop is asked and none re-engages.
//                        A tunnel that ends before it was up after a start shows the error state
//                        (not connecting) until it is up, also while the re-engage retries it.
//                        Always posts the in-process "com.norvale.Norvale.stateChanged".
//   getExtensionState()  asks a connected extension for its state; the reply is applied on the
//                        main loop by handleExtensionStateReply (an exact state name, else nothing).
//                        A question that cannot be sent or gets no answer (a host slow to accept
//                        on its socket) is asked again 1 s later, at most 5 times in a row.
//                        "error" from a tunnel started with a VPN: the extension is asked for its
//                        reason once per VPN start, which is logged and told to vpnCannotStart.
//                        With `steersResolver`, the first reply after a start of the tunnel
//                        (or at launch) asks it whether it could not steer the resolver: its
//                        reason ("resolver.unsteered") is logged once per host start (error,
//                        "Tunnel").
//   installStatusObserver()  follows the status changes of the current connection: each one
//                        re-projects and relays the warning-CA trust when it changed.
//   The extension's cross-process "stateChanged" re-projects and asks for the state again.
//   enableProtection()   records the intent, activates the system extension, finds or creates the
//                        one configuration, arms its automatic-connect rule and starts the tunnel;
//                        the connected state then comes from the projection. A start refused
//                        while the tunnel before it still stops is logged and made once more when
//                        it has stopped (waiting at most 10 s). Failures end in the
//                        error state with their texts (and the approval alert), announced with
//                        "stateChanged" so no observer keeps showing "connecting"; the intent
//                        stays on.
//   disableProtection()  ends a VPN connect under way (endVpnConnect), records the intent off,
//                        shows protection off at once, then disarms the automatic-connect rule
//                        within 10 s and always stops the tunnel.
//   A start over a tunnel that is up already changes nothing of it: no status change comes, so
//   the projection shows it at once.
//   A VPN start whose tunnel ends before it was up tells vpnCannotStart the tunnel host's reason
//   (noteTunnelProblem), else that the tunnel stopped before it came up.
// The VPN's stages and tunnel control (stage publishing with its 2 s polling, the tunnel restart
// with a WireGuard start option, waiting for the tunnel to stop, a session's terminal reason) are
// in protection_vpn.cpp. The messages to the extension (the provider-message protocol, relays,
// events, the setup reminder) are in protection_messages.cpp; the configurations, enabling and starting in
// protection_tunnel.cpp; disabling, re-engaging, launch, resume and removal in
// protection_control.cpp.
//
// Main-actor only, one instance for the process (the composition root's). Platform callbacks hop
// to the main loop and hold the manager weakly: a callback that finds it gone does nothing.
// Published properties announce every assignment through objectWillChange; the stored ones are
// shared with the VPN road, which writes them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "menubar/extension_state.h"
#include "platform/clocks.h"
#include "platform/cross_process_notifier.h"
#include "platform/observation.h"
#include "platform/preferences.h"
#include "platform/task.h"
#include "platform/tunnel_system.h"
#include "protection/neighbours.h"
#include "protection/notification_manager.h"
#include "protection/system_extension_manager.h"
#include "support/support_log.h"
#include "ui/alert.h"

namespace norvale::app::protection {

// One VPN attempt (see ProtectionManager::vpnAttempt). Main loop only.
class VpnAttempt {
 public:
  bool ended() const { return ended_; }
  // The tunnel was started with this attempt's VPN (or ran it already): before that, a VPN the
  // tunnel reports is the one from before (a region change), which confirms nothing.
  bool tunnelStarted = false;
  // Its post-connect check runs: one at a time for each attempt.
  bool checkRunning = false;
  // A start of DNS protection (a re-engage, a person's) was held back for it: an attempt that ends
  // without its VPN starts DNS protection again itself.
  bool heldBackDns = false;

 private:
  friend class ProtectionManager;
  bool ended_ = false;
};

class ProtectionManager : public std::enable_shared_from_this<ProtectionManager> {
 public:
  enum class VpnStage { generatingKeys, requestingConfig, startingTunnel, verifyingHandshake, connected, failed };

  struct Dependencies {
    std::shared_ptr<platform::TunnelSystem> tunnels;
    std::shared_ptr<NotificationManager> notifications;
    std::shared_ptr<WarningCaTrust> rootTrust;
    std::shared_ptr<VpnSessionLink> vpnSession;
    std::shared_ptr<PostConnectCheck> postConnectCheck;
    std::shared_ptr<SystemExtensionManager> systemExtensions;  // activated before every enable
    std::shared_ptr<ui::AlertPresenter> alerts;                // the extension-approval alert
    platform::PreferencesStore* preferences = nullptr;
    platform::NotificationBus* bus = nullptr;                   // the in-process notification centre
    platform::CrossProcessNotifier* crossProcess = nullptr;     // the tunnel host's notifications
    support::SupportLogBuffer* log = nullptr;
    std::shared_ptr<const platform::Clocks> clocks;
    // The tunnel was asked to steer the system's resolver to itself: whether it could not is asked
    // once per start of the tunnel.
    bool steersResolver = false;
  };

  static constexpr std::string_view idleStatusMessage = "Tap to enable DNS protection";
  static constexpr std::string_view extensionErrorMessage = "The network extension encountered an error";
  // The intent as the first generation of the application kept it, in its standard preferences.
  static constexpr std::string_view legacyProtectionIntentKey = "com.norvale.Norvale.protectionIntent";
  static constexpr double setupReminderIntervalSeconds = 259'200;  // 72 hours
  static constexpr std::string_view noEventsRunningText = "(no events \u2014 extension not running?)";
  static constexpr std::string_view eventsUnavailableText = "(events unavailable)";
  static constexpr std::string_view noEventsText = "(no events)";
  static constexpr std::string_view approvalStatusMessage =
      "Approve Norvale in System Settings \u2192 Login Items & Extensions";
  static constexpr std::string_view approvalErrorMessage =
      "The Norvale system extension needs approval. Open System Settings \u2192 Login Items & Extensions, click "
      "Allow, then enable protection again.";
  static constexpr std::string_view notDisarmedErrorMessage =
      "macOS wouldn't release the automatic-connect rule. If protection turns itself back on, remove the Norvale "
      "VPN configuration in System Settings \u2192 VPN.";
  static constexpr double disarmTimeLimitSeconds = 10;
  // A start refused while the tunnel before it is still stopping is made again once it has
  // stopped, waiting at most this long.
  static constexpr double startRetryLimitSeconds = 10;
  static constexpr std::string_view tunnelFailedMessage = "The tunnel stopped before protection came up.";
  // The reason given when the extension reports that it cannot run the VPN but names none.
  static constexpr std::string_view vpnUnavailableFallback = "the tunnel reports that the VPN cannot run";
  static constexpr int disarmAttempts = 2;

  // Creates the instance and runs its creation: the initial values, the intent migration, the
  // registered defaults, the configuration load (in a task), the cross-process observer and the
  // first projection. On the main loop.
  static std::shared_ptr<ProtectionManager> create(Dependencies dependencies);
  ~ProtectionManager();
  ProtectionManager(const ProtectionManager&) = delete;
  ProtectionManager& operator=(const ProtectionManager&) = delete;

  // ---- published state
  platform::ObjectWillChange objectWillChange;
  platform::Published<bool> isProtected{objectWillChange, false};
  platform::Published<std::string> statusMessage{objectWillChange, std::string(idleStatusMessage)};
  platform::Published<bool> isConnecting{objectWillChange, false};
  platform::Published<std::optional<std::string>> errorMessage{objectWillChange, std::nullopt};
  platform::Published<menubar::ExtensionState> extensionState{objectWillChange, menubar::ExtensionState::disabled};
  platform::Published<std::optional<VpnStage>> vpnStage{objectWillChange, std::nullopt};
  platform::Published<std::string> vpnConnectRegionName{objectWillChange, std::string()};
  // The text the VPN connect ended failed with, for the progress window: taken from errorMessage
  // when the stage becomes failed, so that DNS protection resuming (which clears errorMessage)
  // leaves it; cleared by any other stage, a new connect and the window's closing.
  platform::Published<std::optional<std::string>> vpnFailureText{objectWillChange, std::nullopt};
  // A VPN connect or session has ended and DNS protection is on its way back (the VPN stopped
  // first, then DNS protection started): set when the return begins with protection wanted;
  // cleared once DNS protection runs, or when the return ends without it (protection not wanted,
  // its start failed, its tunnel ended before it was up), and by a new connect.
  platform::Published<bool> returningToDns{objectWillChange, false};

  // ---- stored state
  std::shared_ptr<platform::TunnelManager> tunnelManager;
  std::string providerBundleID;
  platform::TimerHandle statePollingTimer;        // VPN stage polling
  platform::Subscription statusObserver;          // status changes of tunnelManager's connection
  bool suppressAutoReinvoke = false;              // the VPN road stops the tunnel itself
  double reinvokeBackoffSeconds = 2.0;            // next re-engage delay
  // Monotonic-clock seconds before which no re-engage is scheduled (0: none pending).
  double nextReinvokeAllowedAt = 0;
  platform::TimerHandle vpnConnectTimeoutTimer;
  std::optional<platform::TaskHandle> vpnConnectTask;
  // The tunnel runs a VPN configuration: its last start that changed it was a VPN one, or the
  // extension has reported the VPN since. A start of DNS protection leaves a running tunnel as it
  // is, so a way back to DNS protection stops such a tunnel first.
  bool tunnelRunsVpn = false;
  // The application asked the tunnel to stop and it has not come up since (a start, or up again
  // after it was seen down; a look at it still up before the stop began is not that): its stop,
  // whenever it ends, is no drop. Set by every stop of the application's own (the VPN road's too).
  bool tunnelStopAsked = false;
  // Protection last went from on to off through a stop the application asked for (a restart, the
  // VPN road's stops, Disable Protection, the removal at uninstall): no drop to tell anyone of.
  bool lastDropAsked = false;
  // The complete uninstall has begun (beginRemoval) and not been given up: whatever stops the
  // tunnel now — the extension's removal stops it first — was asked for, and nothing starts it
  // again (no re-engaging, no hand-over to the VPN session).
  bool removalUnderway = false;
  // The newest VPN attempt: none before the first. Whatever asks for a VPN (Connect VPN, Retry, a
  // region change, the launch's auto-connect, the session's redial) begins one, which ends the one
  // before; a VPN found running with no attempt ever made is taken over as one. It is the one
  // answer to "is this VPN still wanted?": every way out ends it through endVpnAttempt, and every
  // step that resumes after a wait asks it first.
  std::shared_ptr<VpnAttempt> vpnAttempt;
  // A new attempt, the current one from now on; the one before ends.
  std::shared_ptr<VpnAttempt> beginVpnAttempt();
  // Ends the current attempt (and, with none yet, what the tunnel runs now): its time-out and its
  // connect task stop, and until a VPN is asked for again what the tunnel still reports of a VPN
  // belongs to the ended attempt and changes nothing. Every way out of a VPN goes through here:
  // Disable Protection, the removal, Cancel, Disconnect, a failed or timed-out connect, a failed
  // post-connect check and the session's giving up.
  void endVpnAttempt();
  // `attempt` is the current one and has not ended.
  bool owns(const std::shared_ptr<VpnAttempt>& attempt) const {
    return attempt && attempt == vpnAttempt && !attempt->ended();
  }
  bool vpnAttemptLive() const { return vpnAttempt && !vpnAttempt->ended(); }
  // A live attempt has asked for the tunnel and not started it with its VPN yet: the tunnel is its
  // to start next, so DNS protection does not start in its place.
  bool vpnAttemptClaimsTunnel() const { return vpnAttemptLive() && !vpnAttempt->tunnelStarted; }
  // The current attempt's post-connect check runs.
  bool vpnSentinelCheckInFlight() const { return vpnAttemptLive() && vpnAttempt->checkRunning; }
  // The attempt a VPN the tunnel reports belongs to: the live one; one taken over when no attempt
  // was ever made (a VPN kept running across a launch); none once the last one ended.
  std::shared_ptr<VpnAttempt> attemptOfReportedVpn();
  // DNS protection back after the VPN attempt `ended` (resumeIfIntended), unless a newer attempt
  // has begun since: the tunnel's next start is then that attempt's.
  void resumeAfterVpn(const std::shared_ptr<VpnAttempt>& ended, std::string_view reason);
  // The return to DNS protection after a VPN begins (returningToDns), if protection is wanted.
  void beginReturnToDns();
  // Told (on the main loop) why the extension cannot run the VPN of the start under way, once per
  // VPN start; the VPN connect road sets it. None: only the log is told.
  std::function<void(const std::string& reason)> vpnCannotStart;
  // Ends a VPN connect under way because protection is being turned off (Disable Protection, the
  // removal at uninstall): as Cancel ends it, and nothing of it runs on. The VPN connect road
  // sets it. None: nothing to end.
  std::function<void()> endVpnConnect;
  std::optional<bool> lastRelayedWarningCaTrust;  // the value the extension last accepted

  // ---- state and its projection
  void updateStatus();
  void getExtensionState();
  // The reply to "getExtensionState": an exact state name, else nothing happens.
  void handleExtensionStateReply(const std::optional<platform::Bytes>& reply);
  void installStatusObserver();
  // Posts the in-process "com.norvale.Norvale.stateChanged".
  void postStateChanged();

  // ---- the tunnel configurations, enabling and starting
  // Loads the application's configurations (up to three loads 0.4 s apart while none is found),
  // keeps one, observes it, projects, removes the others one by one; gives the one kept.
  platform::Task<std::shared_ptr<platform::TunnelManager>> refreshManagers();
  // The synchronous part; the activation and the start run in a task of their own. A second call
  // while one runs runs its own road.
  void enableProtection();
  // Creates and saves a new configuration, then loads and starts it. Start options: none for
  // DNS protection (the automatic-connect rule is armed), the VPN's own otherwise (the stored
  // configuration is left as it is). Both run in a task; failures end in the error state.
  void createTunnelManager(std::optional<platform::TunnelOptions> options);
  void loadAndStartTunnel(std::optional<platform::TunnelOptions> options);

  // Why the tunnel host is not there for the tunnel (it could not start, it ended by itself), as
  // the tunnel system tells it: a VPN start that ends before it is up names it. On the main loop.
  void noteTunnelProblem(std::string problem);

  // ---- disabling, re-engaging, launch, resume, removal
  void disableProtection();
  // The disable task's body: disarm within the time limit, then stop the tunnel in any case.
  platform::Task<void> stopProtection();
  // True when the automatic-connect rule is off (or there is no configuration); 2 attempts.
  platform::Task<bool> disarmOnDemand();
  // The operation's result, or none once `seconds` have passed — at the limit even when the
  // operation never completes (it goes on by itself and its late result is dropped).
  static platform::Task<std::optional<bool>> withTimeout(double seconds, platform::Task<bool> operation);
  // Schedules enableProtection() after the back-off (2 s, tripled up to 60 s), unless one is
  // scheduled already; it runs only if the intent is still on and nothing is up or coming up.
  void reengage();
  // Launch: with the intent on, takes over a tunnel the system kept up, else enables.
  void startIfIntendedAtLaunch();
  // DNS protection takes over again after the VPN gave up, if the user still wants it.
  void resumeIfIntended(std::string_view reason);
  void toggleProtection();
  // Ends a VPN connect under way (endVpnConnect), stops the tunnel and removes every
  // configuration of the application, whatever its protocol, all at once; errors are ignored. The
  // intent is left as it is.
  platform::Task<void> removeAllConfigurations();
  // The uninstall's first step, before the extension's removal: from now on every stop is the
  // application's own (removalUnderway).
  void beginRemoval();
  // The system kept the extension, so nothing was uninstalled: protection goes on as the user
  // wants it (re-engaged if the attempt stopped it).
  void endRemoval();

  // ---- VPN stages and tunnel control
  static constexpr platform::Nanos statePollingInterval = std::chrono::seconds(2);
  static constexpr platform::Nanos tunnelDownPollInterval = std::chrono::milliseconds(50);
  // The label of a stage's log line ("Generating secure keys…", …, "Connection failed").
  static std::string_view vpnStageLabel(VpnStage stage);
  // The text shown for a terminal reason of the VPN session, by its exact name.
  static std::string sessionTerminalText(std::string_view reason);
  // Publishes the stage (a line "stage: <label>" unless none), announces it and restarts polling;
  // at failed, keeps errorMessage as vpnFailureText.
  void setVpnStage(std::optional<VpnStage> stage);
  // While a working stage is set, re-projects the tunnel and asks the extension every 2 s.
  void startStatePolling();
  // Disarms and stops the tunnel, waits up to 3 s for it to stop, then starts it again with the
  // options (plus "warningCaTrusted"), creating the configuration when there is none. Returns once
  // the start was asked for. Tunnel-status handling takes the stop for one of its own meanwhile.
  // A tunnel that someone started again meanwhile is stopped once more: the start that follows
  // must change it. When the awaiting task is cancelled meanwhile, or `attempt` (when given) has
  // ended by the start, the tunnel is not started again; the attempt's tunnel counts as started
  // once its start was accepted. Gives the failure's text when the tunnel could not be started
  // (shown and logged already), none otherwise.
  using Attempt = std::shared_ptr<VpnAttempt>;
  platform::Task<std::optional<std::string>> restartTunnel(platform::TunnelOptions options,
                                                           Attempt attempt = nullptr);
  // Returns when the tunnel is disconnected or invalid (at once without one), or after `seconds`,
  // looking every 50 ms; cancelling the awaiting task does not end it early.
  platform::Task<void> waitForTunnelDown(double seconds);
  // Stops the tunnel with tunnel-status handling told not to take the stop for a drop, and waits up
  // to `seconds` for it to stop, as `waitForTunnelDown` does.
  platform::Task<void> stopTunnelQuietly(double seconds);
  // The session coordinator's bring-up, an attempt of its own: stage startingTunnel, restart with
  // "wgConfig", stage verifyingHandshake, each while the attempt lasts. The session's own
  // deadlines govern the dial; no time-out is armed.
  platform::Task<void> bringUpVpnTunnel(std::string wgConfig);
  // Ends the VPN attempt, shows a terminal reason of the VPN session and sets stage failed; DNS
  // protection comes back through the session's own resume action.
  void handleSessionTerminal(std::string_view reason);
  // The VPN session refused the change to `region` asked of it and keeps the VPN it runs: only the
  // change's attempt ends, the running VPN is taken over by a new one (its reports and drops count
  // again), and the progress window tells of the refusal.
  void handleRefusedVpnChange(std::string_view region);
  // Tells, in the progress window (stage failed), that the VPN cannot use `region`, and that a VPN
  // the tunnel runs stays connected; changes nothing else.
  void tellRefusedVpnRegion(std::string_view region);

  // ---- messages to the extension
  void relayWarningCaTrust(bool trusted);
  void relayIdentityRejection();
  // Calls `completion` at most once, possibly on another thread, with the extension's event
  // lines or one of the fallback texts; never when a running extension does not answer.
  void fetchExtensionEvents(std::function<void(std::string)> completion);
  void notifySetupNeeded();

  // Everything the manager was built with.
  const Dependencies& dependencies() const { return deps_; }

 private:
  explicit ProtectionManager(Dependencies dependencies);
  void start();
  void migrateIntent();
  platform::Preferences suite() const;
  // The connection of tunnelManager when it is a tunnel-provider session that is connected.
  std::shared_ptr<platform::TunnelConnection> connectedSession() const;
  void handleStoppedTunnel();
  double monotonicSeconds() const;
  // An enabling or starting road ended in the error state.
  void failStart(std::optional<std::string> error, std::optional<std::string> status);
  // The extension reports `error` while it runs a VPN start: asks it why (once per VPN start),
  // logs the reason and tells `vpnCannotStart`.
  void askWhyVpnCannotStart();
  // A tunnel that steers the resolver answered for the first time since its start: asks it
  // whether it could not, and logs its reason.
  void askWhetherResolverSteered();
  // Fetches the extension's events and hands them to `use` on the main loop, while the manager
  // lives.
  void withExtensionEvents(std::function<void(ProtectionManager& self, const std::string& events)> use);
  // The start of the re-engage timer: the enable road, shown as the error still while the tunnel
  // keeps failing to come up.
  void reengageNow();

  // Coroutines that outlive a call hold the manager weakly, from their first step: a manager
  // that is gone ends them silently.
  using Weak = std::weak_ptr<ProtectionManager>;
  static platform::Task<std::shared_ptr<platform::TunnelManager>> refreshTask(Weak weak);
  static platform::Task<void> enableTask(Weak weak);
  static platform::Task<void> handleActivationFailure(Weak weak);
  static platform::Task<void> showExtensionApprovalAlert(Weak weak);
  static platform::Task<void> handleExtensionApproved(Weak weak);
  // The three give the text of a failure that ended them in the error state, none otherwise.
  static platform::Task<std::optional<std::string>> createTask(Weak weak,
                                                               std::optional<platform::TunnelOptions> options,
                                                               Attempt attempt = nullptr);
  static platform::Task<std::optional<std::string>> loadAndStartTask(Weak weak,
                                                                     std::optional<platform::TunnelOptions> options,
                                                                     Attempt attempt = nullptr);
  static platform::Task<std::optional<std::string>> startTunnel(Weak weak,
                                                                std::optional<platform::PlatformError> loadError,
                                                                std::shared_ptr<platform::TunnelManager> manager,
                                                                std::optional<platform::TunnelOptions> options,
                                                                Attempt attempt);
  static platform::Task<void> stopTask(Weak weak);
  static platform::Task<bool> disarmTask(Weak weak);
  static platform::Task<void> launchTask(Weak weak);
  static platform::Task<void> removeAllTask(Weak weak);
  static platform::Task<std::optional<std::string>> restartTask(Weak weak, platform::TunnelOptions options,
                                                                Attempt attempt);
  static platform::Task<void> waitForTunnelDownTask(Weak weak, double seconds);
  static platform::Task<void> stopQuietlyTask(Weak weak, double seconds);
  static platform::Task<void> bringUpTask(Weak weak, std::string wgConfig);

  Dependencies deps_;
  // This stop of the tunnel has been handed to the VPN session already: the status handling runs
  // again for the same stop (status and extension notifications), which is not another drop.
  bool stopHandedToSession_ = false;
  // The tunnel's status at the last projection (none yet: invalid).
  int lastStatus_ = platform::TunnelStatus::invalid;
  // A start was accepted and the tunnel has not been up since: its end is a failure to come up.
  bool startAwaitingUp_ = false;
  // The tunnel keeps failing to come up: the error is shown, also while re-engaging retries it,
  // until it is up or a person acts.
  bool tunnelFailing_ = false;
  // State questions in a row that got no answer (reset by an answer that names a state).
  static constexpr int unansweredAskLimit = 5;
  static constexpr platform::Nanos unansweredAskInterval = std::chrono::seconds(1);
  int unansweredAsks_ = 0;
  // A state question got no answer: asked again after a pause, within the limit.
  void askAgainUnanswered();
  // Why the extension cannot run the VPN was asked for since the last VPN start.
  bool vpnReasonAsked_ = false;
  // Whether the tunnel could steer the resolver was asked for since its last start.
  bool resolverAsked_ = false;
  // The host's "resolver.unsteered" event whose reason was last logged.
  std::string unsteeredEventLogged_;
  // The tunnel host's latest problem since the last start that changed the tunnel.
  std::optional<std::string> tunnelProblem_;
  platform::Subscription crossProcessObserver_;
};

}  // namespace norvale::app::protection
