/*
 * Keeps every log line in three places: the system log at once, a ring in memory guarded by lock_
 * for snapshots, and a JSON Lines file written from the serial queue. log() builds the entry on
 * the caller's thread and trims the ring under lock_. It then posts the entry to ioQueue_, where
 * enqueueWrite appends it to pending_ and decides when writePending runs. writePending appends
 * through an open update handle when it can, rotates once the size limit is passed, and otherwise
 * writes the whole file. Everything after the ring is touched only on ioQueue_, so pending_,
 * handle_ and fileBytes_ need no lock.
 */
#include "support/support_log.h"

#include <cstdio>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/files.h"

namespace norvale::app::support {

namespace fs = std::filesystem;
using nlohmann::json;

SupportLogBuffer::SupportLogBuffer(fs::path folder, std::shared_ptr<const platform::Clocks> clocks,
                                   std::shared_ptr<platform::SystemLog> systemLog)
    : folder_(std::move(folder)),
      clocks_(std::move(clocks)),
      systemLog_(std::move(systemLog)),
      ioQueue_(std::string(queueLabel), clocks_) {}

SupportLogBuffer::~SupportLogBuffer() = default;

void SupportLogBuffer::log(std::string_view level, std::string_view component, std::string_view message) {
  // A wall clock set before 1970 counts as 1970 rather than wrapping around.
  const int64_t ms = platform::unix_ms(clocks_->wall_now());
  Entry entry{static_cast<uint64_t>(std::max<int64_t>(ms, 0)), std::string(level), std::string(component),
              std::string(message)};
  // Written outside lock_, so snapshot() and count() callers never wait on the system log.
  systemLog_->write(level, component, message);
  {
    std::lock_guard guard(lock_);
    // A copy goes into the ring because the entry itself is moved into the queued job below; the
    // loop keeps at most capacity entries, dropping the oldest.
    ring_.push_back(entry);
    while (ring_.size() > capacity) ring_.pop_front();
  }
  // Only the exact lowercase levels "warning" and "error" force a write; every other level waits
  // for the batch rules.
  const bool urgent = level == "warning" || level == "error";
  ioQueue_.post([this, entry = std::move(entry), urgent] { enqueueWrite(entry, urgent); });
}

std::vector<SupportLogBuffer::Entry> SupportLogBuffer::snapshot(size_t limit) const {
  std::lock_guard guard(lock_);
  // A limit of 0 gives an empty vector, and a limit above the ring's size gives the whole ring:
  // with 3 entries and a limit of 10, n is 3.
  const size_t n = std::min(limit, ring_.size());
  return std::vector<Entry>(ring_.end() - static_cast<std::ptrdiff_t>(n), ring_.end());
}

size_t SupportLogBuffer::count() const {
  std::lock_guard guard(lock_);
  return ring_.size();
}

namespace {

// ISO 8601 in UTC with whole seconds: 2025-01-31T08:05:09Z.
std::string iso8601(uint64_t wallMs) {
  using namespace std::chrono;
  // Milliseconds are truncated to whole seconds, so 1,500 ms and 1,999 ms both print as second 1.
  const sys_seconds t{seconds(static_cast<int64_t>(wallMs / 1000))};
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  // Subtracting the day's start leaves the time of day, always in [0, 24 h).
  const hh_mm_ss<seconds> hms(t - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return text;
}

}  // namespace

std::string SupportLogBuffer::renderedText(size_t limit) const {
  std::string text;
  for (const Entry& e : snapshot(limit)) {
    // The separator goes before every entry but the first, so the text never ends in a line feed.
    if (!text.empty()) text += '\n';
    text += iso8601(e.wallMs);
    text.append(" [").append(e.level).append("] ").append(e.component).append(": ").append(e.message);
  }
  return text;
}

void SupportLogBuffer::flush() {
  // Runs on the serial queue and blocks until done, so entries posted by earlier log() calls are
  // already in pending_.
  ioQueue_.sync([this] { writePending(); });
}

void SupportLogBuffer::stopWritingFiles() {
  ioQueue_.sync([this] {
    // Jobs posted before this one still run and may write; every enqueueWrite after it returns at
    // the filesStopped_ check.
    filesStopped_ = true;
    pending_.clear();
    pendingCount_ = 0;
    handle_.reset();
  });
}

fs::path SupportLogBuffer::logFileURL() const {
  std::error_code ec;
  // Errors, including a folder that already exists, stay in ec; the path is returned either way.
  fs::create_directories(folder_, ec);
  return folder_ / fileName;
}

std::string SupportLogBuffer::encodeEntry(const Entry& entry) {
  const json j = {{"wall_ms", entry.wallMs},
                  {"level", entry.level},
                  {"component", entry.component},
                  {"message", entry.message}};
  // A dump with indent -1 has no line breaks, and line feeds inside strings are escaped, so each
  // entry is exactly one JSONL line.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<SupportLogBuffer::Entry> SupportLogBuffer::decodeEntry(std::string_view line) {
  // With exceptions off, malformed input yields a discarded value instead of throwing.
  const json j = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto wall = j.find("wall_ms");
  const auto level = j.find("level");
  const auto component = j.find("component");
  const auto message = j.find("message");
  if (wall == j.end() || level == j.end() || component == j.end() || message == j.end()) return std::nullopt;
  // is_number_unsigned rejects negative and fractional wall_ms; extra keys are ignored.
  if (!wall->is_number_unsigned() || !level->is_string() || !component->is_string() || !message->is_string()) {
    return std::nullopt;
  }
  return Entry{wall->get<uint64_t>(), level->get<std::string>(), component->get<std::string>(),
               message->get<std::string>()};
}

// ---- on ioQueue_ ----

void SupportLogBuffer::enqueueWrite(const Entry& entry, bool urgent) {
  if (filesStopped_) return;
  pending_ += encodeEntry(entry);
  pending_ += '\n';
  ++pendingCount_;
  const platform::Nanos now = clocks_->monotonic_now();
  // A write through flush() does not move lastFlush_, and it starts at zero, so until the first
  // write here the age is measured from monotonic time zero.
  if (urgent || pendingCount_ >= batchLines || now - lastFlush_ > batchAge) {
    writePending();
    lastFlush_ = now;
  }
}

void SupportLogBuffer::writePending() {
  // Nothing pending, or files stopped: no file is opened or created.
  if (pendingCount_ == 0 || filesStopped_) return;
  openHandleIfNeeded();
  // Rotation is checked before writing, so one batch may take the file past the limit and the next
  // batch rotates it.
  if (fileBytes_ > rotateAboveBytes) rotateLogFile();
  if (handle_) {
    handle_->clear();
    // clear() drops a failure state left by an earlier write, and seeking to the end appends the
    // batch after the existing content.
    handle_->seekp(0, std::ios::end);
    handle_->write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
    handle_->flush();
    fileBytes_ += pending_.size();  // counted whether or not the write worked
  } else {
    // Reached when no file exists yet or it was just rotated away: the batch becomes the whole new
    // file, and the next batch opens it for update.
    platform::write_file_atomically(logFileURL(), pending_);
    fileBytes_ = pending_.size();
  }
  pending_.clear();
  pendingCount_ = 0;
}

void SupportLogBuffer::openHandleIfNeeded() {
  if (handle_) return;
  const fs::path path = logFileURL();
  // Opening for update fails when the file does not exist; the whole-file write creates it.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!file.is_open()) return;
  handle_ = std::move(file);
  std::error_code ec;
  // fileBytes_ starts from the real size, so lines written by earlier runs count toward rotation;
  // a size error counts as 0.
  const uintmax_t size = fs::file_size(path, ec);
  fileBytes_ = ec ? 0 : static_cast<uint64_t>(size);
}

void SupportLogBuffer::rotateLogFile() {
  if (handle_) handle_->close();
  handle_.reset();
  std::error_code ec;
  // The older backup is removed first so the rename has nothing in its way; errors from both steps
  // are ignored.
  fs::remove(folder_ / previousFileName, ec);
  fs::rename(folder_ / fileName, folder_ / previousFileName, ec);
  fileBytes_ = 0;
}

std::string quotedForLog(std::string_view text) {
  // Dumping a JSON string adds the quotes and escapes, and the replace handler turns invalid UTF-8
  // into U+FFFD.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace norvale::app::support
