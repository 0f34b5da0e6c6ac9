// norvale-update-install: the privileged step of an update, which the elevation helper runs as an
// administrator with one argument vector:
//   norvale-update-install --sha256 <64 hex digits> --target <folder> <package>
// The package was verified by the user's own process, and any process of that user could change
// it since. So this step opens it without following a symbolic link, copies it into a new folder
// of its own (0700, under $TMPDIR or /tmp, which only root may change), hashes the copy, and runs
// the installer on the copy (an argument vector, never a shell) only when that hash is the one it
// was given. The copy is removed afterwards.
// Which installer runs is this step's own decision (support/update_install_setting.h): a caller
// that names one ("--installer") is refused, since whoever may run this step could otherwise run
// any program as root.
// Exit status: the installer's; 64 for bad arguments, 65 for a package that cannot be read or
// differs from the verified one, 66 when the installer cannot be trusted, cannot start or does not
// exit by itself. Why this step failed is one line on standard error; the installer's own output
// is passed on.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/process_runner.h"
#include "platform/security.h"
#include "support/update_install_setting.h"

namespace {

namespace fs = std::filesystem;
using norvale::app::platform::hex_encode;

constexpr int badArguments = 64;
constexpr int refused = 65;
constexpr int installerFailed = 66;

int fail(int status, const std::string& why) {
  std::fprintf(stderr, "norvale-update-install: %s\n", why.c_str());
  return status;
}

bool safePath(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool isSha256Hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The installer this step runs: the one its setting file names, else the built-in one; none
// (with the reason in `why`) when either could be changed by someone other than root.
std::optional<std::string> chooseInstaller(std::string& why) {
  namespace support = norvale::app::support;
  const uid_t self = ::geteuid();
  std::string installer(support::builtInUpdateInstaller);
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    why = "cannot find this program: " + ec.message();
    return std::nullopt;
  }
  const fs::path setting = program.parent_path() / support::updateInstallSettingName;
  struct stat st {};
  if (::lstat(setting.c_str(), &st) == 0) {
    if (std::string untrusted = norvale::app::platform::why_changeable_by_others(setting, self); !untrusted.empty()) {
      why = "the setting " + setting.string() + " is not used: " + untrusted;
      return std::nullopt;
    }
    const std::optional<std::string> text =
        norvale::app::platform::read_file(setting, 4096, norvale::app::platform::Symlinks::refuse);
    const std::optional<std::string> named = text ? support::parseUpdateInstallSetting(*text) : std::nullopt;
    if (!named) {
      why = "the setting " + setting.string() + " is not one line \"installer=<absolute path>\"";
      return std::nullopt;
    }
    installer = *named;
  } else if (errno != ENOENT) {
    why = "cannot read the setting " + setting.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (::stat(installer.c_str(), &st) != 0) {
    why = "cannot run " + installer + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (std::string untrusted = norvale::app::platform::why_changeable_by_others(installer, self); !untrusted.empty()) {
    why = "the installer " + installer + " is not run: " + untrusted;
    return std::nullopt;
  }
  return installer;
}

// Copies the regular file at `from` (not a symbolic link) into a new file `to`.
bool copyPackage(const std::string& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  const int out = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode)
                      ? ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                      : -1;
  bool ok = out >= 0;
  std::vector<char> buffer(1 << 20);
  while (ok) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t off = 0; ok && off < n;) {
      const ssize_t w = ::write(out, buffer.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      off += w > 0 ? w : 0;
    }
  }
  ::close(in);
  if (out >= 0 && ::close(out) != 0) ok = false;
  return ok;
}

int run(const std::vector<std::string>& args) {
  std::optional<std::string> sha256, target, package;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--installer") {
      return fail(badArguments, "--installer is refused: this program runs only the installer it is set up with");
    }
    std::optional<std::string>* option = args[i] == "--sha256" ? &sha256 : args[i] == "--target" ? &target : nullptr;
    if (option != nullptr) {
      if (option->has_value() || i + 1 == args.size()) return fail(badArguments, "bad arguments");
      *option = args[++i];
    } else if (!package && !args[i].empty() && args[i].front() != '-') {
      package = args[i];
    } else {
      return fail(badArguments, "bad arguments");
    }
  }
  if (!sha256 || !target || !package) return fail(badArguments, "bad arguments");
  *sha256 = lower(*sha256);
  if (!isSha256Hex(*sha256)) return fail(badArguments, "the expected SHA-256 is not 64 hexadecimal digits");
  if (!safePath(*target) || !safePath(*package)) {
    return fail(badArguments, "a path is not absolute or holds a control character");
  }
  std::string why;
  const std::optional<std::string> installer = chooseInstaller(why);
  if (!installer) return fail(installerFailed, why);

  // The copy's folder must stay this program's: in a folder its caller may change, the caller
  // could swap the checked copy for another package before the installer reads it.
  const char* tmp = ::getenv("TMPDIR");
  const fs::path base = tmp != nullptr && tmp[0] == '/' ? fs::path(tmp) : fs::path("/tmp");
  if (std::string untrusted = norvale::app::platform::why_changeable_by_others(base, ::geteuid()); !untrusted.empty()) {
    return fail(refused, "the temporary folder " + base.string() + " is not used: " + untrusted);
  }
  std::string pattern = (base / "norvale-install-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(refused, "cannot make a private folder: " + std::string(std::strerror(errno)));
  }
  const fs::path work(pattern);
  const fs::path copy = work / "Norvale.pkg";
  auto cleanUp = [&] {
    std::error_code ec;
    fs::remove_all(work, ec);
  };

  if (!copyPackage(*package, copy)) {
    cleanUp();
    return fail(refused, "the package cannot be read");
  }
  const std::optional<norvale::app::platform::Bytes> digest = norvale::app::platform::sha256_of_file(copy);
  if (!digest || hex_encode(*digest) != *sha256) {
    cleanUp();
    return fail(refused, "the package differs from the one that was verified");
  }

  norvale::app::platform::ProcessRequest request;
  request.argv = {*installer, "-pkg", copy.string(), "-target", *target};
  request.deadline = std::chrono::hours(1);
  const norvale::app::platform::ProcessResult result = norvale::app::platform::PosixProcessRunner().run(request);
  cleanUp();
  std::fwrite(result.out.data(), 1, result.out.size(), stdout);
  std::fwrite(result.err.data(), 1, result.err.size(), stderr);
  if (!result.started) return fail(installerFailed, result.error);
  if (!result.exit_status) return fail(installerFailed, "the installer did not finish");
  return *result.exit_status;
}

}  // namespace

int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
