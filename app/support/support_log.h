// SupportLogBuffer: the application's only logger. Every component calls log(level,
// component, message); each line goes three ways:
//   - to the system log at once, as "level/component: message";
//   - into a memory ring of the last 2,000 entries (the log viewer and support reports read it);
//   - into the JSON Lines file "support-log.jsonl" of its folder, written on the serial queue
//     "com.norvale.v2.supportlog" in batches: a line waits in memory until a "warning" or
//     "error" line comes, 50 lines are pending, or more than 10 s of awake (monotonic) time
//     passed since the last write — or until flush(). Above 2,097,152 bytes the file becomes
//     "support-log.1.jsonl" (replacing the one before) and a new file starts.
// The logger reports nothing about itself: a file error drops that batch and the next batch
// tries again; the ring and the system log still get every line. Pending lines are written only
// by those rules: the program calls flush() before it exits. Once the complete uninstall is
// about to remove the log's folder (stopWritingFiles), no line reaches a file again.
//
// log() may be called from any thread and never waits for the file. flush() waits for the
// queue and must not be called on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clocks.h"
#include "platform/runtime.h"
#include "platform/system_log.h"

namespace norvale::app::support {

class SupportLogBuffer {
 public:
  struct Entry {
    uint64_t wallMs = 0;  // wall-clock time of the log call, milliseconds since 1970
    std::string level;
    std::string component;
    std::string message;
    bool operator==(const Entry&) const = default;
  };

  static constexpr size_t capacity = 2000;
  static constexpr size_t batchLines = 50;
  static constexpr std::chrono::seconds batchAge{10};
  static constexpr uint64_t rotateAboveBytes = 2'097'152;
  static constexpr std::string_view queueLabel = "com.norvale.v2.supportlog";
  static constexpr std::string_view fileName = "support-log.jsonl";
  static constexpr std::string_view previousFileName = "support-log.1.jsonl";

  // `folder` is the folder "Norvale" of the user's application-support folder.
  SupportLogBuffer(std::filesystem::path folder, std::shared_ptr<const platform::Clocks> clocks,
                   std::shared_ptr<platform::SystemLog> systemLog);
  ~SupportLogBuffer();
  SupportLogBuffer(const SupportLogBuffer&) = delete;
  SupportLogBuffer& operator=(const SupportLogBuffer&) = delete;

  void log(std::string_view level, std::string_view component, std::string_view message);
  void info(std::string_view component, std::string_view message) { log("info", component, message); }
  void warn(std::string_view component, std::string_view message) { log("warning", component, message); }
  void error(std::string_view component, std::string_view message) { log("error", component, message); }

  // The last `limit` entries of the ring (all when fewer), oldest first.
  std::vector<Entry> snapshot(size_t limit) const;
  size_t count() const;
  // The last `limit` entries as "2025-01-31T08:05:09Z [level] component: message" lines joined
  // by line feeds, without one after the last.
  std::string renderedText(size_t limit) const;
  // Writes every pending line and returns once it is in the file.
  void flush();
  // The complete uninstall removes the log's folder next: pending lines are dropped and no later
  // line (nor a flush) writes a file, so nothing removed comes back; the ring and the system log
  // still get every line. Waits for the queue, as flush() does.
  void stopWritingFiles();

  // The log file's path; creates its folder (a failure is ignored).
  std::filesystem::path logFileURL() const;
  // The file writer's queue (tests wait on it with sync).
  platform::SerialQueue& ioQueue() { return ioQueue_; }

  // One compact JSON object with "wall_ms", "level", "component", "message". Bytes that are
  // not UTF-8 become U+FFFD, so every line reaches the file.
  static std::string encodeEntry(const Entry& entry);
  // An entry from one line; all four keys are required. Nothing for anything else.
  static std::optional<Entry> decodeEntry(std::string_view line);

 private:
  // On ioQueue_ only.
  void enqueueWrite(const Entry& entry, bool urgent);
  void writePending();
  void openHandleIfNeeded();
  void rotateLogFile();

  const std::filesystem::path folder_;
  const std::shared_ptr<const platform::Clocks> clocks_;
  const std::shared_ptr<platform::SystemLog> systemLog_;

  mutable std::mutex lock_;
  std::deque<Entry> ring_;  // guarded by lock_

  std::string pending_;      // ioQueue_ only, as are the fields below
  size_t pendingCount_ = 0;
  platform::Nanos lastFlush_{0};
  std::optional<std::fstream> handle_;
  uint64_t fileBytes_ = 0;
  bool filesStopped_ = false;

  // Last: destroyed (and drained) first, while everything its jobs touch still exists.
  platform::SerialQueue ioQueue_;
};

// A text from outside (a server's, a file's) for a log line: in double quotes, with control
// characters and quotes escaped and bytes that are not UTF-8 replaced, so it cannot forge a line.
std::string quotedForLog(std::string_view text);

}  // namespace norvale::app::support
