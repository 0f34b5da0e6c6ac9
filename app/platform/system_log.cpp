/*
 * Two log sinks: one formats each entry into syslog under an identity string kept for the log's
 * lifetime, the other appends the same "level/component: message" line to a mutex-guarded vector.
 */
#include "platform/system_log.h"

#include <syslog.h>

namespace norvale::app::platform {

SyslogSystemLog::SyslogSystemLog(std::string subsystem, std::string category)
    : ident_(std::move(subsystem) + "/" + std::move(category)) {
  // openlog keeps the pointer rather than a copy, so ident_ must stay unchanged while the log is
  // open; the settings are process-wide.
  openlog(ident_.c_str(), LOG_PID, LOG_USER);
}

SyslogSystemLog::~SyslogSystemLog() { closelog(); }

void SyslogSystemLog::write(std::string_view level, std::string_view component, std::string_view message) {
  // The same priority for every level, as the log's default type; the texts are arguments only.
  const std::string l(level), c(component), m(message);
  syslog(LOG_NOTICE, "%s/%s: %s", l.c_str(), c.c_str(), m.c_str());
}

void RecordingSystemLog::write(std::string_view level, std::string_view component, std::string_view message) {
  // The line is built before locking, so the lock covers only the push.
  std::string line;
  line.append(level).append("/").append(component).append(": ").append(message);
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> RecordingSystemLog::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

}  // namespace norvale::app::platform
