/*
 * Classifies journal lines and picks upload batches without keeping any state. Level words and
 * event keys are lower-cased and matched against fixed lists. select_for_upload and commit_cursor
 * work as a pair: the first proposes a batch and a next cursor, and the second stores that cursor
 * only after a 2xx answer.
 */
#include "journal.h"

#include <algorithm>
#include <array>
#include <string>

#include "utf8.h"

namespace norvale::journal {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains_any(std::string_view key, std::span<const std::string_view> markers) {
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view m) { return key.find(m) != std::string_view::npos; });
}

// Error markers are tested before warning markers, so "keystore_wedged" is Error although it also
// contains the warning marker "wedge".
constexpr std::array<std::string_view, 5> kErrorMarkers = {"faulted", "fd_dead", "stub_core_active",
                                                           "keystore_wedged", "persistent"};
constexpr std::array<std::string_view, 10> kWarningMarkers = {"suppressed", "fail",     "wedge",    "unclean",
                                                              "throttle",   "breaker",  "rejected", "conflict",
                                                              "unenrolled", "intercepted"};

}  // namespace

Level Level::for_upload(std::string_view word) {
  const std::string w = ascii_lower(utf8::trim(word));
  if (w == "trace" || w == "debug" || w == "verbose") return Debug;
  if (w == "warn" || w == "warning") return Warning;
  if (w == "error" || w == "fatal" || w == "critical" || w == "assert" || w == "severe") return Error;
  return Info;
}

std::string_view Level::wire_text() const {
  switch (value_) {
    case Debug: return "debug";
    case Info: return "info";
    case Warning: return "warning";
    case Error: return "error";
  }
  // Reached only by a value outside the four enumerators, which reads as "info".
  return "info";
}

Level core_event_level(std::string_view event_key) {
  const std::string key = ascii_lower(event_key);
  if (contains_any(key, kErrorMarkers)) return Level::Error;
  if (contains_any(key, kWarningMarkers)) return Level::Warning;
  return Level::Info;
}

UploadBatch select_for_upload(std::span<const uint64_t> stamps, uint64_t cursor, size_t max) {
  const size_t n = stamps.size();
  size_t skipped = 0;
  // With cursor 0 nothing is skipped. Example: stamps 5, 7, 9, 4, 12 with cursor 9 skip the first
  // three; the 4 ends the skip although it is below the cursor, so 4 and 12 are pending and
  // next_cursor becomes 12.
  if (cursor != 0) {
    uint64_t previous = 0;
    while (skipped < n && stamps[skipped] <= cursor && stamps[skipped] >= previous) {
      previous = stamps[skipped];
      ++skipped;
    }
  }
  const size_t pending = n - skipped;
  UploadBatch batch;
  batch.end = n;
  // With the same stamps and max 1, pending is 2, so start is 4 (only 12 is sent) and
  // dropped_older is 1.
  if (pending > max) {
    batch.start = n - max;
    batch.dropped_older = pending - max;
  } else {
    batch.start = skipped;
  }
  batch.next_cursor = cursor;
  // The maximum over the batch rather than its last stamp, and never below the old cursor.
  for (size_t i = batch.start; i < n; ++i) batch.next_cursor = std::max(batch.next_cursor, stamps[i]);
  return batch;
}

uint64_t commit_cursor(const UploadBatch& batch, uint64_t cursor, uint16_t http_status) {
  const bool success = http_status >= 200 && http_status <= 299;
  return success && cursor < batch.next_cursor ? batch.next_cursor : cursor;
}

}  // namespace norvale::journal
