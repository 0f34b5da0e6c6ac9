#include "platform/workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace norvale::app::platform {

namespace {

// The first 4 KiB of a file with one read: the watch reads a few files of every process every few
// seconds, so no stream and no buffer on the heap.
std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[4096];
  const ssize_t got = ::read(fd, buffer, sizeof(buffer));
  ::close(fd);
  if (got < 0) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(got));
}

template <class N>
std::optional<N> parse_number(std::string_view text) {
  N value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The program file of a process; a replaced file reads "<path> (deleted)".
std::optional<std::string> program_of(int pid) {
  char link[PATH_MAX];
  const ssize_t length = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), link, sizeof(link));
  if (length <= 0) return std::nullopt;
  std::string target(link, static_cast<size_t>(length));
  constexpr std::string_view deleted = " (deleted)";
  if (target.ends_with(deleted)) target.resize(target.size() - deleted.size());
  return target;
}

// The command line's arguments, the program's name first. Empty for a process whose memory is
// gone (it is ending) and for a kernel thread.
std::vector<std::string> command_line_of(int pid) {
  std::vector<std::string> arguments;
  const auto line = read_small_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!line || line->empty() || line->front() == '\0') return arguments;
  for (size_t start = 0; start < line->size();) {
    const size_t end = std::min(line->find('\0', start), line->size());
    arguments.push_back(line->substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

}  // namespace

std::optional<uint64_t> parse_proc_stat_start_ticks(std::string_view line) {
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  // Fields 3 (state) onwards, separated by single spaces; the start time is field 22.
  constexpr int kStartTimeField = 22;
  int field = 2;
  while (!rest.empty()) {
    if (rest.front() != ' ') return std::nullopt;
    rest.remove_prefix(1);
    const size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view token = rest.substr(0, end);
    if (token.empty()) return std::nullopt;
    rest.remove_prefix(end);
    if (++field == kStartTimeField) return parse_number<uint64_t>(token);
  }
  return std::nullopt;
}

std::optional<int64_t> parse_proc_stat_boot_time(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    if (line.starts_with("btime ")) return parse_number<int64_t>(line.substr(6));
    pos = end + 1;
  }
  return std::nullopt;
}

ProcWorkspace::ProcWorkspace(std::string bundle_identifier,
                             std::map<std::string, std::string, std::less<>> program_identifiers,
                             std::string own_helper_argument)
    : bundle_identifier_(std::move(bundle_identifier)),
      program_identifiers_(std::move(program_identifiers)),
      own_helper_argument_(std::move(own_helper_argument)),
      own_program_(program_of(getpid()).value_or("")),
      ticks_per_second_(sysconf(_SC_CLK_TCK)) {
  std::ifstream in("/proc/stat");
  std::stringstream text;
  text << in.rdbuf();
  boot_time_seconds_ = parse_proc_stat_boot_time(text.str());
}

std::optional<Date> ProcWorkspace::launch_date_of(int pid) const {
  if (!boot_time_seconds_ || ticks_per_second_ <= 0) return std::nullopt;
  const auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const auto ticks = parse_proc_stat_start_ticks(*stat);
  if (!ticks) return std::nullopt;
  using namespace std::chrono;
  const auto since_boot = duration_cast<Date::duration>(
      duration<double>(static_cast<double>(*ticks) / static_cast<double>(ticks_per_second_)));
  return Date(seconds(*boot_time_seconds_)) + since_boot;
}

std::vector<RunningApplication> ProcWorkspace::running_applications() {
  std::vector<int> pids;
  if (DIR* dir = opendir("/proc")) {
    while (const dirent* entry = readdir(dir)) {
      if (auto pid = parse_number<int>(entry->d_name); pid && *pid > 0) pids.push_back(*pid);
    }
    closedir(dir);
  }
  std::sort(pids.begin(), pids.end());
  const uid_t uid = getuid();
  std::vector<RunningApplication> apps;
  for (int pid : pids) {
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) continue;
    RunningApplication app;
    app.pid = pid;
    const auto program = program_of(pid);
    if (st.st_uid == uid && program && !own_program_.empty() && *program == own_program_) {
      app.bundle_identifier = bundle_identifier_;
    } else if (!program_identifiers_.empty()) {
      // Known programs count whoever runs them (their daemons run as root); another user's
      // program file cannot be read, its command line can. The command line is read after the
      // program file: a process that ends between the two reads shows no command line, and
      // counts as what it is then, ending, not as a program whose first argument is not ours.
      const std::vector<std::string> arguments = command_line_of(pid);
      const std::string name = arguments.empty() ? std::string()
                               : program        ? std::filesystem::path(*program).filename().string()
                                                : std::filesystem::path(arguments.front()).filename().string();
      const bool ownHelper = !own_helper_argument_.empty() && arguments.size() > 1 &&
                             arguments[1].starts_with(own_helper_argument_);
      if (const auto known = program_identifiers_.find(name); known != program_identifiers_.end() && !ownHelper) {
        app.bundle_identifier = known->second;
      }
    }
    if (st.st_uid != uid && !app.bundle_identifier) continue;
    app.launch_date = launch_date_of(pid);
    apps.push_back(std::move(app));
  }
  return apps;
}

RunningApplication ProcWorkspace::current_application() {
  const int pid = getpid();
  return RunningApplication{pid, bundle_identifier_, launch_date_of(pid)};
}

void ProcWorkspace::activate(const RunningApplication&) {}

bool ProcWorkspace::process_exists(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

}  // namespace norvale::app::platform
