// Support journal policy: the level of a journal line (from another logger's level word or from
// a core event key), which stored lines form the next upload batch, and how far the upload
// cursor moves once the upload has been answered. The journal store and the upload are the
// host's. Pure functions; nothing fails.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace norvale::journal {

class Level {
 public:
  enum Value : uint8_t { Debug = 0, Info = 1, Warning = 2, Error = 3 };

  constexpr Level(Value value) : value_(value) {}  // NOLINT: implicit, as an enum would be

  // A level word as another logger wrote it, trimmed and compared ignoring ASCII case: trace,
  // debug, verbose; warn, warning; error, fatal, critical, assert, severe; everything else
  // (the empty word included) is Info.
  static Level for_upload(std::string_view word);

  constexpr Value value() const { return value_; }
  // "debug", "info", "warning", "error".
  std::string_view wire_text() const;
  constexpr bool operator==(const Level&) const = default;

 private:
  Value value_;
};

// Error or Warning by marker substrings of the lower-cased key, else Info; never Debug.
Level core_event_level(std::string_view event_key);

struct UploadBatch {
  size_t start = 0;          // first entry of the batch
  size_t end = 0;            // one past the last entry: always the number of entries
  uint64_t next_cursor = 0;  // the cursor to store once the batch has been accepted
  size_t dropped_older = 0;  // pending entries left out by the cap; never uploaded
};

// `stamps` are the entries' wall-clock times, oldest first; `cursor` the stamp of the newest
// entry already uploaded (0: none). The head up to the cursor is skipped, stopping at the first
// stamp that goes backwards (so entries may be sent twice, never lost); at most `max` of the
// newest pending entries are sent.
UploadBatch select_for_upload(std::span<const uint64_t> stamps, uint64_t cursor, size_t max);

// The batch's next cursor after a 2xx answer, when that moves the cursor forward; otherwise the
// cursor unchanged, so the same entries are offered again.
uint64_t commit_cursor(const UploadBatch& batch, uint64_t cursor, uint16_t http_status);

}  // namespace norvale::journal
