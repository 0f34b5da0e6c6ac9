// Where the application keeps things: the folders the platform gives an application, and what
// its bundle says about itself. Production takes them from the user's XDG folders; tests put
// every root inside a temporary folder (CI runs as root: no test may touch a real system path).
//
//   home                 the user's home folder
//   application_support  the user's application-support folder ($XDG_DATA_HOME, ~/.local/share)
//   group_container      the app-group container shared with the tunnel host; none when the
//                        platform gives none (callers then fall back to application_support)
//   preferences          the root of the preference domains ($XDG_CONFIG_HOME/norvale/preferences)
//   runtime              per-session runtime files ($XDG_RUNTIME_DIR/norvale, else under temp)
//   temp                 temporary files ($TMPDIR, /tmp)
//   system_root          "/" in production; the system paths it writes are resolved under it
//   observed_root        the system it looks at (the system's programs, the machine's identity
//                        and model): "/" in production, also under a chosen state folder, which
//                        decides only where the application writes; the system root in tests
//   resources            the main bundle's resource folder (certificate authorities, scripts)
//   is_root              the process runs with user id 0 (tests decide it: CI runs as root)
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace norvale::app::platform {

struct AppEnvironment {
  std::filesystem::path home;
  std::filesystem::path application_support;
  std::optional<std::filesystem::path> group_container;
  std::filesystem::path preferences;
  std::filesystem::path runtime;
  std::filesystem::path temp;
  std::filesystem::path system_root;
  std::filesystem::path observed_root;
  std::filesystem::path resources;
  bool is_root = false;
  // The main bundle's identifier; none when the bundle has none.
  std::optional<std::string> bundle_identifier;
  // The bundle's short version string; none when it has none.
  std::optional<std::string> short_version;

  // The user's folders from HOME and the XDG variables (relative values are ignored, as the
  // XDG rules say), the container of `appGroup` under application_support, the resource folder
  // "resources" beside the program file, and the process's user id. The bundle fields are left
  // for the caller.
  static AppEnvironment production(const std::string& appGroup);
  // Every folder under `root` (the observed system too), with a container for `appGroup`, not
  // root; nothing is created.
  static AppEnvironment under_root(const std::filesystem::path& root, const std::string& appGroup);
  // The production environment with every folder it writes under `root` (a person's or a test's
  // chosen state folder): the resources, the user id and the observed system stay the program's.
  static AppEnvironment production_under(const std::filesystem::path& root, const std::string& appGroup);
  // `path` (absolute, as written for the real system) inside system_root.
  std::filesystem::path system_path(const std::filesystem::path& path) const;
  // `path` (absolute, as written for the real system) inside observed_root: a system program or
  // a file the application only reads.
  std::filesystem::path observed_path(const std::filesystem::path& path) const;
};

}  // namespace norvale::app::platform
