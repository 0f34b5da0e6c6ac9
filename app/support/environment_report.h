// MacEnvironmentReport: the picture of the machine's network and protection environment that a
// support report carries, read from system tools, the app-group preferences and the identity and
// trust services, with what identifies the user or the network redacted before it leaves.
//
//   snapshotJSON(app)   always exactly 20 keys (pretty-printed, keys sorted at every level):
//                       the application's facts, "mac_model", resolver categories and count,
//                       network services and their DNS, active interfaces, the default route's
//                       interface, the first 60 lines of resolver state, DNS-related profiles and
//                       processes, five proxy switches, the private-relay check, the certificate
//                       status and the TLS-interception advisory. "{}" only if serialising fails.
//   systemLogTail(hours, maxLines)
//                       the application's system-log lines of the last hours, sanitised, or one
//                       fixed line saying why there are none; an account that may not read the
//                       system's lines (the tunnel host's) gets that line first, then its own; a
//                       log tool that cannot start gives the one line "(system log unavailable:
//                       <why>)".
//   sanitize(text)      MAC, IPv4 and IPv6 addresses (each whole, in any of its forms, also glued
//                       to a word: "peer_192.0.2.7", "wg2001:db8::1") and user folder names
//                       ("/Users/<name>", "/home/<name>") blanked, the TLS server
//                       name after a blanked address ("[ip]#dns.corp.example") too, then the
//                       first named value ("search domain[0] : corp.example") redacted unless it
//                       is one of the kept domains (in a system-log line, the first after the
//                       line's time, "ident[pid]:" and "level/Component:" prefix);
//                       on the Linux resolver tool's "DNS Domain:" and "DNSSEC NTA:" lines,
//                       which list them all, each domain is judged by itself (and so on the
//                       indented lines that continue those lists, which resolverState knows as
//                       such). Callers sanitise line by line.
//   classifyResolver(text, anycast)
//                       a resolver address reduced to one of 17 categories ("private", ...).
// Both are hand-written scanners, linear in their input: they run over other programs' output.
//
// Tools: each is an argument vector (never a shell string) with its own deadline, run one after
// another on the calling thread through the process runner; at the deadline it gets SIGTERM, a
// short grace later SIGKILL, and is always reaped; what it wrote before is used. A tool that is
// missing, cannot start or writes text that is not UTF-8 counts as having written nothing, and
// its key takes its empty value (an empty list or text, false, or the tool's fixed message).
// Names read from one tool's output reach the next tool only as arguments of its own.
// The tool table is a setting: the reference tools (scutil, networksetup, ifconfig, route,
// profiles, ps, log) or the Linux tools of the same meaning (resolvectl, ip, ps, journalctl),
// whose output the same rules read in their own format; where Linux has none the entry is empty.
//
// Every operation blocks while its tools run: call it off the main loop. Nothing is logged and
// nothing fails; the object is immutable after construction and may be used from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clocks.h"
#include "platform/environment.h"
#include "platform/preferences.h"
#include "platform/process_runner.h"
#include "support/tls_interception_advisory.h"
#include "v2_constants.h"

namespace norvale::app::support {

// Which program's output a tool entry reads.
enum class ToolFormat {
  reference,  // the reference system's tool, as the rules describe its output
  linuxTool,  // the Linux tool of the same meaning
};

struct EnvironmentTool {
  std::vector<std::string> argv{};  // argv[0] is the program's path; empty: no such tool here
  std::chrono::milliseconds deadline{10'000};
  ToolFormat format = ToolFormat::reference;
};

struct EnvironmentReportSettings {
  EnvironmentTool resolverState;     // resolver configuration: servers, and the state lines
  EnvironmentTool networkServices;   // the network services, one a line
  EnvironmentTool serviceDnsServers; // a service's DNS servers; the service's name is appended
  EnvironmentTool interfaces;        // interfaces and their addresses
  EnvironmentTool defaultRoute;      // the default route
  EnvironmentTool profiles;          // configuration profiles
  EnvironmentTool processes;         // running process names
  EnvironmentTool proxies;           // proxy switches
  // The log tail's argument vector for the last `hours` hours; empty: no such tool here.
  std::function<std::vector<std::string>(int hours)> logTail;
  // Whether this account may read the system's log lines, where the tunnel host's are; empty: it
  // may. When it may not, the tail says so instead of looking complete.
  std::function<bool()> systemLogReadable;
  std::chrono::milliseconds logTailDeadline{25'000};
  std::chrono::milliseconds killGrace{1'000};  // from SIGTERM to SIGKILL
  size_t maxOutputBytes = 8 << 20;             // per tool; the rest is read and dropped
  std::filesystem::path modelFile;             // the machine's model name; empty: "unknown"
  std::array<std::string, 4> anycastServers = DeploymentSettings{}.anycastServers;

  // The reference system's tools at their own paths, as the rules were written for.
  static EnvironmentReportSettings referenceTools();
  // This system's tools: resolvectl, ip, ps and journalctl (of the system `env` observes),
  // nothing for services, profiles and proxies; the model from the firmware's product name.
  static EnvironmentReportSettings linuxTools(const platform::AppEnvironment& env, const DeploymentSettings& deployment);
};

// What the report reads of the application. The functions are called on the report's thread.
struct EnvironmentSources {
  platform::PreferencesStore& preferences;
  std::shared_ptr<const platform::Clocks> clocks;
  const TlsInterceptionAdvisory& advisory;
  platform::ProcessRunner& runner;
  std::function<bool()> rootTrustedLocally;  // the root authority's local trust
  std::function<bool()> mtlsReady;           // a client identity can be loaded
};

class MacEnvironmentReport {
 public:
  struct AppFacts {
    std::string protectionStatus;              // "protected" or "disabled"
    std::string extensionState;                // the extension state's case name
    std::vector<std::string> conflictingApps;  // display names
    std::string loginItemStatus;               // "enabled", "not_registered", ...
  };

  static constexpr size_t resolverStateLines = 60;
  static constexpr size_t serviceLimit = 12;
  static constexpr size_t listLimit = 40;  // profiles and processes
  static constexpr std::string_view logPredicate =
      "subsystem == 'com.norvale.Norvale' OR process == 'Norvale' OR process == 'com.norvale.Norvale.network-extension'";

  MacEnvironmentReport(EnvironmentSources sources, EnvironmentReportSettings settings);

  std::string snapshotJSON(const AppFacts& app) const;
  std::vector<std::string> systemLogTail(int hours, size_t maxLines) const;
  // One tool's standard output as UTF-8 text; empty when it is missing, cannot start or is not
  // UTF-8. A tool stopped at its deadline gives what it wrote before.
  std::string runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) const;
  // The same; when the tool could not start at all, why, in `whyNotRun`.
  std::string runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds deadline,
                         std::string& whyNotRun) const;

  static std::string sanitize(std::string_view text);
  // sanitize's first steps alone: MAC, IPv4 and IPv6 addresses and user folder names.
  static std::string redactAddresses(std::string_view text);
  static std::string classifyResolver(std::string_view text, const std::array<std::string, 4>& anycastServers);

  // ---- the rules over each tool's output, exposed for tests and the fuzz target ----
  struct Nameservers {
    std::vector<std::string> categories;  // distinct, in order of first appearance
    int64_t count = 0;                    // entries, duplicates included
  };
  static Nameservers nameservers(std::string_view output, ToolFormat format, const std::array<std::string, 4>& anycast);
  static std::vector<std::string> networkServices(std::string_view output);
  static std::vector<std::string> activeInterfaces(std::string_view output, ToolFormat format);
  static std::string primaryInterface(std::string_view output, ToolFormat format);
  static std::vector<std::string> resolverState(std::string_view output);
  static std::string serviceDnsLine(std::string_view service, std::string_view output,
                                    const std::array<std::string, 4>& anycast);
  static std::vector<std::string> configurationProfiles(std::string_view output);
  static std::vector<std::string> dnsRelatedProcesses(std::string_view output, ToolFormat format);
  struct ProxySettings {
    bool http = false, https = false, socks = false, pac = false, pacDiscovery = false;
    bool operator==(const ProxySettings&) const = default;
  };
  static ProxySettings proxySettings(std::string_view output);
  // True when the (sanitised) resolver state names a private-relay ingress host; none otherwise.
  static std::optional<bool> privateRelayEnabled(const std::vector<std::string>& resolverStateLines);
  // The tail of the log tool's output; when the system's lines could not be read, the fixed line
  // saying so comes first and the output's last lines after it, maxLines in all (at least the one).
  static std::vector<std::string> logTailLines(std::string_view output, int hours, size_t maxLines,
                                               bool systemLinesReadable = true);
  // Whole seconds since the advisory's stamp in the suite; -1 when there is none, it cannot be
  // read, or it lies in the future.
  static int64_t advisoryAgeSeconds(platform::PreferencesStore& preferences, platform::Date now);

 private:
  std::string run(const EnvironmentTool& tool, const std::vector<std::string>& extra = {}) const;
  std::string macModel() const;

  EnvironmentSources sources_;
  const EnvironmentReportSettings settings_;
};

}  // namespace norvale::app::support
