/*
 * Builds the set of folders the application uses, either from HOME and the XDG variables or
 * entirely under one chosen root. production reads the environment each time it is called, and
 * under_root derives every folder from a single path. production_under takes the writable folders
 * from the root and keeps the resource folder, user id and observed root from production.
 * system_path and observed_path then place an absolute system path under the matching root.
 */
#include "platform/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace norvale::app::platform {

namespace fs = std::filesystem;

namespace {

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // A relative or empty value counts as unset. For example, XDG_DATA_HOME=data falls back to
  // ~/.local/share.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

fs::path home_folder() {
  if (auto home = absolute_env("HOME")) return *home;
  // Used only when HOME is unset or relative. "/" is the last resort, so home is never empty.
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

}  // namespace

AppEnvironment AppEnvironment::production(const std::string& appGroup) {
  AppEnvironment env;
  env.home = home_folder();
  env.application_support = absolute_env("XDG_DATA_HOME").value_or(env.home / ".local/share");
  env.group_container = env.application_support / "group-containers" / appGroup;
  env.preferences = absolute_env("XDG_CONFIG_HOME").value_or(env.home / ".config") / "norvale" / "preferences";
  env.temp = absolute_env("TMPDIR").value_or("/tmp");
  if (auto runtime = absolute_env("XDG_RUNTIME_DIR")) {
    env.runtime = *runtime / "norvale";
  } else {
    // Without a runtime folder, the user id keeps users of one temp folder apart, for example
    // /tmp/norvale-1000.
    env.runtime = env.temp / ("norvale-" + std::to_string(getuid()));
  }
  env.system_root = "/";
  env.observed_root = "/";
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  // If the program's path cannot be read, resources is looked for under the working folder
  // instead.
  env.resources = (ec ? fs::current_path(ec) : program.parent_path()) / "resources";
  env.is_root = getuid() == 0;
  return env;
}

AppEnvironment AppEnvironment::under_root(const fs::path& root, const std::string& appGroup) {
  AppEnvironment env;
  env.home = root / "home";
  env.application_support = env.home / ".local/share";
  env.group_container = env.application_support / "group-containers" / appGroup;
  env.preferences = env.home / ".config/norvale/preferences";
  env.runtime = root / "run/norvale";
  env.temp = root / "tmp";
  env.system_root = root / "system";
  // Tests look at the same tree they write, unlike production_under.
  env.observed_root = env.system_root;
  env.resources = root / "resources";
  return env;
}

AppEnvironment AppEnvironment::production_under(const fs::path& root, const std::string& appGroup) {
  const AppEnvironment real = production(appGroup);
  AppEnvironment env = under_root(root, appGroup);
  env.resources = real.resources;
  env.is_root = real.is_root;
  env.observed_root = real.observed_root;
  return env;
}

// relative_path strips the leading root. For example, /etc/hosts with system_root /x/system
// becomes /x/system/etc/hosts.
fs::path AppEnvironment::system_path(const fs::path& path) const { return system_root / path.relative_path(); }

fs::path AppEnvironment::observed_path(const fs::path& path) const { return observed_root / path.relative_path(); }

}  // namespace norvale::app::platform
