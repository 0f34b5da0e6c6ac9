#include "journal.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "policy.h"

namespace norvale::journal {
namespace {

using nlohmann::json;

json run(std::string_view kind, const json& request) { return json::parse(policy::core_policy(kind, request.dump())); }

TEST(JournalTest, LevelOfAnotherLoggersWord) {
  const std::pair<std::string_view, Level> cases[] = {
      {"trace", Level::Debug},    {"DEBUG", Level::Debug},     {"Verbose", Level::Debug},
      {" WARN ", Level::Warning}, {"warning", Level::Warning}, {"Fatal", Level::Error},
      {"error", Level::Error},    {"critical", Level::Error},  {"assert", Level::Error},
      {"severe", Level::Error},   {"notice", Level::Info},     {"", Level::Info},
      {"info", Level::Info},      {"warnings", Level::Info},   {"\xe2\x80\x83" "error\t", Level::Error},
  };
  for (auto [word, level] : cases) {
    EXPECT_EQ(Level::for_upload(word), level) << word;
    EXPECT_EQ(run("journal.level", {{"raw", word}})["level"], level.wire_text()) << word;
  }
  EXPECT_EQ(run("journal.level", json::object())["level"], "info");
}

TEST(JournalTest, LevelOfACoreEvent) {
  const std::pair<std::string_view, Level> cases[] = {
      {"sign_fail_persistent", Level::Error},
      {"identity.keystore_wedged", Level::Error},
      {"transport.FD_DEAD", Level::Error},
      {"wedge_cleared", Level::Warning},
      {"plain_tier.intercepted", Level::Warning},
      {"tls_interception", Level::Info},  // does not contain "intercepted"
      {"identity.server_rejected", Level::Warning},
      {"identity.rotated", Level::Info},
      {"breaker.faulted", Level::Error},  // the error group is asked first
  };
  for (auto [key, level] : cases) {
    EXPECT_EQ(core_event_level(key), level) << key;
    // The event key wins over a raw level word.
    EXPECT_EQ(run("journal.level", {{"event_key", key}, {"raw", "debug"}})["level"], level.wire_text()) << key;
  }
}

// Each row runs through the module and through "journal.upload" (with a clock past every
// cursor, so the command keeps the cursor as given).
TEST(JournalTest, SelectsTheNextBatch) {
  struct Case {
    std::vector<uint64_t> stamps;
    uint64_t cursor;
    size_t max;
    size_t start, dropped;
    uint64_t next_cursor;
  };
  const Case cases[] = {
      {{10, 20, 30, 40}, 20, 10, 2, 0, 40},
      {{10, 20, 30, 40}, 20, 1, 3, 1, 40},
      {{10, 20, 5, 30}, 25, 10, 2, 0, 30},  // the skip stops where the stamps go backwards
      {{10, 20, 30}, 0, 10, 0, 0, 30},      // cursor 0: everything is pending
      {{10, 20, 30, 40}, 20, 0, 4, 2, 20},  // max 0: an empty batch, every pending entry dropped
      {{10, 20, 30}, 99, 10, 3, 0, 99},     // all uploaded: an empty batch keeps the cursor
      {{}, 7, 10, 0, 0, 7},
      {{30, 10, 20}, 15, 10, 0, 0, 30},     // the first stamp is already after the cursor
      {{10, 10, 20}, 10, 10, 2, 0, 20},     // equal stamps do not go backwards
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.stamps) + " cursor " + std::to_string(c.cursor) + " max " +
                 std::to_string(c.max));
    const UploadBatch b = select_for_upload(c.stamps, c.cursor, c.max);
    EXPECT_EQ(b.start, c.start);
    EXPECT_EQ(b.end, c.stamps.size());
    EXPECT_EQ(b.dropped_older, c.dropped);
    EXPECT_EQ(b.next_cursor, c.next_cursor);
    const json answer = run("journal.upload", {{"stamps", c.stamps}, {"cursor", c.cursor}, {"max", c.max},
                                               {"now_wall_ms", 1'000'000}});
    const json expected = {{"start", c.start}, {"end", c.stamps.size()}, {"dropped_older", c.dropped},
                           {"next_cursor", c.next_cursor}, {"cursor", c.cursor}};
    EXPECT_EQ(answer, expected);
  }
}

TEST(JournalTest, CommitMovesTheCursorOnlyForwardAndOnlyOnSuccess) {
  struct Case {
    uint64_t cursor, next_cursor;
    uint16_t status;
    uint64_t expected;
  };
  const Case cases[] = {
      {10, 20, 204, 20}, {10, 20, 200, 20}, {10, 20, 299, 20}, {10, 20, 304, 10},
      {10, 20, 500, 10}, {10, 20, 199, 10}, {10, 20, 0, 10},   {10, 5, 200, 10},  // never backwards
  };
  for (const auto& c : cases) {
    UploadBatch batch;
    batch.next_cursor = c.next_cursor;
    EXPECT_EQ(commit_cursor(batch, c.cursor, c.status), c.expected) << c.status;
    EXPECT_EQ(run("journal.commit", {{"cursor", c.cursor}, {"next_cursor", c.next_cursor}, {"http_status", c.status}}),
              json({{"cursor", c.expected}}));
  }
}

}  // namespace
}  // namespace norvale::journal
