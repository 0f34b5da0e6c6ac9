// The system-log mirror of the support log: one line per entry, of the form
// "level/component: message", under the application's subsystem and a category. The message
// is always an argument of a constant format, never a format of its own.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace norvale::app::platform {

class SystemLog {
 public:
  virtual ~SystemLog() = default;
  // From any thread.
  virtual void write(std::string_view level, std::string_view component, std::string_view message) = 0;
};

// syslog(3) (the journal reads it) with the identity "<subsystem>/<category>".
class SyslogSystemLog final : public SystemLog {
 public:
  SyslogSystemLog(std::string subsystem, std::string category);
  ~SyslogSystemLog() override;
  void write(std::string_view level, std::string_view component, std::string_view message) override;

 private:
  std::string ident_;  // syslog keeps a pointer to it
};

// Keeps the lines in memory, for tests.
class RecordingSystemLog final : public SystemLog {
 public:
  void write(std::string_view level, std::string_view component, std::string_view message) override;
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace norvale::app::platform
