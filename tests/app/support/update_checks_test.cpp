// Update checks: the due rule and the hourly tick, one check at a time, failures, the core's
// decision or the local rule, and what the user is shown — against a loopback download host.
#include "support/update_fixture.h"

namespace norvale::app::support {
namespace {

using ui::Alert;

// Title, text and buttons of one presented alert, compared as a whole.
struct Shown {
  std::string title;
  std::string text;
  std::vector<std::string> buttons;
  bool operator==(const Shown&) const = default;
};

// Presented alerts in presentation order, as Shown values.
std::vector<Shown> shown(const ui::ScriptedAlertPresenter& alerts) {
  std::vector<Shown> out;
  for (const Alert& a : alerts.presented()) out.push_back({a.messageText, a.informativeText, a.buttons});
  return out;
}

const Shown upToDate{"You're Up to Date", "Norvale 2.0.0 is the latest version.", {"OK"}};
const Shown unreachable{"Update Check Failed", "Could not reach the update server.", {"OK"}};
const Shown inProgress{"Checking for Updates", "An update check is already in progress. Please wait...", {"OK"}};

// A forced prompt offers only "Update Now"; the text is the version line, two line feeds, then the
// notes, so empty notes leave it ending in two line feeds.
Shown prompt(const std::string& version, bool forced, const std::string& notes = "Fixes.") {
  Shown s{forced ? "Required Update Available" : "Update Available",
          "Norvale " + version + " is available (you have 2.0.0).\n\n" + notes,
          {"Update Now"}};
  if (!forced) s.buttons = {"Update Now", "Later", "Skip This Version"};
  return s;
}

class UpdateChecksTest : public UpdateTest {
 protected:
  UpdateChecksTest() { makeManager(); }

  // Starts a check and settles before returning, so its request and any alert are done.
  void check(bool userInitiated) {
    manager->checkForUpdates(userInitiated);
    settle();
  }
};

TEST_F(UpdateChecksTest, AManifestIsFetchedWhenTheLastCheckIsADayOldMissingUnreadableOrInTheFuture) {
  serveManifest(manifest("2.0.0"));
  const platform::Date now = p.clocks.wall_now();
  struct Case {
    const char* name;
    std::optional<platform::PrefValue> stored;
    bool fetches;
  };
  // Due once the stamp is a day old: 23 h 59 min is not, 25 h is; a missing stamp, one stored as
  // text or as a bare number, and one in the future all count as due.
  for (const Case& c : std::vector<Case>{{"3 h ago", now - 3h, false},
                                         {"23 h 59 min ago", now - 23h - 59min, false},
                                         {"25 h ago", now - 25h, true},
                                         {"never", std::nullopt, true},
                                         {"stored as text", platform::PrefValue("yesterday"), true},
                                         {"a number, not a date", platform::PrefValue(1.0), true},
                                         {"in the future", now + 1h, true}}) {
    SCOPED_TRACE(c.name);
    platform::Preferences defaults = p.preferences.open(V2Constants::appBundleId);
    // The stamp lives in the app-bundle defaults.
    if (c.stored) defaults.set(V2Constants::Update::lastCheckKey, *c.stored);
    else defaults.remove(V2Constants::Update::lastCheckKey);
    const size_t before = requestsFor(manifestPath);
    // A fresh manager per case reads the stamp anew instead of carrying the previous case's state.
    makeManager();
    manager->checkIfDue();
    settle();
    EXPECT_EQ(requestsFor(manifestPath) - before, c.fetches ? 1u : 0u);
    if (c.fetches) {
      // A fetch stamps the last check with the current wall time.
      EXPECT_EQ(lastCheck(), p.clocks.wall_now());
    }
  }
  EXPECT_TRUE(alerts.presented().empty()) << "background checks of an up-to-date manifest show nothing";
}

TEST_F(UpdateChecksTest, PeriodicChecksStartOnceAndTickHourly) {
  serveManifest(manifest("2.0.0"));
  // Stamp 22 h old, so starting the schedule fetches nothing yet.
  p.preferences.open(V2Constants::appBundleId).set(V2Constants::Update::lastCheckKey, p.clocks.wall_now() - 22h);
  manager->startPeriodicChecks();
  manager->startPeriodicChecks();  // does nothing: one timer
  settle();
  EXPECT_EQ(requestsFor(manifestPath), 0u);
  EXPECT_EQ(logged("info"), std::vector<std::string>{"Update: periodic update checks scheduled (hourly tick, 24h interval)"});
  p.loop.advance(1h);  // 23 h since the last check: not yet due
  settle();
  EXPECT_EQ(requestsFor(manifestPath), 0u);
  // At 24 h the tick finds the check due and fetches.
  p.loop.advance(1h);
  settle();
  EXPECT_EQ(requestsFor(manifestPath), 1u);
  p.loop.advance(23h);  // hourly ticks, none due until a day has passed
  settle();
  EXPECT_EQ(requestsFor(manifestPath), 1u);
  // Exactly 24 h after the last fetch it is due again.
  p.loop.advance(1h);
  settle();
  EXPECT_EQ(requestsFor(manifestPath), 2u);
}

TEST_F(UpdateChecksTest, OneCheckAtATimeTheUserIsToldATickIsSilent) {
  serveManifest(manifest("2.1.0"));
  // hold() keeps the manifest answer back, so the first check stays in flight.
  hold();
  manager->checkForUpdates(true);
  p.loop.run_until_idle();
  ASSERT_TRUE(manager->isCheckingForUpdate());
  // Meanwhile a user request gets the in-progress alert and a background one is dropped silently;
  // neither starts a second fetch.
  manager->checkForUpdates(true);
  manager->checkForUpdates(false);
  p.loop.run_until_idle();
  EXPECT_EQ(shown(alerts), std::vector<Shown>{inProgress});
  release();
  settle();
  EXPECT_EQ(requestsFor(manifestPath), 1u);
  // The held check then completes once and prompts for 2.1.0.
  EXPECT_EQ(shown(alerts), (std::vector<Shown>{inProgress, prompt("2.1.0", false)}));
}

TEST_F(UpdateChecksTest, FailedChecksCountAsTheDaysCheckAndOnlyTheUserHearsOfThem) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Shown failure;
  };
  // A failed fetch, an empty body or a bad manifest field all show the user the same unreachable
  // alert; only an untrusted server has its own text.
  const std::vector<Case> cases = {
      {"HTTP 404", [&] { serve(manifestPath, TestHttpResponse::text(404, "<html>Not Found</html>")); }, unreachable},
      {"HTTP 200 without a body", [&] { serve(manifestPath, TestHttpResponse::text(200, "")); }, unreachable},
      {"build_number as a string",
       [&] {
         nlohmann::json m = manifest("2.1.0");
         m["build_number"] = "42";
         serveManifest(m);
       },
       unreachable},
      {"no download_url",
       [&] {
         nlohmann::json m = manifest("2.1.0");
         m.erase("download_url");
         serveManifest(m);
       },
       unreachable},
      {"a server the trust anchor does not vouch for",
       [&] { settings.trustAnchors = {testing::TestAuthority("Another Root").der()}; },
       {"Update Check Failed", "The server's certificate is not trusted.", {"OK"}}},
  };
  for (const bool userInitiated : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (userInitiated ? ", asked by the user" : ", in the background"));
      // A manifest read earlier stays published.
      settings.trustAnchors = {ca.der()};
      serveManifest(manifest("2.0.0"));
      makeManager();
      // A silent successful check first, so an earlier manifest exists when the failure comes.
      check(false);
      ASSERT_EQ(manager->latestDecision(), Decision::upToDate);
      c.arrange();
      // A new manager runs the failing check, which is why it has read nothing.
      makeManager();
      const size_t before = alerts.presented().size();
      // A minute on, so the failed check's stamp differs from the good one's.
      p.clocks.advance(1min);
      check(userInitiated);
      EXPECT_EQ(lastCheck(), p.clocks.wall_now());
      std::vector<Shown> now = shown(alerts);
      // Only alerts presented by this case are compared.
      now.erase(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(before));
      EXPECT_EQ(now, userInitiated ? std::vector<Shown>{c.failure} : std::vector<Shown>{});
      EXPECT_EQ(manager->latestVersionInfo(), std::nullopt) << "a new manager has read nothing";
      // And no background check follows for a day.
      const size_t requests = server->requests().size();
      // The failure stamped the last check, so 23 h later nothing is due and no request is made.
      p.loop.advance(23h);
      manager->checkIfDue();
      settle();
      EXPECT_EQ(server->requests().size(), requests);
    }
  }
  EXPECT_TRUE(logged("error").empty()) << "a failed check writes no log line";
}

TEST_F(UpdateChecksTest, AFailedCheckKeepsTheLastManifestAndDecision) {
  serveManifest(manifest("2.1.0"));
  check(false);
  ASSERT_TRUE(manager->latestVersionInfo());
  const VersionInfo known = *manager->latestVersionInfo();
  // Same manager this time; the 500 leaves the earlier manifest and its available decision in
  // place.
  serve(manifestPath, TestHttpResponse::text(500, "oops"));
  check(false);
  EXPECT_EQ(manager->latestVersionInfo(), known);
  EXPECT_EQ(manager->latestDecision(), Decision::available);
}

// The local rule decides when the core gives no usable answer; what is shown depends on who asked.
TEST_F(UpdateChecksTest, WithoutTheCoreTheLocalRuleDecidesAndThePresentationFollows) {
  struct Case {
    const char* name;
    nlohmann::json manifest;
    std::string skipped;
    Decision decision;
    std::vector<Shown> background;
    std::vector<Shown> asked;
    std::string log;  // the line logged, if any
  };
  // Copy of the manifest with key set to value, or removed when value is null.
  auto with = [](nlohmann::json m, const char* key, nlohmann::json value) {
    if (value.is_null()) m.erase(key);
    else m[key] = std::move(value);
    return m;
  };
  // Refused and skipped manifests show nothing in the background and the up-to-date alert to the
  // user; a refusal is logged once with the host lower-cased; a minimum of letters forces nothing,
  // and a forced update overrides a skipped version.
  const std::vector<Case> cases = {
      {"newer", manifest("2.1.0"), "", Decision::available, {prompt("2.1.0", false)}, {prompt("2.1.0", false)}, ""},
      {"the same version", manifest("2.0.0"), "", Decision::upToDate, {}, {upToDate}, ""},
      {"older", manifest("1.9.9"), "", Decision::upToDate, {}, {upToDate}, ""},
      {"no sha256", with(manifest("2.1.0"), "sha256", nullptr), "", Decision::manifestRefused, {}, {upToDate},
       "error Update: manifest refused before presentation (sha256_present=false host_allowed=true "
       "host=downloads.norvale.test)"},
      {"an empty sha256", with(manifest("2.1.0"), "sha256", ""), "", Decision::manifestRefused, {}, {upToDate},
       "error Update: manifest refused before presentation (sha256_present=false host_allowed=true "
       "host=downloads.norvale.test)"},
      {"a download host outside the allow list",
       with(manifest("2.1.0"), "download_url", "https://Mirror.Example/Norvale.pkg"), "", Decision::manifestRefused, {},
       {upToDate},
       "error Update: manifest refused before presentation (sha256_present=true host_allowed=false host=mirror.example)"},
      {"a minimum above us and nothing newer", with(manifest("2.0.0"), "minimum_version", "2.0.1"), "",
       Decision::forcedUnavailable, {},
       {{"Update Required",
         "Norvale 2.0.0 is below the minimum supported version, but no newer build is available yet. Please try again "
         "later.",
         {"OK"}}},
       "warning Update: forced floor 2.0.1 unmet and manifest 2.0.0 is not newer than 2.0.0"},
      {"a minimum above us and a newer build", with(manifest("2.2"), "minimum_version", "2.1"), "", Decision::forced,
       {prompt("2.2", true)}, {prompt("2.2", true)}, ""},
      {"a minimum of letters forces nothing", with(manifest("2.1.0"), "minimum_version", "soon"), "",
       Decision::available, {prompt("2.1.0", false)}, {prompt("2.1.0", false)}, ""},
      {"the skipped version", manifest("2.1.0"), "2.1.0", Decision::skipped, {}, {upToDate}, ""},
      {"a version above the skipped one", manifest("2.2.0"), "2.1.0", Decision::available, {prompt("2.2.0", false)},
       {prompt("2.2.0", false)}, ""},
      {"a forced update ignores the skipped version", with(manifest("2.2"), "minimum_version", "2.1"), "2.2",
       Decision::forced, {prompt("2.2", true)}, {prompt("2.2", true)}, ""},
      {"is_signed false still prompts", with(manifest("2.1.0"), "is_signed", false), "", Decision::available,
       {prompt("2.1.0", false)}, {prompt("2.1.0", false)}, ""},
      {"no release notes: the text still ends in two line feeds", with(manifest("2.1.0"), "release_notes", nullptr), "",
       Decision::available, {prompt("2.1.0", false, "")}, {prompt("2.1.0", false, "")}, ""},
  };
  for (const bool userInitiated : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (userInitiated ? ", asked by the user" : ", in the background"));
      serveManifest(c.manifest);
      platform::Preferences defaults = p.preferences.open(V2Constants::appBundleId);
      // The skipped version is set per case, or removed so none lingers from an earlier one.
      if (c.skipped.empty()) defaults.remove(V2Constants::Update::skippedVersionKey);
      else defaults.set(V2Constants::Update::skippedVersionKey, c.skipped);
      const size_t alertsBefore = alerts.presented().size();
      // Alert and log counts taken first so only this case's output is compared.
      const size_t logBefore = p.log.count();
      makeManager();
      check(userInitiated);
      EXPECT_EQ(manager->latestDecision(), c.decision);
      ASSERT_TRUE(manager->latestVersionInfo());
      EXPECT_EQ(manager->latestVersionInfo()->version, c.manifest["version"]);
      std::vector<Shown> now = shown(alerts);
      now.erase(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(alertsBefore));
      EXPECT_EQ(now, userInitiated ? c.asked : c.background);
      std::vector<std::string> lines;
      // The entries this case added, kept only for the Update component.
      for (const auto& e : p.log.snapshot(p.log.count() - logBefore)) {
        if (e.component == "Update") lines.push_back(e.level + " " + e.component + ": " + e.message);
      }
      EXPECT_EQ(lines, c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
      // The core was asked first, with the request the local rule then read.
      ASSERT_FALSE(coreRequests.empty());
      const nlohmann::json& asked = coreRequests.back();
      EXPECT_EQ(asked["current"], "2.0.0");
      EXPECT_EQ(asked["manifest_version"], c.manifest["version"]);
      EXPECT_EQ(asked["skipped_version"], c.skipped);
      EXPECT_EQ(asked["patch_suppressed"], false);
      // Seven fields in all; four are checked here.
      EXPECT_EQ(asked.size(), 7u);
      while (alerts.waiting() > 0) alerts.dismiss();
      p.loop.run_until_idle();
    }
  }
}

TEST_F(UpdateChecksTest, TheCoresDecisionHoldsWhenItNamesOneOfTheSeven) {
  struct Case {
    std::string answer;
    Decision decision;
    std::vector<Shown> asked;
  };
  // The manifest is newer: the local rule would prompt.
  serveManifest(manifest("2.1.0"));
  // Each exact lower-case name below is honoured; an unknown or miscapitalised name, a non-string,
  // a missing field, an array or text that is not JSON falls back to the local rule, which says
  // available.
  for (const Case& c : std::vector<Case>{
           {R"({"decision":"patch_suppressed"})", Decision::patchSuppressed, {upToDate}},
           {R"({"decision":"up_to_date"})", Decision::upToDate, {upToDate}},
           {R"({"decision":"forced"})", Decision::forced, {prompt("2.1.0", true)}},
           {R"({"decision":"manifest_refused"})", Decision::manifestRefused, {upToDate}},
           {R"({"decision":"maybe"})", Decision::available, {prompt("2.1.0", false)}},
           {R"({"decision":"Available"})", Decision::available, {prompt("2.1.0", false)}},
           {R"({"decision":1})", Decision::available, {prompt("2.1.0", false)}},
           {R"({})", Decision::available, {prompt("2.1.0", false)}},
           {R"([1,2])", Decision::available, {prompt("2.1.0", false)}},
           {"not json", Decision::available, {prompt("2.1.0", false)}},
       }) {
    SCOPED_TRACE(c.answer);
    // The stub returns this case's answer and checks that the manager asks for an update decision.
    core = [&](std::string_view kind, std::string_view) {
      EXPECT_EQ(kind, "update.decision");
      return c.answer;
    };
    const size_t before = alerts.presented().size();
    makeManager();
    check(true);
    // patch_suppressed and manifest_refused both look up to date to the user.
    EXPECT_EQ(manager->latestDecision(), c.decision);
    std::vector<Shown> now = shown(alerts);
    now.erase(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(now, c.asked);
    while (alerts.waiting() > 0) alerts.dismiss();
    p.loop.run_until_idle();
  }
  // manifest_refused from the core is logged like the local rule's.
  EXPECT_EQ(logged("error"), std::vector<std::string>{"Update: manifest refused before presentation (sha256_present=true "
                                                      "host_allowed=true host=downloads.norvale.test)"});
}

TEST_F(UpdateChecksTest, TheRealCoreDecidesThroughTheBinding) {
  // The real policy stands in for the scripted core and is handed to the manager.
  CorePolicy real(p.log);
  manager = UpdateManager::create({p.preferences, real, alerts, p.log, runner, p.env, [] {}}, settings);
  serveManifest(manifest("2.1.0"));
  check(false);
  EXPECT_EQ(manager->latestDecision(), Decision::available);
  nlohmann::json offHost = manifest("2.2.0");
  // A host off the allow list: the real policy refuses the manifest.
  offHost["download_url"] = "https://mirror.example/Norvale.pkg";
  serveManifest(offHost);
  check(false);
  EXPECT_EQ(manager->latestDecision(), Decision::manifestRefused);
  manager.reset();  // before the policy bridge it holds
}

TEST_F(UpdateChecksTest, ThePromptsAnswers) {
  serveManifest(manifest("2.1.0"));
  platform::Preferences defaults = p.preferences.open(V2Constants::appBundleId);
  check(false);
  // "Later" closes the prompt without storing a skip.
  ASSERT_TRUE(alerts.press("Later"));
  p.loop.run_until_idle();
  EXPECT_EQ(defaults.string(V2Constants::Update::skippedVersionKey), std::nullopt);

  // "Later" stored nothing: the next daily check prompts again; this time the user skips.
  p.loop.advance(24h);
  manager->checkIfDue();
  settle();
  ASSERT_EQ(alerts.waiting(), 1u);
  ASSERT_TRUE(alerts.press("Skip This Version"));
  p.loop.run_until_idle();
  EXPECT_EQ(defaults.string(V2Constants::Update::skippedVersionKey), "2.1.0");
  check(false);
  EXPECT_EQ(alerts.waiting(), 0u) << "a skipped version is not offered again";
  EXPECT_EQ(manager->latestDecision(), Decision::skipped);

  // Closed without an answer (as the headless presenter answers): nothing happens.
  serveManifest(manifest("2.2.0"));
  // A newer version prompts again despite the stored skip.
  check(false);
  ASSERT_TRUE(alerts.dismiss());
  p.loop.run_until_idle();
  EXPECT_EQ(defaults.string(V2Constants::Update::skippedVersionKey), "2.1.0");
  // Dismissing starts no download of the package.
  EXPECT_EQ(requestsFor("/macos/Norvale-2.2.0.pkg"), 0u);
}

TEST_F(UpdateChecksTest, AManagerGoneBeforeTheAnswerLeavesNoTrace) {
  serveManifest(manifest("2.1.0"));
  // The answer is held so the manager can be destroyed while its request is in flight.
  hold();
  manager->checkForUpdates(true);
  p.loop.run_until_idle();
  ASSERT_TRUE(testing::eventually([&] { return server->requests().size() == 1; }));
  manager.reset();
  release();
  // Runs the loop for 300 ms with no exit condition, giving the released answer time to arrive.
  p.loop.run_until([] { return false; }, std::chrono::milliseconds(300));  // the answer arrives meanwhile
  // With the manager gone, the answer writes no stamp and shows nothing.
  EXPECT_EQ(lastCheck(), std::nullopt);
  EXPECT_TRUE(alerts.presented().empty());
}

}  // namespace
}  // namespace norvale::app::support
