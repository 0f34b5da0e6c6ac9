/*
 * Decides at start-up whether this process gives way to another instance of the same application.
 * decideSingleInstance tries the exclusive file lock first. Only when the lock cannot be taken at
 * all does it fall back to the running-applications check, through findOtherInstance and
 * isElderInstance. On success the lock handle is passed out inside the decision, for the caller to
 * hold.
 */
#include "single_instance.h"

#include <string>
#include <system_error>

#include "v2_constants.h"

namespace norvale::app {

namespace fs = std::filesystem;

namespace SingleInstanceLock {

fs::path lockFileURL(const platform::AppEnvironment& env) {
  if (env.group_container) return *env.group_container / V2Constants::instanceLockFileName;
  return env.application_support / "Norvale" / V2Constants::instanceLockFileName;
}

LockOutcome acquire(const fs::path& lockFile) {
  std::error_code ec;
  fs::create_directories(lockFile.parent_path(), ec);
  // Each lock outcome maps onto one LockOutcome kind. Only acquired carries a handle.
  auto attempt = platform::LockedFile::try_lock(lockFile, 0644);
  switch (attempt.outcome) {
    case platform::LockedFile::Outcome::acquired:
      return {LockOutcome::acquired, std::move(attempt.file)};
    case platform::LockedFile::Outcome::held_elsewhere:
      return {LockOutcome::heldByAnotherInstance, std::nullopt};
    case platform::LockedFile::Outcome::unavailable:
      break;
  }
  return {LockOutcome::unavailable, std::nullopt};
}

}  // namespace SingleInstanceLock

std::optional<platform::RunningApplication> findOtherInstance(platform::Workspace& workspace,
                                                              const platform::AppEnvironment& env) {
  const std::string own = env.bundle_identifier.value_or(std::string(V2Constants::appBundleId));
  const int ownPid = workspace.current_application().pid;
  for (auto& app : workspace.running_applications()) {
    // Applications without a bundle identifier cannot match and are skipped. Comparing the pid
    // leaves this process out.
    if (!app.bundle_identifier) continue;
    if (*app.bundle_identifier == own && app.pid != ownPid) return app;
  }
  return std::nullopt;
}

bool isElderInstance(const platform::RunningApplication& other, const platform::RunningApplication& current) {
  // Launch dates decide only when both are present and differ. Otherwise the lower pid wins: with
  // equal dates, pids 300 and 512 make 300 the elder.
  if (other.launch_date && current.launch_date && *other.launch_date != *current.launch_date) {
    return *other.launch_date < *current.launch_date;
  }
  return other.pid < current.pid;
}

InstanceDecision decideSingleInstance(const platform::AppEnvironment& env, platform::Workspace& workspace,
                                      support::SupportLogBuffer& log) {
  auto outcome = SingleInstanceLock::acquire(SingleInstanceLock::lockFileURL(env));
  switch (outcome.kind) {
    case SingleInstanceLock::LockOutcome::acquired:
      return InstanceDecision{false, std::move(outcome.handle), std::nullopt};
    case SingleInstanceLock::LockOutcome::heldByAnotherInstance: {
      const auto other = findOtherInstance(workspace, env);
      // When the holder is not found among the running applications, the log shows pid -1 and
      // nothing is activated, yet this instance still yields.
      log.info("Instance", "another Norvale instance holds the lock (pid " + std::to_string(other ? other->pid : -1) +
                               ") \u2014 yielding");
      log.flush();  // the line must be in the file before the process ends
      if (other) workspace.activate(*other);
      return InstanceDecision{true, std::nullopt, other ? std::optional<int>(other->pid) : std::nullopt};
    }
    case SingleInstanceLock::LockOutcome::unavailable:
      break;
  }
  log.warn("Instance", "instance lock unavailable \u2014 falling back to the NSWorkspace check");
  const auto other = findOtherInstance(workspace, env);
  // Without the lock, this instance yields only to an elder instance that still exists. Of two
  // instances in that state, the younger yields. Otherwise it runs on with no handle.
  if (other && workspace.process_exists(other->pid) && isElderInstance(*other, workspace.current_application())) {
    log.info("Instance", "yielding to the elder instance (pid " + std::to_string(other->pid) + ")");
    log.flush();
    workspace.activate(*other);
    return InstanceDecision{true, std::nullopt, other->pid};
  }
  return InstanceDecision{false, std::nullopt, std::nullopt};
}

}  // namespace norvale::app
