#include "demo/menu_demo.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "menubar/menu_bar.h"
#include "menubar/recording_neighbours.h"
#include "platform/cross_process_notifier.h"
#include "platform/scripted_tunnel_system.h"
#include "platform/system_extensions.h"
#include "platform/system_log.h"
#include "platform/user_notifications.h"
#include "protection/system_extension_manager.h"
#include "v2_constants.h"

namespace norvale::app::demo {

using namespace std::chrono_literals;

namespace {

// Web pages the menu opens, noted in the journal instead.
class JournalUrlOpener final : public platform::UrlOpener {
 public:
  explicit JournalUrlOpener(std::shared_ptr<menubar::CallJournal> journal) : journal_(std::move(journal)) {}
  // Reports success every time, so menu code that checks the result goes on as if a page had
  // opened.
  bool open(std::string_view url) override {
    journal_->note("openURL " + std::string(url));
    return true;
  }

 private:
  std::shared_ptr<menubar::CallJournal> journal_;
};

// The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative values,
// which it does not accept.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the caller's text, which must outlive the result; "  pick Quit \n" gives
// "pick Quit".
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

}  // namespace

// Everything the demo owns, behind a forward-declared type so the header stays small. Preferences,
// bus, crossProcess, log and desktop are handed to services as raw pointers or references, so they
// must stay in place for the World's lifetime.
struct MenuDemo::World {
  platform::ManualMainLoop loop;  // first: outlives everything that posts to it
  platform::MemoryPreferencesStore preferences;
  platform::NotificationBus bus;
  platform::InProcessNotifier crossProcess;
  std::shared_ptr<platform::RecordingSystemLog> systemLog = std::make_shared<platform::RecordingSystemLog>();
  // Built in the constructor, since it needs the scratch path and the loop's virtual clocks.
  std::unique_ptr<support::SupportLogBuffer> log;
  ui::Desktop desktop;
  std::shared_ptr<menubar::CallJournal> journal = std::make_shared<menubar::CallJournal>();
  // Built in the constructor, since it needs the bus.
  std::shared_ptr<platform::ScriptedTunnelSystem> tunnels;
  std::shared_ptr<platform::ScriptedNotificationCenter> center = platform::ScriptedNotificationCenter::create();
  std::shared_ptr<platform::ScriptedSystemExtensionService> extensionService =
      platform::ScriptedSystemExtensionService::create();
  std::shared_ptr<ui::ScriptedAlertPresenter> alerts = std::make_shared<ui::ScriptedAlertPresenter>();
  std::shared_ptr<protection::NotificationManager> notifications;
  std::shared_ptr<protection::SystemExtensionManager> systemExtensions;
  std::shared_ptr<protection::ProtectionManager> protection;
  std::shared_ptr<menubar::RecordingAppDelegate> appDelegate = std::make_shared<menubar::RecordingAppDelegate>(journal);
  menubar::MenuBar bar;
  // Index of the first journal call not yet printed; the constructor moves it past the calls made
  // during setup.
  size_t journalShown = 0;
  // Set by the "quit" command or by the desktop's terminate hook.
  bool quit = false;

  // Runs the loop's pending work until it is idle, so output built afterwards reflects finished
  // work.
  void settle() { loop.run_until_idle(); }
};

MenuDemo::MenuDemo(const MenuFixture& f, const std::filesystem::path& scratch) : world_(std::make_unique<World>()) {
  World& w = *world_;
  // The wall clock is set before the log exists, so the replayed fixture lines carry the fixture's
  // time.
  w.loop.virtual_clocks().set_wall(f.now);
  w.log = std::make_unique<support::SupportLogBuffer>(scratch / "Norvale", w.loop.shared_virtual_clocks(), w.systemLog);
  for (const MenuFixture::LogLine& line : f.log) w.log->log(line.level, line.component, line.message);

  const platform::Preferences suite = w.preferences.open(V2Constants::appGroupIdentifier);
  if (f.intent) suite.set(V2Constants::protectionIntentKey, *f.intent);
  if (f.vpnRegion) suite.set(V2Constants::DefaultsKeys::vpnRegion, *f.vpnRegion);
  if (f.vpnAutoConnect) suite.set(V2Constants::DefaultsKeys::vpnAutoConnect, *f.vpnAutoConnect);
  if (f.certSerial) suite.set(V2Constants::DefaultsKeys::certSerial, *f.certSerial);
  if (f.certExpiry) suite.set(V2Constants::DefaultsKeys::certExpiry, *f.certExpiry);
  // Written only when true; false leaves the key absent rather than storing false.
  if (f.rootTrustDeclined) suite.set(V2Constants::DefaultsKeys::rootCATrustDeclined, true);

  menubar::StatusBarController::addBundledAssets(w.desktop.assets);
  for (const std::string& name : f.missingAssets) w.desktop.assets.removeAsset(name);
  for (const std::string& name : f.missingSymbols) w.desktop.assets.removeSymbol(name);
  w.desktop.statusBar.withholdButtons(static_cast<size_t>(f.statusItemFailures));
  // Captures the World by reference; the World is on the heap and owns the desktop, so the
  // reference lives as long as the hook.
  w.desktop.onTerminate = [&w] { w.quit = true; };

  // The system: enabling activates the extension at once; a started tunnel comes up after 1 s.
  w.tunnels = platform::ScriptedTunnelSystem::create(w.bus);
  w.tunnels->setCrossProcessNotifier(&w.crossProcess);
  w.extensionService->scriptActivation({platform::ScriptedSystemExtensionService::Callback::finish(
      platform::SystemExtensionResult::completed)});
  // With a fixture tunnel, a configuration is seeded as already installed with the fixture status,
  // and the state script reports the fixture state at once; without one, nothing is installed and
  // the script gives "initializing" then "protectedDoH" a second later.
  if (f.tunnel) {
    platform::TunnelConfiguration configuration;
    configuration.localizedDescription = std::string(V2Constants::tunnelLocalizedDescription);
    configuration.protocolConfiguration = platform::TunnelProtocol{
        platform::TunnelProtocol::Kind::tunnelProvider, std::string(V2Constants::extensionBundleId), "Norvale"};
    configuration.isEnabled = true;
    w.tunnels->setExtensionState(f.tunnel->extensionState);
    w.tunnels->setConnectedStateScript({{0s, f.tunnel->extensionState}});
    if (f.tunnel->events) w.tunnels->setEvents(platform::Bytes(f.tunnel->events->begin(), f.tunnel->events->end()));
    w.tunnels->seedConfiguration(configuration, f.tunnel->status);
  } else {
    w.tunnels->setConnectedStateScript({{0s, "initializing"}, {1s, "protectedDoH"}});
  }
  w.notifications = protection::NotificationManager::create(w.center, *w.log);
  w.systemExtensions = protection::SystemExtensionManager::create(
      w.extensionService, std::make_shared<JournalUrlOpener>(w.journal), *w.log);

  auto rootTrust = std::make_shared<menubar::RecordingRootTrust>(w.journal);
  rootTrust->trusted = f.rootTrusted;
  rootTrust->installWrites = f.installSucceeds;

  protection::ProtectionManager::Dependencies deps;
  deps.tunnels = w.tunnels;
  deps.notifications = w.notifications;
  deps.rootTrust = std::make_shared<protection::NoWarningCaTrust>();
  deps.vpnSession = std::make_shared<protection::IdleVpnSession>();
  deps.postConnectCheck = std::make_shared<protection::NoPostConnectCheck>();
  deps.systemExtensions = w.systemExtensions;
  deps.alerts = w.alerts;
  deps.preferences = &w.preferences;
  deps.bus = &w.bus;
  deps.crossProcess = &w.crossProcess;
  deps.log = w.log.get();
  deps.clocks = w.loop.shared_virtual_clocks();
  w.protection = protection::ProtectionManager::create(std::move(deps));
  // The controller's startup work runs while the suite is still readable; only then does the
  // fixture's unavailable suite take effect for later reads.
  w.settle();
  if (!f.suiteAvailable) w.preferences.set_unavailable(V2Constants::appGroupIdentifier, true);

  menubar::MenuBarServices services;
  services.protection = w.protection;
  services.notifications = w.notifications;
  services.preferences = &w.preferences;
  services.bus = &w.bus;
  services.log = w.log.get();
  services.clocks = w.loop.shared_virtual_clocks();
  services.urls = std::make_shared<JournalUrlOpener>(w.journal);
  services.desktop = &w.desktop;
  services.alerts = w.alerts;
  services.shortVersion = f.shortVersion;
  services.buildVersion = f.buildVersion;
  services.locale = "en_US";
  services.timeZone = "UTC";
  services.rootTrust = rootTrust;
  auto certificates = std::make_shared<menubar::RecordingClientCertificates>(w.preferences, w.journal);
  certificates->nextSerial = f.reenrollSerial;
  certificates->nextExpiry = f.reenrollExpiry;
  services.clientCertificates = certificates;
  auto regions = std::make_shared<menubar::RecordingVpnRegions>(w.journal);
  (f.regionsCached ? regions->cache : regions->builtIn) = f.regions;
  regions->fetchResult = f.fetchedRegions;
  services.vpnRegions = regions;
  services.vpn = std::make_shared<menubar::RecordingVpnConnection>(w.journal);
  services.vpnProgress = std::make_shared<menubar::RecordingVpnProgressWindow>(w.journal);
  auto updates = std::make_shared<menubar::RecordingUpdateChecks>(w.journal);
  if (f.updateVersion) updates->latestCheck = menubar::UpdateChecks::Latest{*f.updateVersion, f.updateDecision};
  services.updates = updates;
  services.supportRequests = std::make_shared<menubar::RecordingSupportRequests>(w.journal);
  services.conflicts = std::make_shared<menubar::RecordingConflictScanner>(w.journal);

  // Settling right after launch lets the bar finish its setup before the published state is
  // overwritten.
  w.bar = menubar::MenuBar::launch(services, w.appDelegate);
  w.settle();

  // Only fields the fixture names are overwritten; the rest keep what the controller derived.
  // postStateChanged then makes the bar redraw from them.
  protection::ProtectionManager& pm = *w.protection;
  const MenuFixture::Published& p = f.published;
  if (p.isProtected) pm.isProtected = *p.isProtected;
  if (p.isConnecting) pm.isConnecting = *p.isConnecting;
  if (p.statusMessage) pm.statusMessage = *p.statusMessage;
  if (p.errorMessage) pm.errorMessage = *p.errorMessage;
  if (p.extensionState) pm.extensionState = *p.extensionState;
  pm.postStateChanged();
  w.settle();
  // Journal calls made during setup are marked as shown, so the first command lists only its own.
  w.journalShown = w.journal->calls.size();
}

MenuDemo::~MenuDemo() = default;

bool MenuDemo::finished() const { return world_->quit; }

std::string MenuDemo::help() {
  return "commands: open | pick <title> | press <button> | close | wait <seconds> | show | help | quit\n";
}

std::string MenuDemo::show() {
  World& w = *world_;
  std::string out;
  const auto& item = w.bar.statusBar->statusBarItem;
  out += "== status item ==\n";
  out += item ? ui::render(*item) : std::string("(none)\n");
  // The menu is printed only while it is open.
  if (item && item->menu && item->menu->isOpen()) out += "== menu ==\n" + ui::render(*item->menu);
  for (const auto& window : w.desktop.windows.onScreen()) out += "== window ==\n" + ui::render(*window);
  // Only the oldest waiting alert is printed.
  if (w.alerts->waiting() > 0) out += "== alert ==\n" + ui::render(w.alerts->oldestWaiting());
  return out;
}

// The verb runs up to the first space and the rest, trimmed, is the argument: "pick   Quit Norvale
// " gives "pick" and "Quit Norvale". Early returns skip settling and the journal listing, so calls
// made meanwhile appear after the next accepted command.
std::string MenuDemo::command(std::string_view line) {
  World& w = *world_;
  line = trimmed(line);
  const size_t space = line.find(' ');
  const std::string verb(line.substr(0, space));
  const std::string argument(space == std::string_view::npos ? std::string_view() : trimmed(line.substr(space + 1)));
  std::string note;

  if (verb.empty()) return {};
  if (verb == "help") return help();
  if (verb == "quit") {
    w.quit = true;
    return {};
  }
  if (verb == "show") return show();
  if (verb == "open") {
    const auto& item = w.bar.statusBar->statusBarItem;
    // A missing item is only noted; the command still settles and shows.
    if (!item || !item->menu) {
      note = "there is no status item with a menu\n";
    } else {
      item->click();
    }
  } else if (verb == "pick") {
    const auto& item = w.bar.statusBar->statusBarItem;
    std::shared_ptr<ui::Menu> menu = item ? item->menu : nullptr;
    if (!menu || !menu->isOpen()) return "the menu is not open (type open)\n";
    // An exact title wins; otherwise every visible non-separator item whose lowered title contains
    // the lowered text is counted, and "quit" finds "Quit Norvale" only when no other title
    // contains "quit".
    std::shared_ptr<ui::MenuItem> chosen = menu->itemWithTitle(argument);
    // An empty argument skips the search, since every title contains the empty text.
    if (!chosen && !argument.empty()) {
      const std::string wanted = lowerAscii(argument);
      size_t matches = 0;
      for (const auto& candidate : menu->allItems()) {
        if (candidate->isSeparator || candidate->hidden) continue;
        if (lowerAscii(candidate->title).find(wanted) == std::string::npos) continue;
        ++matches;
        chosen = candidate;
      }
      if (matches > 1) return "\"" + argument + "\" names more than one item\n";
    }
    if (!chosen) return "no item \"" + argument + "\"\n";
    if (!chosen->pickable()) return "\"" + chosen->title + "\" cannot be picked\n";
    menu->perform(chosen);
  } else if (verb == "press") {
    bool pressed = false;
    // A waiting alert takes the press before any window.
    if (w.alerts->waiting() > 0) {
      pressed = w.alerts->press(argument);
    } else if (!w.desktop.windows.onScreen().empty()) {
      pressed = w.desktop.windows.onScreen().front()->press(argument);
    }
    if (!pressed) return "no button \"" + argument + "\" to press\n";
  } else if (verb == "close") {
    if (w.desktop.windows.onScreen().empty()) return "no window is open\n";
    w.desktop.windows.onScreen().front()->close();
  } else if (verb == "wait") {
    // "wait 1.5" is accepted; "wait 2s" is refused because end stops at 's'; "!(seconds >= 0)"
    // also refuses NaN, which fails every comparison.
    char* end = nullptr;
    const double seconds = std::strtod(argument.c_str(), &end);
    if (argument.empty() || end == nullptr || *end != '\0' || !(seconds >= 0) || seconds > 86'400) {
      return "wait takes a number of seconds from 0 to 86400\n";
    }
    // duration_cast to platform::Nanos truncates any fraction below its tick.
    w.loop.advance(std::chrono::duration_cast<platform::Nanos>(std::chrono::duration<double>(seconds)));
  } else {
    return "unknown command \"" + verb + "\"; " + help();
  }
  w.settle();
  std::string out = note;
  // Prints each journal call made since the last printed one, advancing the mark as it goes.
  for (; w.journalShown < w.journal->calls.size(); ++w.journalShown) out += "→ " + w.journal->calls[w.journalShown] + "\n";
  if (w.quit) return out + "the application quits\n";
  return out + show();
}

// Returns 0 after help or a run, 2 for bad arguments, an unreadable file or a bad fixture, and 1
// when no scratch folder can be made.
int runMenuDemo(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
                bool interactive) {
  constexpr std::string_view usage = "usage: norvale-menu-demo FIXTURE.json [--print]\n"
                                     "       norvale-menu-demo --help\n";
  // "--help" counts only when alone; among other arguments it is refused as unknown.
  if (args.size() == 1 && args[0] == "--help") {
    out << usage;
    return 0;
  }
  // A wrong argument is named with what is wrong with it, then the usage.
  const auto refuse = [&](const std::string& why) {
    err << "norvale-menu-demo: " << why << "\n" << usage;
    return 2;
  };
  bool printOnly = false;
  std::optional<std::string> fixture;
  for (const std::string& arg : args) {
    if (arg == "--print" && !printOnly) {
      printOnly = true;
    } else if (arg == "--print") {
      return refuse("--print is given twice");
    } else if (arg.empty()) {
      return refuse("an empty argument");
    } else if (arg.starts_with("-")) {
      return refuse("unknown argument " + arg);
    } else if (fixture) {
      return refuse("one FIXTURE.json only: " + arg + " follows " + *fixture);
    } else {
      fixture = arg;
    }
  }
  if (!fixture) return refuse("no FIXTURE.json given");
  std::ifstream file(*fixture, std::ios::binary);
  if (!file) {
    err << "norvale-menu-demo: cannot read " << *fixture << "\n";
    return 2;
  }
  // Reading one byte past the limit lets an oversized file reach parseMenuFixture longer than
  // maxFixtureBytes, so it is refused rather than silently cut.
  std::string text(maxFixtureBytes + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(file.gcount()));
  auto parsed = parseMenuFixture(text);
  if (const auto* problem = std::get_if<std::string>(&parsed)) {
    err << "norvale-menu-demo: " << *fixture << ": " << *problem << "\n";
    return 2;
  }

  std::string pattern = (std::filesystem::temp_directory_path() / "norvale-menu-demo.XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in place, so pattern afterwards holds the folder's real
  // path.
  if (mkdtemp(pattern.data()) == nullptr) {
    err << "norvale-menu-demo: cannot make a scratch folder\n";
    return 1;
  }
  const std::filesystem::path scratch(pattern);
  {
    MenuDemo demo(std::get<MenuFixture>(parsed), scratch);
    if (printOnly) {
      out << demo.command("open") << std::flush;
    } else {
      out << demo.show();
      // Without a terminal each line is echoed after "> ", so the output reads as a transcript of
      // the session.
      if (interactive) out << MenuDemo::help() << "> ";
      out << std::flush;
      std::string line;
      // Stops at "quit", at the menu's quit, or at the end of input.
      while (!demo.finished() && std::getline(in, line)) {
        if (!interactive) out << "> " << line << "\n";
        out << demo.command(line);
        if (interactive && !demo.finished()) out << "> ";
        out << std::flush;
      }
    }
  }
  // Errors while removing the scratch folder are ignored and the run still returns 0.
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  return 0;
}

}  // namespace norvale::app::demo
