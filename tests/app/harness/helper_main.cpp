// norvale_app_test_helper: the second process of the application's tests.
//   argv ARGS...                 writes each argument followed by a NUL byte
//   spew OUT_BYTES ERR_BYTES     writes that much to stdout and stderr, in turns
//   ignore-term                  ignores SIGTERM, prints "ready", then waits forever
//   blank-command-line           zeroes its command line (as an ending process's reads), then
//                                waits forever
//   exec-careless PROGRAM ARGS   runs PROGRAM as a careless caller would leave it (both survive
//                                exec): SIGCHLD ignored, and SIGCHLD, SIGTERM, SIGINT and SIGHUP
//                                blocked
//   run-ignoring-sigchld PROGRAM ARGS
//                                runs PROGRAM through the process runner with SIGCHLD ignored,
//                                then prints "timed out" or "ended", a line feed and its output
//   notify-post FOLDER NAME      posts NAME through a FolderNotifier on FOLDER
//   prefs-get ROOT DOMAIN KEY    prints the value's type and value ("bool:true", "absent")
//   prefs-set ROOT DOMAIN KEY S  stores the string S
//   --state-dir DIR [ARGS...]     (as the tunnel system runs its host program)
//                                a stand-in tunnel host: keeps its arguments ("args", one per line)
//                                and standard input ("options.json") in DIR, holds "host.lock",
//                                writes "host.pid", answers "getExtensionState" with
//                                "protectedDoH" on "host.sock" ("protectedVpn" when its options
//                                hold "wgConfig"; anything else: no reply) until
//                                SIGTERM; with the argument "--exit-at-once" it ends at once,
//                                with "--ignore-term" only SIGKILL ends it; with "--fail-if FILE"
//                                it fails as the tunnel host does when FILE exists: an error
//                                line and then an info line on standard error, exit status 4
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "platform/bytes.h"
#include "platform/cross_process_notifier.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/linux_tunnel_system.h"
#include "platform/preferences.h"
#include "platform/process_runner.h"
#include "platform/provider_socket.h"

namespace {

using namespace norvale::app::platform;

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string describe(const PrefValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) return v ? "bool:true" : "bool:false";
        if constexpr (std::is_same_v<V, int64_t>) return "int:" + std::to_string(v);
        if constexpr (std::is_same_v<V, double>) return "double:" + std::to_string(v);
        if constexpr (std::is_same_v<V, std::string>) return "string:" + v;
        if constexpr (std::is_same_v<V, Date>) {
          return "date:" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch()).count());
        }
        if constexpr (std::is_same_v<V, PrefArray>) return "array:" + std::to_string(v.size());
        if constexpr (std::is_same_v<V, PrefDict>) return "dict:" + std::to_string(v.size());
      },
      value.variant());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "argv") {
    for (int i = 2; i < argc; ++i) write_all(1, argv[i], std::string_view(argv[i]).size() + 1);
    return 0;
  }
  if (command == "spew" && argc == 4) {
    size_t out = std::strtoull(argv[2], nullptr, 10);
    size_t err = std::strtoull(argv[3], nullptr, 10);
    const std::string chunk(4096, 'x');
    while (out > 0 || err > 0) {
      const size_t o = std::min(out, chunk.size());
      const size_t e = std::min(err, chunk.size());
      if (!write_all(1, chunk.data(), o) || !write_all(2, chunk.data(), e)) return 2;
      out -= o;
      err -= e;
    }
    return 0;
  }
  if (command == "ignore-term") {
    signal(SIGTERM, SIG_IGN);
    write_all(1, "ready\n", 6);
    for (;;) pause();
  }
  if (command == "blank-command-line") {
    // The arguments lie one after the other: what /proc shows as the command line.
    char* const end = argv[argc - 1] + std::string_view(argv[argc - 1]).size();
    std::fill(argv[0], end, '\0');
    for (;;) pause();
  }
  if (command == "exec-careless" && argc >= 3) {
    signal(SIGCHLD, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&blocked, sig);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    execv(argv[2], argv + 2);
    return 127;
  }
  if (command == "run-ignoring-sigchld" && argc >= 3) {
    signal(SIGCHLD, SIG_IGN);
    const ProcessResult result = PosixProcessRunner().run(
        {.argv = std::vector<std::string>(argv + 2, argv + argc), .deadline = std::chrono::seconds(60)});
    const std::string text = (result.timed_out ? "timed out\n" : "ended\n") + result.out;
    write_all(1, text.data(), text.size());
    return result.started ? 0 : 1;
  }
  if (command == "notify-post" && argc == 4) return FolderNotifier(argv[2]).post(argv[3]) ? 0 : 1;
  if (command == "prefs-get" && argc == 5) {
    FilePreferencesStore store(argv[2]);
    const auto value = store.open(argv[3]).object(argv[4]);
    const std::string text = (value ? describe(*value) : "absent") + "\n";
    write_all(1, text.data(), text.size());
    return 0;
  }
  if (command == "prefs-set" && argc == 6) {
    FilePreferencesStore store(argv[2]);
    store.open(argv[3]).set(argv[4], std::string(argv[5]));
    return 0;
  }
  if (command == "--state-dir" && argc >= 3) {
    const std::filesystem::path folder = argv[2];
    std::string args;
    bool exitAtOnce = false;
    bool ignoreTerm = false;
    bool fail = false;
    for (int i = 1; i < argc; ++i) {
      args += std::string(argv[i]) + "\n";
      exitAtOnce = exitAtOnce || std::string_view(argv[i]) == "--exit-at-once";
      ignoreTerm = ignoreTerm || std::string_view(argv[i]) == "--ignore-term";
      if (std::string_view(argv[i]) == "--fail-if" && i + 1 < argc) fail = std::filesystem::exists(argv[i + 1]);
    }
    std::string input;
    char buffer[4096];
    for (ssize_t n; (n = ::read(0, buffer, sizeof buffer)) > 0;) input.append(buffer, static_cast<size_t>(n));
    write_file_atomically(folder / "args", args, 0600);
    write_file_atomically(folder / "options.json", input, 0600);
    if (exitAtOnce) return 0;
    if (fail) {
      std::fprintf(stderr, "norvale-tunnel: error: the tunnel cannot be configured: File exists\n"
                           "norvale-tunnel: info: stopped\n");
      return 4;
    }
    auto lock = LockedFile::try_lock(TunnelHostFiles::lock(folder), 0600);
    if (!lock.file) return 3;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    write_file_atomically(TunnelHostFiles::pid(folder), std::to_string(getpid()) + "\n", 0600);
    const std::optional<TunnelOptions> options = decodeTunnelOptions(input);
    const std::string state = options && options->contains("wgConfig") ? "protectedVpn" : "protectedDoH";
    ProviderSocketServer server;
    if (server.start(TunnelHostFiles::socket(folder), [state](const Bytes& message) -> std::optional<Bytes> {
          if (std::string(message.begin(), message.end()) == "getExtensionState") return bytes_of(state);
          return std::nullopt;
        })) {
      return 4;
    }
    int signal = 0;
    if (ignoreTerm) {
      for (;;) ::pause();  // SIGTERM stays blocked and pending
    }
    sigwait(&term, &signal);
    std::filesystem::remove(TunnelHostFiles::pid(folder));
    return 0;
  }
  std::fprintf(stderr, "usage: see the top of helper_main.cpp\n");
  return 64;
}
