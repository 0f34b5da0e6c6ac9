// norvale-update-install: the privileged step of an update, which the elevation helper runs as an
// administrator with one argument vector:
//   norvale-update-install --sha256 <64 hex digits> --target / <package>
// The package was verified by the user's own process, and any process of that user could change
// it since. So this step opens it without following a symbolic link and without waiting (a FIFO
// put in its place would block the open), takes nothing but a regular file, copies it into a new
// folder of its own (0700, under $TMPDIR or /tmp, which only root may change), hashes the copy,
// and runs the installer on the copy (an argument vector, never a shell) only when that hash is
// the one it was given. The only target is the start-up volume, "/". The copy and its folder are
// removed afterwards, also when SIGTERM, SIGINT or SIGHUP ends this step first: such a signal is
// first passed on to the installer's process group, whose installer then has 10 s to end (and
// is killed after them). Whenever the installer ends, every process it left is killed and
// reaped, in its group or not (one that made a session of its own too): the installer's parent,
// a process of this step's that only the installer descends from, is the reaper of the
// installer's orphans, so that nothing of the installer runs on after this step on a deleted
// package. This step itself adopts no orphan: its caller's children (which exec leaves to it) and
// theirs are not the installer's and are left alone, also when they are orphaned while the
// installer runs. The installer's output is read until the installer ends, not until whatever it
// left closes it. Whatever signal state its caller left, this step runs with SIGCHLD at its
// default and no signal blocked.
// Which installer runs is this step's own decision (support/update_install_setting.h): a caller
// that names one ("--installer") is refused, since whoever may run this step could otherwise run
// any program as root.
// Exit status: the installer's; 64 for bad arguments, 65 for a package that cannot be read, is
// not a regular file or differs from the verified one, 66 when the installer cannot be trusted,
// cannot start or does not exit by itself, 67 when the copy cannot be written (a full disk, say).
// The package is checked before the installer is looked for, so that a caller's own mistake (a
// package that is missing, a folder, a link) is named as such even where no installer is set up.
// Why this step failed is the last line on standard error (after the usage, for bad arguments),
// with the caller's arguments escaped; the installer's own output is passed on. "--help" prints
// the usage on standard output, exit 0.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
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

constexpr int badArgumentsStatus = 64;
constexpr int refused = 65;
constexpr int installerFailed = 66;
constexpr int cannotCopy = 67;

int fail(int status, const std::string& why) {
  std::fprintf(stderr, "norvale-update-install: %s\n", why.c_str());
  return status;
}

constexpr const char* usage = "usage: norvale-update-install --sha256 HEX --target / PACKAGE\n"
                              "       norvale-update-install --help\n";

// Arguments this step does not take: the usage, then why (the last line is what the updater
// shows of a failed step).
int badArguments(const std::string& why) {
  std::fputs(usage, stderr);
  return fail(badArgumentsStatus, why);
}

// An argument as it may be shown on a terminal: printable ASCII as it is, a backslash doubled,
// every other byte as "\xHH", so that no control character of the caller's reaches the terminal.
std::string shown(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      constexpr char digits[] = "0123456789ABCDEF";
      out += {'\\', 'x', digits[c >> 4], digits[c & 0xF]};
    }
  }
  return out;
}

// What is wrong with the package's path as given; none when it is absolute and free of control
// characters.
std::optional<std::string> pathProblem(const std::string& path) {
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) return "the package " + shown(path) + " holds a control character";
  }
  if (path.front() != '/') return "the package " + shown(path) + " is not an absolute path";
  return std::nullopt;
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

// The package at `path`, open for reading; -1 with the reason in `why`. Not through a symbolic
// link, and without waiting: a FIFO opens at once (and is refused), where a plain open would wait
// for a writer that never comes. Only a regular file is a package.
int openPackage(const std::string& path, std::string& why) {
  const std::string named = "the package " + shown(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat link {};
    if (error == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      why = named + " is a symbolic link, which is not followed";
    } else {
      why = named + " cannot be read: " + std::strerror(error);
    }
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = named + " cannot be read: " + std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    why = named + " is a folder, not a regular file";
  } else if (!S_ISREG(st.st_mode)) {
    why = named + " is not a regular file";
  } else {
    return fd;  // reads of a regular file never wait, whatever O_NONBLOCK says
  }
  ::close(fd);
  return -1;
}

enum class Copied { whole, readFailed, writeFailed };

// Copies the open package `in` into a new file `to`; a failed write leaves its errno in `error`.
Copied copyPackage(int in, const fs::path& to, int& error) {
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    error = errno;
    return Copied::writeFailed;
  }
  Copied result = Copied::whole;
  std::vector<char> buffer(1 << 20);
  while (result == Copied::whole) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) result = Copied::readFailed;
      break;
    }
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buffer.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error = w < 0 ? errno : ENOSPC;
        result = Copied::writeFailed;
        break;
      }
      off += w;
    }
  }
  // A file system that reserves its space late says it is full only here.
  if (::close(out) != 0 && result == Copied::whole) {
    error = errno;
    result = Copied::writeFailed;
  }
  return result;
}

// The copy's folder, for as long as it exists: a signal that ends this step removes the copy and
// the folder first, as nobody else would remove a root-owned package left in a temporary folder.
// While the installer runs, the signal goes to it first and the handler waits for it to end: the
// installer would otherwise go on alone, reading a copy that is gone. The installer's parent, the
// keeper, has the same handler: in this step it passes the signal on to the keeper and waits for
// it, in the keeper it ends the installer. The handler calls only what a handler may (kill,
// waitpid, waitid, nanosleep, open, read, getdents64, close, unlink, rmdir, signal, raise), on
// paths and ids set while the signals were blocked.
constexpr int endingSignals[] = {SIGTERM, SIGINT, SIGHUP};
char folderToRemove[PATH_MAX];
char copyToRemove[PATH_MAX];
volatile sig_atomic_t removeOnSignal = 0;
volatile sig_atomic_t installerPid = 0;  // in the keeper: the installer's process and group while it may run
volatile sig_atomic_t keeperPid = 0;     // in this step: the keeper until it is reaped
constexpr int installerGraceMs = 10'000;
constexpr int installerPollMs = 50;

// What /proc says of process `name` (a folder's name in /proc, `proc` open on /proc): its parent.
// False when that cannot be read (it has gone, say).
bool readParent(int proc, const char* name, pid_t& parent) {
  char path[NAME_MAX + 8];
  size_t n = 0;
  for (const char* c = name; *c != '\0' && n < NAME_MAX; ++c) path[n++] = *c;
  for (const char* c = "/stat"; *c != '\0'; ++c) path[n++] = *c;
  path[n] = '\0';
  const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // "pid (name) state ppid ...": the name is at most 16 bytes, but may hold ")" itself.
  char stat[512];
  ssize_t got;
  do {
    got = ::read(fd, stat, sizeof stat - 1);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return false;
  stat[got] = '\0';
  const char* end = nullptr;
  for (const char* c = stat; *c != '\0'; ++c) {
    if (*c == ')') end = c;
  }
  if (end == nullptr || end[1] != ' ' || end[2] == '\0' || end[3] != ' ') return false;
  const char* c = end + 4;  // the 4th field
  if (*c < '0' || *c > '9') return false;
  pid_t value = 0;
  for (; *c >= '0' && *c <= '9'; ++c) value = value * 10 + (*c - '0');
  if (*c != ' ') return false;
  parent = value;
  return true;
}

// Calls `visit(pid)` for each child of this process that /proc lists; false when they
// cannot be listed. Calls only what a signal handler may, and so must `visit`.
template <typename Visit>
bool forEachChild(Visit visit) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return false;
  const pid_t self = ::getpid();
  alignas(dirent64) char entries[4096];
  ssize_t n;
  while ((n = ::getdents64(proc, entries, sizeof entries)) > 0) {
    for (ssize_t off = 0; off < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + off);
      off += entry->d_reclen;
      pid_t pid = 0;
      const char* c = entry->d_name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      pid_t parent = 0;
      if (*c == '\0' && pid > 0 && readParent(proc, entry->d_name, parent) && parent == self) visit(pid);
    }
  }
  ::close(proc);
  return n == 0;
}

// Whether `pid` is a child of this program that has not been reaped, running or ended: only then
// is its id (and its group's) sure to be its own.
bool unreapedChild(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// In the keeper: kills every process the installer left and reaps it, generation by generation.
// The keeper is a subreaper whose only child of its own was the installer: a process whose parent
// has ended becomes the keeper's child, whatever its group or session, so when no such child is
// left no descendant is. When the children cannot be listed, the killing stops. Calls only what a
// signal handler may.
void endDescendants() {
  for (bool killed = true; killed;) {
    killed = false;
    const bool listed = forEachChild([&killed](pid_t pid) {
      if (!unreapedChild(pid)) return;
      ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      killed = true;
    });
    if (!listed) return;
  }
}

// Whether the installer `pid` is still running; false also once it has been reaped. Seen, not
// reaped: while this program has not reaped it, its id (its group's too) stays its own.
bool installerRuns(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// In the keeper: passes `sig` to the installer's group and waits for the installer, at most the
// grace; then kills everything the installer left, in its group or not.
void endInstaller(int sig) {
  const pid_t pid = installerPid;
  if (pid <= 0) return;
  if (installerRuns(pid)) {
    ::kill(-pid, sig);
    ::kill(pid, sig);  // in case it left its group
    const timespec pause{0, installerPollMs * 1'000'000L};
    for (int waited = 0; waited < installerGraceMs && installerRuns(pid); waited += installerPollMs) {
      ::nanosleep(&pause, nullptr);
    }
  }
  if (unreapedChild(pid)) ::kill(-pid, SIGKILL);
  endDescendants();
}

// In this step: passes `sig` to the keeper and waits until it has ended, which it does once it
// has ended the installer. Only while the keeper is not reaped is its id its own.
void endKeeper(int sig) {
  const pid_t pid = keeperPid;
  if (pid <= 0 || !unreapedChild(pid)) return;
  ::kill(pid, sig);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

extern "C" void removeCopyAndEnd(int sig) {
  endInstaller(sig);
  endKeeper(sig);
  if (removeOnSignal) {
    ::unlink(copyToRemove);
    ::rmdir(folderToRemove);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered as this handler returns: the step ends as the signal says
}

sigset_t endingSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : endingSignals) sigaddset(&set, sig);
  return set;
}

// Signal dispositions set to ignore, and the signal mask, survive exec: this step starts from the
// state it relies on, whatever its caller's. SIGCHLD at its default, since an ignored one has the
// kernel reap each child as it ends (there is then nothing to wait for, and an id may be another
// process's by the time it is signalled), and nothing blocked, so that an ending signal reaches
// its handler. An ending signal the caller ignores stays ignored (below).
void resetSignalState() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGCHLD, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// A signal that the caller ignores stays ignored: the step then runs on and cleans up itself.
void handleEndingSignals() {
  struct sigaction action {};
  action.sa_handler = removeCopyAndEnd;
  action.sa_mask = endingSignalSet();
  for (int sig : endingSignals) {
    struct sigaction previous {};
    if (::sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) ::sigaction(sig, &action, nullptr);
  }
}

// The copy's folder and the copy's path in it, removed when this object goes or a signal ends the
// step, whichever comes first.
class CopyFolder {
 public:
  // Empty when the folder cannot be made, with the errno in `error`.
  static std::optional<CopyFolder> make(const fs::path& base, int& error) {
    std::string pattern = (base / "norvale-install-XXXXXX").string();
    if (pattern.size() + std::strlen("/Norvale.pkg") >= PATH_MAX) {
      error = ENAMETOOLONG;
      return std::nullopt;
    }
    const sigset_t ending = endingSignalSet();
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &ending, &previous);
    std::optional<CopyFolder> folder;
    if (::mkdtemp(pattern.data()) == nullptr) {
      error = errno;
    } else {
      folder.emplace(CopyFolder(pattern));
      std::strcpy(folderToRemove, folder->path().c_str());
      std::strcpy(copyToRemove, folder->copy().c_str());
      removeOnSignal = 1;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return folder;
  }
  CopyFolder(CopyFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  CopyFolder(const CopyFolder&) = delete;
  CopyFolder& operator=(const CopyFolder&) = delete;
  CopyFolder& operator=(CopyFolder&&) = delete;
  ~CopyFolder() {
    if (path_.empty()) return;
    const sigset_t ending = endingSignalSet();
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &ending, &previous);
    std::error_code ec;
    fs::remove_all(path_, ec);
    removeOnSignal = 0;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  const fs::path& path() const { return path_; }
  fs::path copy() const { return path_ / "Norvale.pkg"; }

 private:
  explicit CopyFolder(std::string path) : path_(std::move(path)) {}
  fs::path path_;
};

// The keeper's part: runs the installer on `copy`, ends whatever it left, and passes its output
// on; the step's exit status. Called with the ending signals blocked (`previous`: the mask before).
int keepInstaller(const std::string& installer, const fs::path& copy, const sigset_t& previous) {
  // The installer's orphans become the keeper's children, so that it can see them end.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  norvale::app::platform::ProcessRequest request;
  request.argv = {installer, "-pkg", copy.string(), "-target", "/"};
  request.deadline = std::chrono::hours(1);
  request.end_group_with_program = true;
  // The ending signals wait until the installer's id is known to their handler.
  request.on_started = [&previous](int pid) {
    installerPid = pid;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  };
  // Once the installer has been reaped, what it left is killed before its output is read to the
  // end, and a process that would hold that output open can no longer keep this step waiting.
  const sigset_t ending = endingSignalSet();
  request.on_ended = [&ending, &previous](int) {
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    endDescendants();
    installerPid = 0;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  };
  const norvale::app::platform::ProcessResult result = norvale::app::platform::PosixProcessRunner().run(request);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);  // also when the installer never started
  installerPid = 0;
  std::fwrite(result.out.data(), 1, result.out.size(), stdout);
  std::fwrite(result.err.data(), 1, result.err.size(), stderr);
  if (!result.started) return fail(installerFailed, result.error);
  if (!result.exit_status) return fail(installerFailed, "the installer did not finish");
  return *result.exit_status;
}

// Runs the installer on `copy` in a child of this step, the keeper, which adopts the installer's
// orphans: only the installer descends from it, so a process it adopts is the installer's, never
// one its caller left to this step. The keeper's exit status is this step's.
int runInstaller(const std::string& installer, const fs::path& copy) {
  // The ending signals wait until the keeper's id is known to their handler.
  const sigset_t ending = endingSignalSet();
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &ending, &previous);
  std::fflush(nullptr);  // what is buffered is written once, not by both processes
  const pid_t keeper = ::fork();
  if (keeper == 0) {
    removeOnSignal = 0;  // the copy is the step's to remove, once the keeper has ended
    const int status = keepInstaller(installer, copy, previous);
    std::fflush(nullptr);
    ::_exit(status);  // the step's objects (the copy's folder) are the step's to end
  }
  if (keeper < 0) {
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return fail(installerFailed, "cannot start the installer: " + std::string(std::strerror(error)));
  }
  keeperPid = keeper;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Seen to end, then reaped with the ending signals blocked, so that their handler signals it
  // only while its id is its own.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  int status = 0;
  while (::waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
  }
  keeperPid = 0;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return fail(installerFailed, "the installer did not finish");
}

int run(const std::vector<std::string>& args) {
  std::optional<std::string> sha256, target, package;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help") {
      std::fputs(usage, stdout);
      return 0;
    }
    if (args[i] == "--installer") {
      return badArguments("--installer is refused: this program runs only the installer it is set up with");
    }
    std::optional<std::string>* option = args[i] == "--sha256" ? &sha256 : args[i] == "--target" ? &target : nullptr;
    if (option != nullptr) {
      if (option->has_value()) return badArguments(args[i] + " is given twice");
      if (i + 1 == args.size()) return badArguments(args[i] + " needs a value");
      *option = args[++i];
    } else if (args[i].empty()) {
      return badArguments("an empty argument");
    } else if (args[i].front() == '-') {
      return badArguments("unknown argument " + shown(args[i]));
    } else if (package) {
      return badArguments("one PACKAGE only: " + shown(args[i]) + " follows " + shown(*package));
    } else {
      package = args[i];
    }
  }
  std::string missing;
  for (const auto& [given, name] : {std::pair{sha256.has_value(), "--sha256 HEX"}, std::pair{target.has_value(), "--target /"},
                                    std::pair{package.has_value(), "PACKAGE"}}) {
    if (!given) missing += (missing.empty() ? "" : ", ") + std::string(name);
  }
  if (!missing.empty()) return badArguments("missing: " + missing);
  *sha256 = lower(*sha256);
  if (!isSha256Hex(*sha256)) return badArguments("the expected SHA-256 is not 64 hexadecimal digits");
  // The start-up volume is the only one an update installs onto.
  if (*target != "/") return badArguments("the target is not \"/\"");
  if (const std::optional<std::string> problem = pathProblem(*package)) return badArguments(*problem);
  // The caller's own mistake (no such package, a folder) is named as such before this step looks
  // for its installer, which may be missing as well.
  std::string why;
  const int in = openPackage(*package, why);
  if (in < 0) return fail(refused, why);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{in};
  const std::optional<std::string> installer = chooseInstaller(why);
  if (!installer) return fail(installerFailed, why);
  handleEndingSignals();

  // The copy's folder must stay this program's: in a folder its caller may change, the caller
  // could swap the checked copy for another package before the installer reads it.
  const char* tmp = ::getenv("TMPDIR");
  const fs::path base = tmp != nullptr && tmp[0] == '/' ? fs::path(tmp) : fs::path("/tmp");
  if (std::string untrusted = norvale::app::platform::why_changeable_by_others(base, ::geteuid()); !untrusted.empty()) {
    return fail(refused, "the temporary folder " + base.string() + " is not used: " + untrusted);
  }
  // A full disk (out of blocks or of inodes) is one whether the folder or the copy finds it.
  const auto diskFull = [&base](int error) {
    return fail(cannotCopy, "the disk is full: no room for the package's copy in " + base.string() + " (" +
                                std::strerror(error) + ")");
  };
  int error = 0;
  std::optional<CopyFolder> work = CopyFolder::make(base, error);
  if (!work && (error == ENOSPC || error == EDQUOT)) return diskFull(error);
  if (!work) return fail(refused, "cannot make a private folder: " + std::string(std::strerror(error)));
  const fs::path copy = work->copy();

  switch (copyPackage(in, copy, error)) {
    case Copied::whole:
      break;
    case Copied::readFailed:
      return fail(refused, "the package cannot be read");
    case Copied::writeFailed:
      if (error == ENOSPC || error == EDQUOT) return diskFull(error);
      return fail(cannotCopy, "the package's copy cannot be written: " + std::string(std::strerror(error)));
  }
  const std::optional<norvale::app::platform::Bytes> digest = norvale::app::platform::sha256_of_file(copy);
  if (!digest || hex_encode(*digest) != *sha256) {
    return fail(refused, "the package differs from the one that was verified");
  }

  const int status = runInstaller(*installer, copy);
  work.reset();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  resetSignalState();
  return run(std::vector<std::string>(argv + 1, argv + argc));
}
