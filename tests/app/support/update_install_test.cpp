// The update road after "Update Now": the gates, the download, staging, the three hashes, the
// tools' verdicts, the privileged step and the relaunch — with scripts playing the tools, the
// elevation helper, the installer and the application started again. The temporary folder's
// name holds a quote, a double quote and a space, so every path handed on does too.
#include <signal.h>
#include <sys/wait.h>

#include "support/update_fixture.h"

#include "platform/security.h"
#include "support/update_install_setting.h"

namespace norvale::app::support {
namespace {

constexpr const char* pkgPath = "/macos/Norvale-2.1.0.pkg";

const std::string goodPkgutil =
    "Package \"Norvale.pkg\":\n"
    "   Status: signed by a developer certificate issued for distribution\n"
    "   Notarization: trusted by the notary service\n"
    "   Certificate Chain:\n"
    "    1. Developer ID Installer: Norvale Inc. (K7Q2XV9LMP)\n";
const std::string goodSpctl =
    "Norvale.pkg: accepted\n"
    "source=Notarized Developer ID\n"
    "origin=Developer ID Installer: Norvale Inc. (K7Q2XV9LMP)\n";

std::string hexSha256(const std::string& bytes) { return platform::hex_encode(platform::sha256(platform::bytes_of(bytes))); }

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class UpdateInstallTest : public UpdateTest {
 protected:
  UpdateInstallTest() {
    p.env.temp = p.dir / "tmp it's \"quoted\"";
    fs::create_directories(p.env.temp);
    fs::create_directories(stepTemp);
    for (int i = 0; package.size() < 300'000; ++i) package += "package block " + std::to_string(i) + "\n";
    serve(pkgPath, TestHttpResponse::text(200, package));
    // The privileged step, set up beside its setting as an administrator would install it.
    fs::create_directories(libexec);
    fs::copy_file(NORVALE_UPDATE_INSTALL_EXE, step);
    settings.installStep = step;
    installer = writeScript(bin / "installer", "printf '%s\\0' \"$@\" > " + shellQuoted((bin / "installer.args").string()) +
                                                   "\ncp \"$2\" " + shellQuoted((bin / "installed.pkg").string()) +
                                                   "\necho installed\n");
    setInstaller(installer);
    settings.elevationHelper = {writeScript(bin / "elevate", "printf '%s\\0' \"$@\" > " +
                                                                 shellQuoted((bin / "elevate.args").string()) +
                                                                 "\nTMPDIR=" + shellQuoted(stepTemp.string()) +
                                                                 " exec \"$@\"\n")
                                    .string()};
    settings.relaunch = {writeScript(appFolder / "norvale-app", "printf '%s\\0' \"$0\" \"$@\" > " +
                                                                     shellQuoted((p.dir / "relaunched").string()) + "\n")
                             .string(),
                         "--relaunched"};
  }

  // The installer the privileged step's setting names.
  void setInstaller(const fs::path& path) { writeText(libexec / "norvale-update-install.conf", "installer=" + path.string() + "\n"); }

  // Scripts playing pkgutil and spctl; each records its arguments.
  void tools(const std::string& pkgutilOut, int pkgutilStatus, const std::string& spctlErr, int spctlStatus) {
    settings.pkgutil = writeScript(bin / "pkgutil", "printf '%s\\0' \"$@\" > " + shellQuoted((bin / "pkgutil.args").string()) +
                                                        "\ncat <<'END'\n" + pkgutilOut + "\nEND\nexit " +
                                                        std::to_string(pkgutilStatus) + "\n");
    settings.spctl = writeScript(bin / "spctl", "printf '%s\\0' \"$@\" > " + shellQuoted((bin / "spctl.args").string()) +
                                                    "\ncat >&2 <<'END'\n" + spctlErr + "\nEND\nexit " +
                                                    std::to_string(spctlStatus) + "\n");
  }

  VersionInfo info() const {
    VersionInfo v;
    v.version = "2.1.0";
    v.downloadURL = std::string("https://") + host + pkgPath;
    v.sha256 = hexSha256(package);
    return v;
  }

  std::vector<fs::path> stagingFolders() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(fs::canonical(p.env.temp))) {
      if (entry.path().filename().string().starts_with("Norvale-Update-")) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> failures() const {
    std::vector<std::string> out;
    for (const ui::Alert& a : alerts.presented()) {
      EXPECT_EQ(a.messageText, "Update Failed");
      EXPECT_EQ(a.buttons, std::vector<std::string>{"OK"});
      EXPECT_TRUE(a.activatesApplication);
      out.push_back(a.informativeText);
    }
    return out;
  }

  // Runs the road until it ends: with an alert, or with the application asked to quit.
  void runRoad(const VersionInfo& v, size_t endings = 1) {
    manager->downloadUpdate(v);
    ASSERT_TRUE(runUntil([&] { return alerts.presented().size() + static_cast<size_t>(terminations) >= endings; }));
    p.loop.run_until_idle();
  }

  // A package staged as the road would have staged it.
  std::pair<fs::path, fs::path> stageByHand(const std::string& content) {
    const fs::path folder = fs::canonical(p.env.temp) / ("Norvale-Update-" + platform::new_uuid_string());
    fs::create_directory(folder);
    writeText(folder / "Norvale.pkg", content);
    return {folder / "Norvale.pkg", folder};
  }

  // Runs the privileged step as the elevation helper would, its copies going to `temp`. A step
  // that blocks is stopped here, and fails its case.
  platform::ProcessResult runStep(std::vector<std::string> args, const fs::path& temp) {
    args.insert(args.begin(), step.string());
    const char* path = ::getenv("PATH");
    platform::ProcessResult result =
        runner.run({.argv = std::move(args),
                    .deadline = 60s,
                    .environment = std::vector<std::string>{"TMPDIR=" + temp.string(),
                                                            std::string("PATH=") + (path ? path : "/usr/bin:/bin")}});
    EXPECT_FALSE(result.timed_out);
    return result;
  }

  fs::path bin = p.dir / "bin";
  fs::path libexec = p.dir / "libexec";
  fs::path step = libexec / "norvale-update-install";
  fs::path installer;
  fs::path stepTemp = p.dir / "step tmp's \"copies\"";
  fs::path appFolder = p.dir / "Applications/Nor vale's \"app\"";
  std::string package;
};

TEST_F(UpdateInstallTest, AVerifiedPackageIsInstalledThroughOneArgumentVectorAndTheApplicationStartsAgain) {
  tools(goodPkgutil, 0, goodSpctl, 0);
  makeManager();
  VersionInfo v = info();
  v.sha256 = upper(*v.sha256);  // a manifest may give the hash in capitals
  runRoad(v);
  EXPECT_TRUE(failures().empty());
  EXPECT_EQ(terminations, 1);

  // The staging folder stays behind with the package (the application has quit).
  const std::vector<fs::path> folders = stagingFolders();
  ASSERT_EQ(folders.size(), 1u);
  const fs::path staged = folders[0] / "Norvale.pkg";
  EXPECT_EQ(readText(staged), package);
  EXPECT_EQ(fs::status(folders[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_NE(staged.string().find("it's \"quoted\""), std::string::npos);

  // Every tool got the path as one argument, quotes and space included.
  EXPECT_EQ(recordedArguments(bin / "pkgutil.args"), (std::vector<std::string>{"--check-signature", staged.string()}));
  EXPECT_EQ(recordedArguments(bin / "spctl.args"),
            (std::vector<std::string>{"--assess", "--type", "install", "--verbose=4", staged.string()}));
  EXPECT_EQ(recordedArguments(bin / "elevate.args"),
            (std::vector<std::string>{step.string(), "--sha256", hexSha256(package), "--target", "/", staged.string()}));
  // The installer read the privileged step's own copy, which held the verified bytes.
  const std::vector<std::string> installerArgs = recordedArguments(bin / "installer.args");
  ASSERT_EQ(installerArgs.size(), 4u);
  EXPECT_EQ(installerArgs[0], "-pkg");
  EXPECT_TRUE(installerArgs[1].starts_with((stepTemp / "norvale-install-").string())) << installerArgs[1];
  EXPECT_EQ(installerArgs[3], "/");
  EXPECT_EQ(readText(bin / "installed.pkg"), package);
  EXPECT_TRUE(fs::is_empty(stepTemp)) << "the privileged step removes its copy";

  // The application is started again by a detached helper, its path handed over as data.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(p.dir / "relaunched"); }));
  ASSERT_TRUE(testing::eventually([&] { return recordedArguments(p.dir / "relaunched").size() == 2; }));
  EXPECT_EQ(recordedArguments(p.dir / "relaunched"), settings.relaunch);
  EXPECT_TRUE(logged("error").empty());
}

TEST_F(UpdateInstallTest, TheGatesComeBeforeAnyDownload) {
  struct Case {
    const char* name;
    std::function<void(VersionInfo&)> change;
    std::string log;    // "" when every gate passes
    std::string alert;
  };
  const std::string signatureFailed = "The downloaded installer failed code-signing verification.";
  const std::vector<Case> cases = {
      {"is_signed false", [](VersionInfo& v) { v.isSigned = false; }, "rejecting update: manifest is_signed=false",
       "This update is not marked as signed and was rejected."},
      {"plain http", [](VersionInfo& v) { v.downloadURL = "http://downloads.norvale.test/macos/Norvale-2.1.0.pkg"; },
       "rejecting download_url http://downloads.norvale.test/macos/Norvale-2.1.0.pkg (not https/allow-listed)",
       "The update download location was rejected."},
      {"another host", [](VersionInfo& v) { v.downloadURL = "https://mirror.example/Norvale.pkg"; },
       "rejecting download_url https://mirror.example/Norvale.pkg (not https/allow-listed)",
       "The update download location was rejected."},
      {"the allowed host only as user name",
       [](VersionInfo& v) { v.downloadURL = "https://downloads.norvale.test@mirror.example/Norvale.pkg"; },
       "rejecting download_url https://downloads.norvale.test@mirror.example/Norvale.pkg (not https/allow-listed)",
       "The update download location was rejected."},
      {"not a URL", [](VersionInfo& v) { v.downloadURL = "Norvale.pkg"; },
       "rejecting download_url Norvale.pkg (not https/allow-listed)", "The update download location was rejected."},
      {"no sha256", [](VersionInfo& v) { v.sha256.reset(); }, "rejecting update: manifest has no sha256",
       "The update manifest is missing an integrity hash."},
      {"an empty sha256", [](VersionInfo& v) { v.sha256 = ""; }, "rejecting update: manifest has no sha256",
       "The update manifest is missing an integrity hash."},
      // These pass every gate; with no signature tools here, verification then refuses them.
      {"is_signed absent", [](VersionInfo&) {}, "", signatureFailed},
      {"is_signed true", [](VersionInfo& v) { v.isSigned = true; }, "", signatureFailed},
      {"scheme and host in capitals",
       [](VersionInfo& v) { v.downloadURL = "HTTPS://DOWNLOADS.Norvale.Test/macos/Norvale-2.1.0.pkg"; }, "",
       signatureFailed},
      {"a port", [](VersionInfo& v) { v.downloadURL = "https://downloads.norvale.test:8443/macos/Norvale-2.1.0.pkg"; },
       "", signatureFailed},
  };
  makeManager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VersionInfo v = info();
    c.change(v);
    const size_t downloads = requestsFor(pkgPath);
    const size_t errors = logged("error").size();
    const size_t folders = stagingFolders().size();
    const size_t before = alerts.presented().size();
    runRoad(v, before + 1);
    EXPECT_EQ(failures().back(), c.alert);
    const std::vector<std::string> lines = logged("error");
    ASSERT_EQ(lines.size(), errors + 1);
    if (!c.log.empty()) {
      EXPECT_EQ(lines.back(), "Update: " + c.log);
      EXPECT_EQ(requestsFor(pkgPath), downloads);
      EXPECT_EQ(stagingFolders().size(), folders) << "nothing is created";
    } else {
      EXPECT_EQ(lines.back(), "Update: downloaded .pkg failed signature/notarization verification; deleting");
      EXPECT_EQ(requestsFor(pkgPath), downloads + 1);
      ASSERT_EQ(stagingFolders().size(), folders + 1);
    }
  }
  // Every refused package was deleted; its empty staging folder stays.
  for (const fs::path& folder : stagingFolders()) EXPECT_TRUE(fs::is_empty(folder)) << folder;
  EXPECT_EQ(terminations, 0);
}

TEST_F(UpdateInstallTest, AnErrorPageFailsTheIntegrityCheckAndADownloadThatFailsIsReported) {
  tools(goodPkgutil, 0, goodSpctl, 0);
  serve(pkgPath, TestHttpResponse::text(404, "<html>Not Found</html>"));
  makeManager();
  runRoad(info());
  EXPECT_EQ(failures(), std::vector<std::string>{"The downloaded update failed its integrity check."});
  EXPECT_EQ(logged("error"), std::vector<std::string>{"Update: sha256 mismatch on downloaded update; deleting"});
  ASSERT_EQ(stagingFolders().size(), 1u);
  EXPECT_TRUE(fs::is_empty(stagingFolders()[0]));
  EXPECT_FALSE(fs::exists(bin / "pkgutil.args")) << "an unverified package never reaches the tools";

  // The download host cannot be reached: the error's own description.
  settings.connectTo = {};
  makeManager();
  runRoad(info(), 2);
  EXPECT_EQ(failures().back(), "The server's name could not be resolved.");
  // Nothing of either download is left beside the staging folder.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(p.env.temp)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(UpdateInstallTest, TheToolsVerdicts) {
  const fs::path packagePath = stageByHand(package).first;
  struct Case {
    const char* name;
    std::string pkgutilOut;
    int pkgutilStatus;
    std::string spctlErr;
    int spctlStatus;
    bool passes;
  };
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string noNotarisation = replaced(goodPkgutil, "Notarization: trusted", "Notarization: none");
  const std::string spctlWithoutNotarisation = replaced(goodSpctl, "Notarized Developer ID", "Developer ID");
  const std::vector<Case> cases = {
      {"signed, of the team, accepted, notarised", goodPkgutil, 0, goodSpctl, 0, true},
      {"status words in capitals", replaced(goodPkgutil, "Status: signed", "STATUS: SIGNED"), 0,
       replaced(goodSpctl, "accepted", "ACCEPTED"), 0, true},
      {"developer id installer in lower case",
       replaced(goodPkgutil, "Developer ID Installer", "developer id installer"), 0, goodSpctl, 0, false},
      {"another team", replaced(goodPkgutil, "(K7Q2XV9LMP)", "(ZZZZZZZZZZ)"), 0, goodSpctl, 0, false},
      {"the team without its parentheses", replaced(goodPkgutil, "(K7Q2XV9LMP)", "K7Q2XV9LMP"), 0, goodSpctl, 0,
       false},
      {"not signed", replaced(goodPkgutil, "Status: signed", "Status: no signature"), 0, goodSpctl, 0, false},
      {"pkgutil fails", goodPkgutil, 1, goodSpctl, 0, false},
      {"spctl rejects", goodPkgutil, 0, replaced(goodSpctl, "accepted", "rejected"), 0, false},
      {"spctl fails", goodPkgutil, 0, goodSpctl, 3, false},
      {"accepted, but notarised by neither tool", noNotarisation, 0, spctlWithoutNotarisation, 0, false},
      {"notarised by pkgutil only", goodPkgutil, 0, spctlWithoutNotarisation, 0, true},
      {"notarised by spctl only", noNotarisation, 0, goodSpctl, 0, true},
      {"a tool writing a megabyte to standard error as well",
       goodPkgutil + "END\nhead -c 1048576 /dev/zero | tr '\\0' x >&2\ncat <<'END'", 0, goodSpctl, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools(c.pkgutilOut, c.pkgutilStatus, c.spctlErr, c.spctlStatus);
    EXPECT_EQ(UpdateManager::verifyPackageSignature(runner, settings, packagePath), c.passes);
  }
  // A tool that does not exist was not started: refused.
  tools(goodPkgutil, 0, goodSpctl, 0);
  UpdateSettings missing = settings;
  missing.spctl = p.dir / "no-tools/spctl";
  EXPECT_FALSE(UpdateManager::verifyPackageSignature(runner, missing, packagePath));
  missing.pkgutil = p.dir / "no-tools/pkgutil";
  EXPECT_FALSE(UpdateManager::verifyPackageSignature(runner, missing, packagePath));
}

TEST_F(UpdateInstallTest, APackageChangedOrMovedBeforeTheInstallIsRefused) {
  makeManager();
  const auto [changed, changedFolder] = stageByHand("the package as verified, then altered");
  manager->installStagedPackage(changed, changedFolder, hexSha256("the package as verified"));
  ASSERT_TRUE(runUntil([&] { return alerts.presented().size() == 1; }));
  EXPECT_EQ(failures(), std::vector<std::string>{"The downloaded update changed after it was checked. It was not installed."});
  EXPECT_EQ(logged("error"),
            std::vector<std::string>{"Update: staged installer changed after verification \u2014 refusing to install"});
  EXPECT_FALSE(fs::exists(changedFolder));

  // The right bytes in a place this attempt did not stage: never handed to the privileged step.
  const fs::path elsewhere = p.env.temp / "elsewhere" / "Norvale.pkg";
  writeText(elsewhere, package);
  const fs::path outside = p.dir / "outside" / "Norvale.pkg";
  writeText(outside, package);
  const auto [linked, linkedFolder] = stageByHand("");
  fs::remove(linked);
  fs::create_symlink(outside, linked);
  for (const auto& [path, folder] : {std::pair{elsewhere, elsewhere.parent_path()}, std::pair{linked, linkedFolder}}) {
    const size_t before = alerts.presented().size();
    manager->installStagedPackage(path, folder, hexSha256(package));
    ASSERT_TRUE(runUntil([&] { return alerts.presented().size() == before + 1; }));
    EXPECT_EQ(failures().back(), "Installation failed: the staged package's path is not safe to hand over");
  }
  EXPECT_FALSE(fs::exists(bin / "elevate.args"));
  EXPECT_EQ(terminations, 0);
}

TEST_F(UpdateInstallTest, AnInstallThatFailsOrCannotStartIsAFailure) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string alert;
  };
  const std::vector<Case> cases = {
      {"no elevation helper configured", [&] { settings.elevationHelper = {}; },
       "Installation failed: no elevation helper is configured"},
      {"the elevation helper cannot start", [&] { settings.elevationHelper = {(p.dir / "no-such/pkexec").string()}; },
       "Installation failed: cannot run " + (p.dir / "no-such/pkexec").string() + ": No such file or directory"},
      {"the administrator declines",
       [&] { settings.elevationHelper = {writeScript(bin / "declined", "echo 'Request dismissed' >&2\nexit 126\n").string()}; },
       "Installation failed: Request dismissed"},
      {"the installer fails",
       [&] { setInstaller(writeScript(bin / "failing-installer", "echo 'installer: The install failed.' >&2\nexit 1\n")); },
       "Installation failed: installer: The install failed."},
      {"the installer is missing", [&] { setInstaller(p.dir / "no-such/installer"); },
       "Installation failed: norvale-update-install: cannot run " + (p.dir / "no-such/installer").string() +
           ": No such file or directory"},
  };
  const UpdateSettings original = settings;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings = original;
    setInstaller(installer);
    c.arrange();
    makeManager();
    const auto [path, folder] = stageByHand(package);
    const size_t before = alerts.presented().size();
    manager->installStagedPackage(path, folder, hexSha256(package));
    ASSERT_TRUE(runUntil([&] { return alerts.presented().size() == before + 1; }));
    EXPECT_EQ(failures().back(), c.alert);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(terminations, 0);
  }
}

TEST_F(UpdateInstallTest, TwoAttemptsSideBySideStageSeparately) {
  makeManager();
  manager->downloadUpdate(info());
  manager->downloadUpdate(info());
  ASSERT_TRUE(runUntil([&] { return alerts.presented().size() == 2; }));
  EXPECT_EQ(failures(), (std::vector<std::string>(2, "The downloaded installer failed code-signing verification.")));
  EXPECT_EQ(requestsFor(pkgPath), 2u);
  EXPECT_EQ(stagingFolders().size(), 2u);
}

TEST_F(UpdateInstallTest, ThePrivilegedStepInstallsOnlyItsOwnCopyOfTheVerifiedBytesWithItsOwnInstaller) {
  const auto [path, folder] = stageByHand(package);
  fs::path temp = stepTemp;
  auto run = [&](std::vector<std::string> args) { return runStep(std::move(args), temp); };
  const platform::ProcessResult ok = run({"--sha256", upper(hexSha256(package)), "--target", "/", path.string()});
  EXPECT_EQ(ok.exit_status, 0) << ok.err;
  EXPECT_EQ(ok.out, "installed\n");
  EXPECT_EQ(readText(bin / "installed.pkg"), package);
  EXPECT_TRUE(fs::is_empty(stepTemp));

  fs::remove(bin / "installer.args");
  const fs::path openTemp = p.dir / "open tmp";
  fs::create_directories(openTemp);
  fs::permissions(openTemp, fs::perms::all);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string error;  // what standard error's last line says after the program's name
    std::function<void()> arrange = [] {};
  };
  const std::string sha = hexSha256(package);
  // Bad arguments (64) come after the usage, which "--help" prints.
  const std::string usage = run({"--help"}).out;
  ASSERT_TRUE(usage.starts_with("usage: norvale-update-install ")) << usage;
  const fs::path setting = libexec / "norvale-update-install.conf";
  const auto othersMayWrite = [](const fs::path& p) { fs::permissions(p, fs::perms::others_write, fs::perm_options::add); };
  fs::create_symlink(path, folder / "link.pkg");
  ASSERT_EQ(::mkfifo((folder / "fifo.pkg").c_str(), 0600), 0);
  fs::create_directory(folder / "folder.pkg");
  for (const Case& c : std::vector<Case>{
           {"a package that differs", {"--sha256", hexSha256("other"), "--target", "/", path.string()}, 65,
            "the package differs from the one that was verified"},
           {"a symbolic link", {"--sha256", sha, "--target", "/", (folder / "link.pkg").string()}, 65,
            "the package " + (folder / "link.pkg").string() + " is a symbolic link, which is not followed"},
           // Nobody writes into the FIFO: opening it for reading must not wait for a writer.
           {"a FIFO", {"--sha256", sha, "--target", "/", (folder / "fifo.pkg").string()}, 65,
            "the package " + (folder / "fifo.pkg").string() + " is not a regular file"},
           {"a folder", {"--sha256", sha, "--target", "/", (folder / "folder.pkg").string()}, 65,
            "the package " + (folder / "folder.pkg").string() + " is a folder, not a regular file"},
           {"another target", {"--sha256", sha, "--target", "/mnt", path.string()}, 64, "the target is not \"/\""},
           {"a relative path", {"--sha256", sha, "--target", "/", "Norvale.pkg"}, 64,
            "the package Norvale.pkg is not an absolute path"},
           {"no hash", {"--target", "/", path.string()}, 64, "missing: --sha256 HEX"},
           {"no arguments", {}, 64, "missing: --sha256 HEX, --target /, PACKAGE"},
           {"a misspelt option", {"--sha265", sha, "--target", "/", path.string()}, 64, "unknown argument --sha265"},
           {"a second package", {"--sha256", sha, "--target", "/", path.string(), "/tmp/other.pkg"}, 64,
            "one PACKAGE only: /tmp/other.pkg follows " + path.string()},
           {"an option twice", {"--sha256", sha, "--sha256", sha, "--target", "/", path.string()}, 64,
            "--sha256 is given twice"},
           {"an option without its value", {"--target", "/", path.string(), "--sha256"}, 64, "--sha256 needs a value"},
           {"a hash that is not one", {"--sha256", "abc", "--target", "/", path.string()}, 64,
            "the expected SHA-256 is not 64 hexadecimal digits"},
           {"a path with a line break", {"--sha256", sha, "--target", "/", path.string() + "\n"}, 64,
            "the package " + path.string() + "\\x0A holds a control character"},
           {"the caller names the installer",
            {"--sha256", sha, "--installer", installer.string(), "--target", "/", path.string()}, 64,
            "--installer is refused: this program runs only the installer it is set up with"},
           {"the set-up installer is missing", {"--sha256", sha, "--target", "/", path.string()}, 66,
            "cannot run /no/such/installer: No such file or directory", [&] { setInstaller("/no/such/installer"); }},
           {"a setting others may change", {"--sha256", sha, "--target", "/", path.string()}, 66,
            "the setting " + setting.string() + " is not used: " + setting.string() + " may be written by others",
            [&] { othersMayWrite(setting); }},
           {"a setting whose folder others may change", {"--sha256", sha, "--target", "/", path.string()}, 66,
            "the setting " + setting.string() + " is not used: " + libexec.string() + " may be written by others",
            [&] { othersMayWrite(libexec); }},
           {"a setting naming a relative path", {"--sha256", sha, "--target", "/", path.string()}, 66,
            "the setting " + setting.string() + " is not one line \"installer=<absolute path>\"",
            [&] { writeText(setting, "installer=bin/installer\n"); }},
           {"an installer others may change", {"--sha256", sha, "--target", "/", path.string()}, 66,
            "the installer " + installer.string() + " is not run: " + installer.string() + " may be written by others",
            [&] { othersMayWrite(installer); }},
           {"a temporary folder others may change", {"--sha256", sha, "--target", "/", path.string()}, 65,
            "the temporary folder " + openTemp.string() + " is not used: " + openTemp.string() + " may be written by others",
            [&] { temp = openTemp; }},
       }) {
    SCOPED_TRACE(c.name);
    setInstaller(installer);
    for (const fs::path& p : {setting, libexec, installer}) {
      fs::permissions(p, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
    }
    temp = stepTemp;
    c.arrange();
    const platform::ProcessResult r = run(c.args);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(r.err, (c.status == 64 ? usage : "") + "norvale-update-install: " + c.error + "\n");
    EXPECT_FALSE(fs::exists(bin / "installer.args")) << "the installer never ran";
    EXPECT_TRUE(fs::is_empty(stepTemp));
    EXPECT_TRUE(fs::is_empty(openTemp));
  }
}

// Linux has no installer at the built-in path, and a step without a setting must still tell its
// caller's own mistakes as such (65 or 64), naming the package with its control characters
// escaped, before it looks for an installer.
TEST_F(UpdateInstallTest, ThePackageIsCheckedBeforeTheInstallerAndShownEscaped) {
  fs::remove(libexec / updateInstallSettingName);
  const auto [path, folder] = stageByHand(package);
  fs::create_directory(folder / "folder.pkg");
  const std::string sha = hexSha256(package);
  const std::string usage = runStep({"--help"}, stepTemp).out;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  std::vector<Case> cases = {
      {"a missing package", {"--sha256", sha, "--target", "/", (folder / "gone.pkg").string()}, 65,
       "the package " + (folder / "gone.pkg").string() + " cannot be read: No such file or directory"},
      {"a folder", {"--sha256", sha, "--target", "/", (folder / "folder.pkg").string()}, 65,
       "the package " + (folder / "folder.pkg").string() + " is a folder, not a regular file"},
      {"a relative path", {"--sha256", sha, "--target", "/", "Norvale.pkg"}, 64,
       "the package Norvale.pkg is not an absolute path"},
      {"escapes and a backslash", {"--sha256", sha, "--target", "/", "/tmp/\x1b[2J\\x\xc3\xa9.pkg\r"}, 64,
       "the package /tmp/\\x1B[2J\\\\x\\xC3\\xA9.pkg\\x0D holds a control character"},
      {"an unknown option", {"--\x1b]0;title\x07", sha}, 64, "unknown argument --\\x1B]0;title\\x07"},
      {"a second package", {"--sha256", sha, "--target", "/", path.string(), "/tmp/\x7f.pkg"}, 64,
       "one PACKAGE only: /tmp/\\x7F.pkg follows " + path.string()},
  };
  // Only a package that passes reaches the installer, which is looked for and missing here.
  if (!fs::exists(builtInUpdateInstaller)) {
    cases.push_back({"a good package", {"--sha256", sha, "--target", "/", path.string()}, 66,
                     "cannot run " + std::string(builtInUpdateInstaller) + ": No such file or directory"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::ProcessResult r = runStep(c.args, stepTemp);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(r.err, (c.status == 64 ? usage : "") + "norvale-update-install: " + c.error + "\n");
    EXPECT_TRUE(fs::is_empty(stepTemp));
  }
}

// A disk without room for the copy, or without an inode left for its folder, is a copy that cannot
// be written (67), not a package that is refused. The step runs in a mount namespace of its own,
// over a tiny tmpfs that goes with it.
TEST_F(UpdateInstallTest, APrivilegedStepOnAFullDiskSaysTheCopyCannotBeWritten) {
  const auto [path, folder] = stageByHand(package);
  const fs::path full = p.dir / "full disk";
  fs::create_directories(full);
  const char* searchPath = ::getenv("PATH");
  const auto onTmpfs = [&](const std::string& options, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                               "mount -t tmpfs -o mode=0700," + options + " norvale-test \"$0\" || exit 99\nexec \"$@\"",
                               full.string()});
    return runner.run({.argv = std::move(argv),
                       .deadline = 60s,
                       .environment = std::vector<std::string>{"TMPDIR=" + full.string(),
                                                               std::string("PATH=") + (searchPath ? searchPath : "/usr/bin:/bin")}});
  };
  const platform::ProcessResult probe = onTmpfs("size=64k", {"/bin/true"});
  if (probe.exit_status != 0) GTEST_SKIP() << "no tmpfs can be mounted in a namespace here: " << probe.error << probe.err;
  const struct {
    const char* name;
    std::string options;
  } cases[] = {
      {"no inode for the folder", "nr_inodes=1"},
      {"no room for the copy", "size=64k"},  // the package is larger
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::ProcessResult r =
        onTmpfs(c.options, {step.string(), "--sha256", hexSha256(package), "--target", "/", path.string()});
    EXPECT_EQ(r.exit_status, 67) << r.err;
    EXPECT_EQ(r.err, "norvale-update-install: the disk is full: no room for the package's copy in " + full.string() +
                         " (No space left on device)\n");
  }
  EXPECT_FALSE(fs::exists(bin / "installer.args")) << "the installer never ran";
  EXPECT_TRUE(fs::is_empty(full));  // the tmpfs was the step's own
}

// Whether `pid` still runs: a zombie that nobody has reaped yet runs no more.
bool runs(int pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const size_t name = stat.rfind(')');
  return name == std::string::npos || stat.substr(name + 1, 3) != " Z ";
}

// A step ended by a signal while the installer runs passes the signal on to the installer, waits
// for it to end, and leaves no copy and no folder behind. Nothing the installer started runs on
// after the step, however the installer ended: neither a child in its process group nor a daemon
// in a session of its own that holds the installer's output open (which must not keep the step
// waiting either). So whatever signal state its caller left it (an ignored SIGCHLD and a blocked
// mask survive exec); and a child the step already had when its caller exec'd it is not the
// installer's, and stays, as does a child of that child that is orphaned while the installer runs.
TEST_F(UpdateInstallTest, APrivilegedStepEndedByASignalEndsItsInstallerAndRemovesItsCopy) {
  const auto [path, folder] = stageByHand(package);
  const fs::path started = bin / "installer.started";
  const fs::path got = bin / "installer.got";
  const fs::path stop = bin / "installer.stop";
  const fs::path leaveChild = bin / "installer.leave-child";
  const fs::path child = bin / "installer.child";
  const fs::path callerChild = bin / "caller.child";
  const fs::path callerMiddle = bin / "caller.middle";
  // Writes its id, says which signal reached it and ends on it; otherwise it stays until the test
  // lets it go (or half a minute has passed). Asked to, it first starts a child of its own that
  // ignores the signals and stays (for half a minute at most): in its process group, or as a
  // daemon in a new session that keeps the installer's standard output.
  const std::string stays = "trap '' TERM INT HUP; i=0; while [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done";
  setInstaller(writeScript(bin / "slow-installer",
                           "for s in TERM INT HUP; do trap \"echo $s > " + shellQuoted(got.string()) + "; exit 0\" $s; done\n" +
                               "if [ \"$(cat " + shellQuoted(leaveChild.string()) + " 2>/dev/null)\" = group ]; then\n" +
                               "  (" + stays + ") &\n" +
                               "  echo $! > " + shellQuoted(child.string()) + "\n" +
                               "elif [ -e " + shellQuoted(leaveChild.string()) + " ]; then\n" +
                               "  setsid sh -c " + shellQuoted("echo $$ > " + shellQuoted(child.string()) + "; " + stays) + " &\n" +
                               "  i=0; while [ ! -s " + shellQuoted(child.string()) + " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n" +
                               "fi\n" +
                               "echo $$ > " + shellQuoted(started.string()) + "\ni=0\n" +
                               "while [ ! -e " + shellQuoted(stop.string()) +
                               " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"));
  const char* searchPath = ::getenv("PATH");
  const struct {
    int sig;  // 0: none, the installer ends by itself
    std::string name;
    std::string leaves;  // "group": a child in its group; "session": a daemon in a session of its own
    // "careless": started with SIGCHLD ignored and SIGCHLD, SIGTERM, SIGINT and SIGHUP blocked;
    // "parent": by a shell that started a child of its own and then exec'd the step;
    // "grandparent": by a shell whose child started a child of its own, then exec'd the step, and
    // whose child ends once the installer runs (its child is orphaned then)
    std::string caller = "";
  } cases[] = {
      {SIGTERM, "TERM", ""},
      {SIGINT, "INT", ""},
      {SIGHUP, "HUP", ""},
      {SIGTERM, "TERM", "group"},
      {0, "", "group"},
      {SIGTERM, "TERM", "session"},
      {0, "", "session"},
      {0, "", "session", "careless"},
      {SIGTERM, "TERM", "group", "careless"},
      {0, "", "session", "parent"},
      {0, "", "session", "grandparent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.leaves.empty() ? "" : " leaving a child in its " + c.leaves) +
                 (c.caller.empty() ? "" : ", run by a " + c.caller + " caller"));
    for (const fs::path& f : {started, got, stop, leaveChild, child, callerChild, callerMiddle}) fs::remove(f);
    if (!c.leaves.empty()) writeText(leaveChild, c.leaves);
    std::vector<std::string> argv = {step.string(), "--sha256", hexSha256(package), "--target", "/", path.string()};
    if (c.caller == "careless") argv.insert(argv.begin(), {NORVALE_APP_TEST_HELPER, "exec-careless"});
    if (c.caller == "parent") {
      argv.insert(argv.begin(), {"/bin/sh", "-c",
                                 "sleep 30 & echo $! > " + shellQuoted(callerChild.string()) + "; exec \"$0\" \"$@\""});
    }
    if (c.caller == "grandparent") {
      argv.insert(argv.begin(), {"/bin/sh", "-c",
                                 "(sleep 30 & echo $! > " + shellQuoted(callerChild.string()) + "; i=0; while [ ! -s " +
                                     shellQuoted(started.string()) + " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done) &\n" +
                                     "echo $! > " + shellQuoted(callerMiddle.string()) + "; exec \"$0\" \"$@\""});
    }
    testing::ChildProcess stepProcess(argv, {"TMPDIR=" + stepTemp.string(),
                                             std::string("PATH=") + (searchPath ? searchPath : "/usr/bin:/bin")});
    ASSERT_TRUE(testing::eventually([&] { return !readText(started).empty(); }));
    const int installer = std::stoi(readText(started));
    const int left = c.leaves.empty() ? 0 : std::stoi(readText(child));
    int callers = 0;
    if (c.caller == "parent") callers = std::stoi(readText(callerChild));
    if (c.caller == "grandparent") {
      // The middle child has ended (its child orphaned) before the installer is let go.
      ASSERT_TRUE(testing::eventually([&] { return !readText(callerChild).empty() && !readText(callerMiddle).empty(); }));
      callers = std::stoi(readText(callerChild));
      const int middle = std::stoi(readText(callerMiddle));
      ASSERT_TRUE(testing::eventually([&] { return !runs(middle); }));
      ASSERT_TRUE(runs(callers));
    }
    EXPECT_FALSE(fs::is_empty(stepTemp));  // the copy the installer reads
    if (c.sig != 0) {
      stepProcess.signal(c.sig);
    } else {
      writeText(stop, "");
    }
    const std::optional<int> status = stepProcess.wait(60s);
    // Read before the installer could be let go: it ended on the signal, before the step did.
    const std::string reached = readText(got);
    const bool installerRuns = runs(installer);
    const bool childRuns = left != 0 && runs(left);
    const bool callersRuns = callers != 0 && runs(callers);
    writeText(stop, "");
    if (childRuns) ::kill(left, SIGKILL);
    if (callersRuns) ::kill(callers, SIGKILL);
    ASSERT_TRUE(status);
    if (c.sig != 0) {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.sig) << *status;
      EXPECT_EQ(reached, c.name + "\n");
    } else {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
    EXPECT_FALSE(installerRuns);
    EXPECT_FALSE(childRuns);
    EXPECT_EQ(callersRuns, callers != 0) << "the caller's own child stays";
    EXPECT_TRUE(fs::is_empty(stepTemp));
  }
}

}  // namespace
}  // namespace norvale::app::support
