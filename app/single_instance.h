// The process entry's single-instance rule: one instance of the application runs per user.
//
// The entry takes an exclusive, non-blocking lock on "instance.lock" in the app-group
// container (in "Norvale" of the application-support folder when there is no container).
// When another instance holds it, this one logs, flushes the support log, activates the other
// and exits with status 0. When the lock cannot be taken at all, it yields only to an elder
// instance that still runs (earlier launch date, else lower process id) and otherwise runs
// without the lock. The lock is held for the whole life of the process; the kernel drops it
// when the process ends, also on a crash. The file is created empty (0644), never written and
// never deleted.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/environment.h"
#include "platform/file_lock.h"
#include "platform/workspace.h"
#include "support/support_log.h"

namespace norvale::app {

namespace SingleInstanceLock {

using Handle = platform::LockedFile;

struct LockOutcome {
  enum Kind { acquired, heldByAnotherInstance, unavailable };
  Kind kind;
  std::optional<Handle> handle;  // with acquired
};

std::filesystem::path lockFileURL(const platform::AppEnvironment& env);
// Creates the folder (a failure is ignored: the open decides), then opens and locks.
LockOutcome acquire(const std::filesystem::path& lockFile);

}  // namespace SingleInstanceLock

// The first running application, in the workspace's order, with this application's bundle
// identifier ("com.norvale.Norvale" when the bundle has none) and another process id.
std::optional<platform::RunningApplication> findOtherInstance(platform::Workspace& workspace,
                                                              const platform::AppEnvironment& env);
// `other` started before `current`; with a launch date missing or the two equal, the lower
// process id is the elder.
bool isElderInstance(const platform::RunningApplication& other, const platform::RunningApplication& current);

// What the entry decided before any application object exists.
struct InstanceDecision {
  bool yield = false;  // exit now with status 0
  std::optional<SingleInstanceLock::Handle> instanceLockHandle;  // keep for the life of the process
  std::optional<int> yieldedTo{};  // with yield: the other instance's process id, when it was found
};
InstanceDecision decideSingleInstance(const platform::AppEnvironment& env, platform::Workspace& workspace,
                                      support::SupportLogBuffer& log);

}  // namespace norvale::app
