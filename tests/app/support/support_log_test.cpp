/*
 * Tests a support log that keeps recent entries in a memory ring, mirrors each one to a system
 * log, and writes JSON lines through an I/O queue to support-log.jsonl, which rotates to
 * support-log.1.jsonl. Info lines are written in batches, while warnings and errors write
 * everything pending at once. The fixture builds the log on a temporary folder with virtual clocks
 * and a recording system log. Each test calls settle before it reads a file, so queued writes have
 * reached disk.
 */
#include "support/support_log.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "harness/temp_dir.h"

namespace norvale::app::support {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A missing file fails to open, so the loop never runs and the result is empty rather than an
// error.
std::vector<std::string> lines(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A failed stat gives inode 0, so a missing file never matches a real inode.
ino_t inode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Members are built in declaration order: folder needs dir, and log needs folder, clocks and
// systemLog, so this order must be kept.
class SupportLogTest : public ::testing::Test {
 protected:
  // Writes of the queue done so far are in the file afterwards; nothing is flushed.
  void settle() { log->ioQueue().sync([] {}); }
  std::vector<std::string> current() { return lines(folder / "support-log.jsonl"); }
  std::vector<std::string> previous() { return lines(folder / "support-log.1.jsonl"); }
  // Writes bytes-1 filler characters plus a newline, so the file is exactly `bytes` long and holds
  // one line; bytes must be at least 1.
  void fill(const fs::path& path, size_t bytes) {
    fs::create_directories(folder);
    std::ofstream(path) << std::string(bytes - 1, 'o') << '\n';
  }

  testing::TempDir dir;
  fs::path folder = dir / "Application Support/Norvale";
  std::shared_ptr<platform::VirtualClocks> clocks = std::make_shared<platform::VirtualClocks>();
  std::shared_ptr<platform::RecordingSystemLog> systemLog = std::make_shared<platform::RecordingSystemLog>();
  std::unique_ptr<SupportLogBuffer> log = std::make_unique<SupportLogBuffer>(folder, clocks, systemLog);
};

TEST_F(SupportLogTest, TheFirstLineIsWrittenAtOnceThenInfoLinesWaitForABatchOf50OrTenSeconds) {
  log->info("Instance", "first");  // the machine has been awake for an hour
  settle();
  EXPECT_EQ(current().size(), 1u);
  // These 49 lines stay pending; the 50th at the next call completes a batch, giving 1 + 50 = 51
  // lines.
  for (int i = 0; i < 49; ++i) log->info("VPN", "pending " + std::to_string(i));
  settle();
  EXPECT_EQ(current().size(), 1u);
  log->info("VPN", "the 50th");
  settle();
  EXPECT_EQ(current().size(), 51u);

  // The timer starts at "waits". After exactly 10 s nothing is written, and machine sleep adds no
  // awake time. One more nanosecond makes it 10 s + 1 ns, which writes all four pending lines: 51
  // + 4 = 55.
  log->info("VPN", "waits");
  clocks->advance(10s);
  log->info("VPN", "still waits: exactly 10 s is not more than 10 s");
  settle();
  EXPECT_EQ(current().size(), 51u);
  clocks->sleep_machine(1h);  // sleep is not awake time
  log->info("VPN", "waits too");
  settle();
  EXPECT_EQ(current().size(), 51u);
  clocks->advance(1ns);
  log->info("VPN", "writes all four");
  settle();
  EXPECT_EQ(current().size(), 55u);
}

TEST_F(SupportLogTest, WarningsAndErrorsWriteEverythingPendingButOnlyInExactSpelling) {
  log->info("Setup", "first");
  settle();
  struct Row {
    std::string_view level;
    bool urgent;
  };
  // "Warning", "ERROR" and "info" stay pending. "warning" then writes all five logged lines (the
  // first, three pending, itself), and "error" makes it six.
  const Row rows[] = {{"Warning", false}, {"ERROR", false}, {"info", false}, {"warning", true}, {"error", true}};
  size_t written = 1;
  size_t logged = 1;
  for (const Row& row : rows) {
    log->log(row.level, "Update", "line");
    ++logged;
    settle();
    if (row.urgent) written = logged;
    EXPECT_EQ(current().size(), written) << row.level;
  }
}

// The 2001st entry pushes "0" out of the ring. snapshot(n) returns the newest n entries, oldest
// first.
TEST_F(SupportLogTest, TheRingKeepsTheLast2000Entries) {
  for (int i = 0; i < 2001; ++i) log->info("Diag", std::to_string(i));
  EXPECT_EQ(log->count(), 2000u);
  const auto all = log->snapshot(2000);
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front().message, "1");
  EXPECT_EQ(all.back().message, "2000");
  const auto last = log->snapshot(2);
  EXPECT_EQ(last[0].message, "1999");
  EXPECT_EQ(last[1].message, "2000");
  EXPECT_TRUE(log->snapshot(0).empty());
}

TEST_F(SupportLogTest, TheFirstBatchCreatesTheFileWholeAndLaterBatchesAppendThroughAHandle) {
  EXPECT_FALSE(fs::exists(folder / "support-log.jsonl"));
  log->error("RootCA", "install: bundled root not loadable");
  settle();
  ASSERT_EQ(current().size(), 1u);
  // An unchanged inode after the second batch shows the file was appended to, not rewritten and
  // replaced.
  const ino_t created = inode(folder / "support-log.jsonl");
  log->warn("Enroll", "second batch");
  settle();
  EXPECT_EQ(current().size(), 2u);
  EXPECT_EQ(inode(folder / "support-log.jsonl"), created);  // appended, not replaced
  const auto second = SupportLogBuffer::decodeEntry(current()[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->level, "warning");
  EXPECT_EQ(second->component, "Enroll");
}

TEST_F(SupportLogTest, AFileOfExactly2MiBIsAppendedToAndOnlyALargerOneRotates) {
  // A file of exactly 2,097,152 bytes is not over the limit, so the first warning is appended. The
  // next write sees a larger file and renames it over the one-line old generation, so previous()
  // then holds the filler line plus that warning.
  fill(folder / "support-log.jsonl", 2'097'152);
  fill(folder / "support-log.1.jsonl", 10);
  log->warn("Update", "appended to the full file");
  settle();
  EXPECT_EQ(previous().size(), 1u);  // the old generation is untouched
  EXPECT_EQ(current().size(), 2u);
  log->warn("Update", "starts the new file");
  settle();
  EXPECT_EQ(previous().size(), 2u);
  ASSERT_EQ(current().size(), 1u);
  EXPECT_EQ(SupportLogBuffer::decodeEntry(current()[0])->message, "starts the new file");
}

TEST_F(SupportLogTest, AFileAlreadyLargerThan2MiBAtStartIsRotatedByTheFirstBatch) {
  // One byte over the limit at start means the whole file moves to the .1 name before the first
  // line is written.
  fill(folder / "support-log.jsonl", 2'097'153);
  log->info("Instance", "first");
  settle();
  EXPECT_EQ(fs::file_size(folder / "support-log.1.jsonl"), 2'097'153u);
  EXPECT_EQ(current().size(), 1u);
}

TEST_F(SupportLogTest, RenderedTextAndTheSystemLogMirror) {
  clocks->set_wall(platform::Date(std::chrono::sys_days(std::chrono::year(2025) / 1 / 31)) + 8h + 5min + 9s + 750ms);
  log->info("Update", "message text");
  clocks->advance(61s);
  log->warn("VPN", "100% of %s and %n");
  log->error("SysExt", "activation timed out");
  EXPECT_EQ(log->renderedText(2000),
            "2025-01-31T08:05:09Z [info] Update: message text\n"
            "2025-01-31T08:06:10Z [warning] VPN: 100% of %s and %n\n"
            "2025-01-31T08:06:10Z [error] SysExt: activation timed out");
  // renderedText(n) joins the newest n entries with newlines, with no trailing newline; 0 gives an
  // empty string.
  EXPECT_EQ(log->renderedText(1), "2025-01-31T08:06:10Z [error] SysExt: activation timed out");
  EXPECT_EQ(log->renderedText(0), "");
  // 2025-01-31T08:05:09.750Z is 1738310709750 ms, and 61 s later it is 1738310770750. The rendered
  // text shows whole seconds only.
  EXPECT_EQ(log->snapshot(1)[0].wallMs, 1738310770750u);
  // Mirror lines take the form level/component: message, and percent signs pass through as plain
  // text.
  EXPECT_EQ(systemLog->lines(), (std::vector<std::string>{"info/Update: message text", "warning/VPN: 100% of %s and %n",
                                                          "error/SysExt: activation timed out"}));
  // The real mirror takes the message as an argument only: format directives stay text.
  platform::SyslogSystemLog("com.norvale.Norvale", "support").write("info", "Diag%n", "%s%s%s%n%n");
}

// The uninstall removes the log's folder: neither a later line (a warning writes at once) nor the
// program's last flush writes it again, with the lines from before or after; the ring and the
// system log still get every line. Both with no file handle open yet (one batch written whole)
// and with one open.
TEST_F(SupportLogTest, OnceStoppedForTheUninstallNoLineWritesTheRemovedFolderAgain) {
  for (const int batchesBefore : {1, 2}) {
    SCOPED_TRACE(batchesBefore);
    // A fresh buffer each round, so the second round does not inherit the first round's pending
    // lines or open handle.
    log = std::make_unique<SupportLogBuffer>(folder, clocks, systemLog);
    for (int i = 0; i < batchesBefore; ++i) log->warn("Instance", "written");
    log->info("Uninstall", "pending");
    settle();
    // The info line is still pending here, so only the warnings are in the file.
    ASSERT_EQ(current().size(), static_cast<size_t>(batchesBefore));
    log->stopWritingFiles();
    fs::remove_all(folder);
    log->warn("Uninstall", "uninstall.sh not bundled");
    log->flush();
    EXPECT_FALSE(fs::exists(folder));
    // The ring still counts the warnings, the pending info line and the later warning, even though
    // no file was written.
    EXPECT_EQ(log->count(), static_cast<size_t>(batchesBefore) + 2);
    EXPECT_EQ(systemLog->lines().back(), "warning/Uninstall: uninstall.sh not bundled");
  }
}

TEST(SupportLogEntryTest, EntriesRoundTripAndDecodingNeedsAllFourKeys) {
  // The message carries a quote, a backslash, a newline and a tab, so the round trip exercises
  // JSON escaping.
  const SupportLogBuffer::Entry entry{1738310709000, "info", "Diag", "quote \" backslash \\ newline \n tab \t"};
  EXPECT_EQ(SupportLogBuffer::decodeEntry(SupportLogBuffer::encodeEntry(entry)), entry);
  // Bytes that are not UTF-8 still make a valid line.
  const auto invalid = SupportLogBuffer::decodeEntry(SupportLogBuffer::encodeEntry({1, "info", "Diag", "bad \xff byte"}));
  ASSERT_TRUE(invalid);
  // The byte that is not UTF-8 comes back as the UTF-8 replacement character.
  EXPECT_EQ(invalid->message, "bad \xEF\xBF\xBD byte");
  // Rejected inputs: wall_ms missing, negative or fractional; a level that is not a string; an
  // array; an empty line; and an unclosed object.
  for (std::string_view line : {R"({"level":"info","component":"c","message":"m"})",
                                R"({"wall_ms":-1,"level":"info","component":"c","message":"m"})",
                                R"({"wall_ms":1.5,"level":"info","component":"c","message":"m"})",
                                R"({"wall_ms":1,"level":7,"component":"c","message":"m"})", R"([1])", "",
                                R"({"wall_ms":1,"level":"info","component":"c","message":"m")"}) {
    EXPECT_FALSE(SupportLogBuffer::decodeEntry(line)) << line;
  }
}

TEST_F(SupportLogTest, EightThreadsThroughTwoRotationsLeaveOnlyWholeLinesInOrder) {
  constexpr int kThreads = 8;
  constexpr int kLines = 10'000;
  const std::string padding(60, '.');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log->info("Soak", std::to_string(t) + ":" + std::to_string(i) + padding);
    });
  }
  for (auto& thread : threads) thread.join();
  // "done" is logged after every thread has joined, and flush writes any pending batch, so it must
  // be the last line on disk.
  log->info("Soak", "done");
  log->flush();

  std::vector<std::string> all = previous();
  const size_t in_previous = all.size();
  for (auto& line : current()) all.push_back(std::move(line));
  ASSERT_GT(in_previous, 0u);
  // Both files hold less than everything written: at least two rotations happened.
  EXPECT_LT(all.size(), static_cast<size_t>(kThreads * kLines) * 2 / 3);

  ASSERT_EQ(SupportLogBuffer::decodeEntry(all.back())->message, "done");
  all.pop_back();
  // Only consecutive order is checked per thread, because a thread's earliest lines may have
  // rotated away.
  std::map<int, int> last;  // per thread, the last index seen
  for (const auto& line : all) {
    const auto entry = SupportLogBuffer::decodeEntry(line);
    ASSERT_TRUE(entry) << line;
    const size_t colon = entry->message.find(':');
    // Messages look like "t:i....", and stoi stops at the first dot, so the padding does not
    // affect the index.
    const int t = std::stoi(entry->message.substr(0, colon));
    const int i = std::stoi(entry->message.substr(colon + 1));
    if (last.contains(t)) {
      EXPECT_EQ(i, last[t] + 1) << "thread " << t;  // none lost, none reordered
    }
    last[t] = i;
  }
  // A thread's lines may all be in generations rotated away; one that shows ends with its last.
  for (const auto& [t, i] : last) EXPECT_EQ(i, kLines - 1) << "thread " << t;
}

}  // namespace
}  // namespace norvale::app::support
