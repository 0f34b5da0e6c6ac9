// The update manager of one test: a loopback HTTPS server playing the download host (with a
// certificate from a test authority the manager's trust-anchor setting names), a policy function
// playing the core, the scripted alert presenter playing the user, and small shell scripts in
// the test's folder playing the package tools, the elevation helper, the installer and the
// application that is started again.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness/child_process.h"
#include "harness/https_test_server.h"
#include "harness/temp_dir.h"
#include "harness/test_authority.h"
#include "harness/test_platform.h"
#include "platform/process_runner.h"
#include "support/update_manager.h"

namespace norvale::app::support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Decision = CorePolicy::UpdateDecision;
using testing::TestHttpRequest;
using testing::TestHttpResponse;

using testing::readText;

inline void writeText(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                      fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, perms);
}

// A /bin/sh script; `body` follows the interpreter line.
inline fs::path writeScript(const fs::path& path, const std::string& body) {
  writeText(path, "#!/bin/sh\n" + body, fs::perms::owner_all);
  return path;
}

// Single-quoted for /bin/sh (for the test's own scripts only).
inline std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The NUL-separated arguments a script recorded.
inline std::vector<std::string> recordedArguments(const fs::path& file) {
  const std::string text = readText(file);
  std::vector<std::string> out;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\0', start);
    if (end == std::string::npos) break;
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class UpdateTest : public ::testing::Test {
 protected:
  static constexpr const char* host = "downloads.norvale.test";
  static constexpr const char* manifestPath = "/macos/version.json";

  UpdateTest() {
    deployment.downloadOrigin = std::string("https://") + host;
    settings = UpdateSettings::defaults(V2Constants::Update::manifestURL(deployment));
    settings.trustAnchors = {ca.der()};
    settings.connectTo = {{host, 443, "127.0.0.1", server->port()}, {host, 8443, "127.0.0.1", server->port()}};
    // Tools that do not exist, as on Linux; tests that need them write scripts.
    settings.pkgutil = p.dir / "no-tools/pkgutil";
    settings.spctl = p.dir / "no-tools/spctl";
    settings.elevationHelper = {};
    settings.relaunch = {};
    settings.relaunchDelay = 0ms;
    fs::create_directories(p.env.temp);
  }

  void makeManager() {
    manager = UpdateManager::create(
        {p.preferences, policy, alerts, p.log, runner, p.env, [this] { ++terminations; }}, settings);
  }

  // ---- the download host ----

  void serve(const std::string& path, TestHttpResponse response) {
    std::lock_guard lock(mu);
    routes[path] = std::move(response);
  }
  void serveManifest(const nlohmann::json& manifest) { serve(manifestPath, TestHttpResponse::text(200, manifest.dump())); }
  // Requests wait at the server until release().
  void hold() {
    std::lock_guard lock(mu);
    held = true;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      held = false;
    }
    heldCv.notify_all();
  }
  size_t requestsFor(const std::string& path) const {
    size_t n = 0;
    for (const TestHttpRequest& r : server->requests()) n += r.path == path;
    return n;
  }

  static nlohmann::json manifest(const std::string& version, const std::string& sha256 = std::string(64, 'a')) {
    return {{"version", version},
            {"download_url", std::string("https://") + host + "/macos/Norvale-" + version + ".pkg"},
            {"sha256", sha256},
            {"release_notes", "Fixes."}};
  }

  // ---- the main loop ----

  // Runs until no check is in flight, then until the loop is idle.
  void settle() {
    ASSERT_TRUE(p.loop.run_until([&] { return !manager->isCheckingForUpdate(); })) << "the check never ended";
    p.loop.run_until_idle();
  }
  bool runUntil(const std::function<bool()>& done) { return p.loop.run_until(done, std::chrono::seconds(60)); }

  std::optional<platform::Date> lastCheck() {
    const std::optional<platform::PrefValue> v = p.preferences.open(V2Constants::appBundleId).object(V2Constants::Update::lastCheckKey);
    if (!v || !v->as<platform::Date>()) return std::nullopt;
    return *v->as<platform::Date>();
  }

  // "level component: message" of every line logged so far.
  std::vector<std::string> logged(std::string_view level) const {
    std::vector<std::string> out;
    for (const SupportLogBuffer::Entry& e : p.log.snapshot(SupportLogBuffer::capacity)) {
      if (e.level == level) out.push_back(e.component + ": " + e.message);
    }
    return out;
  }

  testing::TestPlatform p;
  testing::TestAuthority ca{"Update Test Root"};
  std::mutex mu;
  std::condition_variable heldCv;
  bool held = false;
  std::map<std::string, TestHttpResponse> routes;
  std::unique_ptr<testing::HttpsTestServer> server = std::make_unique<testing::HttpsTestServer>(
      testing::HttpsTestServerOptions{ca.issueIdentity({.commonName = host, .dnsName = host, .serial = 5})},
      [this](const TestHttpRequest& r) {
        std::unique_lock lock(mu);
        heldCv.wait(lock, [&] { return !held; });
        const auto it = routes.find(r.path);
        return it == routes.end() ? TestHttpResponse::text(404, "<html>Not Found</html>") : it->second;
      });

  // The core: unavailable unless a test says otherwise.
  std::function<std::string(std::string_view, std::string_view)> core = [](std::string_view, std::string_view) {
    return std::string(R"({"error":"core unavailable"})");
  };
  std::vector<nlohmann::json> coreRequests;
  CorePolicy policy{p.log, [this](std::string_view kind, std::string_view request) {
                      coreRequests.push_back(nlohmann::json::parse(request));
                      return core(kind, request);
                    }};

  ui::ScriptedAlertPresenter alerts;
  platform::PosixProcessRunner runner;
  DeploymentSettings deployment;
  UpdateSettings settings;
  int terminations = 0;
  std::shared_ptr<UpdateManager> manager;
};

}  // namespace norvale::app::support
