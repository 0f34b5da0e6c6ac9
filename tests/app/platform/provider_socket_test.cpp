/*
 * Tests the framing of provider messages and the Unix-socket server and client built on it.
 * FrameReader is fed encoded request and reply frames in pieces of different sizes and must stop
 * at each frame's end or reject a bad header. ProviderSocketServer listens on a path in a
 * temporary folder and maps each message to an optional reply through its handler, while
 * sendProviderMessage and probeProviderSocket act as the client. Further tests cover the socket's
 * owner-only mode, refusing a live socket or a regular file, replacing a stale socket, and the
 * time limits against hosts that never read or never accept.
 */
#include "platform/provider_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "harness/stuck_socket.h"
#include "harness/temp_dir.h"

namespace norvale::app::platform {
namespace {

using namespace std::chrono_literals;

// Feeds the bytes in chunks of at most `piece`, moving on by what feed consumed, until the reader
// leaves needMore; a complete frame is expected and its content returned.
std::optional<Bytes> readWhole(FrameReader::Kind kind, const Bytes& bytes, size_t piece) {
  FrameReader reader(kind);
  for (size_t at = 0; at < bytes.size() && reader.status() == FrameReader::Status::needMore;) {
    at += reader.feed(bytes.data() + at, std::min(piece, bytes.size() - at));
  }
  EXPECT_EQ(reader.status(), FrameReader::Status::done);
  return reader.frame();
}

TEST(FrameReaderTest, FramesReadWholeFromAnySplitAndHostileHeadersAreErrors) {
  const Bytes message = bytes_of("setWarningCaTrusted:true");
  // Pieces of 1 and 3 bytes split the header itself, while 1000 delivers each frame in one feed.
  for (const size_t piece : {size_t{1}, size_t{3}, size_t{1000}}) {
    EXPECT_EQ(readWhole(FrameReader::Kind::request, encodeRequestFrame(message), piece), message);
    EXPECT_EQ(readWhole(FrameReader::Kind::reply, encodeReplyFrame(message), piece), message);
    // A reply frame carries either no reply or a message, and an empty message stays distinct from
    // none.
    EXPECT_EQ(readWhole(FrameReader::Kind::reply, encodeReplyFrame(std::nullopt), piece), std::nullopt);
    EXPECT_EQ(readWhole(FrameReader::Kind::reply, encodeReplyFrame(Bytes{}), piece), Bytes{});
  }
  // A reader stops at the end of its frame.
  Bytes two = encodeRequestFrame(message);
  // One byte past the end of the frame: feed consumes only the frame's bytes and leaves that byte
  // for whatever reads next.
  two.push_back(0x42);
  FrameReader reader(FrameReader::Kind::request);
  EXPECT_EQ(reader.feed(two.data(), two.size()), two.size() - 1);

  // A header alone must put the reader into error, before any body arrives: a request header is a
  // 4-byte length and a reply header a kind byte followed by a 4-byte length.
  const struct {
    FrameReader::Kind kind;
    Bytes header;
  } hostile[] = {
      {FrameReader::Kind::request, {0x00, 0x10, 0x00, 0x01}},  // 1 MiB + 1
      {FrameReader::Kind::request, {0xFF, 0xFF, 0xFF, 0xFF}},
      {FrameReader::Kind::reply, {0x02, 0, 0, 0, 0}},  // no such kind
      {FrameReader::Kind::reply, {0x00, 0, 0, 0, 1}},  // "no reply" with bytes
  };
  for (const auto& h : hostile) {
    FrameReader r(h.kind);
    r.feed(h.header.data(), h.header.size());
    EXPECT_EQ(r.status(), FrameReader::Status::error);
  }
}

class ProviderSocketTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::filesystem::path path = dir / "host.sock";
};

TEST_F(ProviderSocketTest, MessagesAreAnsweredOverAnOwnerOnlySocket) {
  ProviderSocketServer server;
  std::vector<std::string> seen;
  // The handler answers getExtensionState with text, empty with an empty reply, and anything else
  // with no reply; start returns nullopt when it succeeds.
  ASSERT_EQ(server.start(path,
                         [&](const Bytes& m) -> std::optional<Bytes> {
                           seen.emplace_back(m.begin(), m.end());
                           if (seen.back() == "getExtensionState") return bytes_of("protectedDoH");
                           if (seen.back() == "empty") return Bytes{};
                           return std::nullopt;
                         }),
            std::nullopt);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // Only the owner may read and write the socket: 0600 once the file type bits are masked off.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(probeProviderSocket(path));

  EXPECT_EQ(sendProviderMessage(path, bytes_of("getExtensionState"), 5s).reply, bytes_of("protectedDoH"));
  EXPECT_EQ(sendProviderMessage(path, bytes_of("empty"), 5s).reply, Bytes{});
  // A message the handler answers with no reply is not an error: both error and reply are empty.
  const ProviderSendResult none = sendProviderMessage(path, bytes_of("identityRejected"), 5s);
  EXPECT_EQ(none.error, std::nullopt);
  EXPECT_EQ(none.reply, std::nullopt);
  // A message of exactly maxMessageBytes goes through, one byte more fails at the sender and never
  // reaches the handler, so the handler sees four messages and not five.
  const Bytes big(maxMessageBytes, 'x');
  EXPECT_EQ(sendProviderMessage(path, big, 5s).error, std::nullopt);
  EXPECT_NE(sendProviderMessage(path, Bytes(maxMessageBytes + 1, 'x'), 5s).error, std::nullopt);
  EXPECT_EQ(seen.size(), 4u);

  // A second host does not take the socket of one that answers.
  ProviderSocketServer second;
  EXPECT_NE(second.start(path, [](const Bytes&) { return std::nullopt; }), std::nullopt);
  server.stop();
  // stop removes the socket file, after which a send fails.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_NE(sendProviderMessage(path, bytes_of("getExtensionState"), 5s).error, std::nullopt);
}

TEST_F(ProviderSocketTest, AStaleSocketIsReplacedButNothingElseIs) {
  {
    // A socket left by a host that died: bound, nobody listening.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Bound and closed without listen, so connecting to it is refused.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  ProviderSocketServer server;
  // Nobody answers the stale socket, so start replaces it and serves from the same path.
  EXPECT_EQ(server.start(path, [](const Bytes&) { return bytes_of("ok"); }), std::nullopt);
  EXPECT_EQ(sendProviderMessage(path, bytes_of("x"), 5s).reply, bytes_of("ok"));
  server.stop();

  // A regular file at the path is not a socket: start fails and leaves the file in place.
  std::ofstream(path) << "a file";
  ProviderSocketServer refused;
  EXPECT_NE(refused.start(path, [](const Bytes&) { return std::nullopt; }), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST_F(ProviderSocketTest, AHostThatNeverAnswersGivesNoReplyAtTheTimeLimit) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 4), 0);  // accepted by the kernel, never read
  // With a 100ms limit, a host that accepted but never replies gives no reply and no error.
  const ProviderSendResult result = sendProviderMessage(path, bytes_of("getEvents"), 100ms);
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(result.reply, std::nullopt);
  ::close(fd);
}

// A host that is alive but no longer accepts (its backlog full) is given up on at the connect
// limit: neither a look at it nor a message waits on it for long.
TEST_F(ProviderSocketTest, AHostThatDoesNotAcceptIsGivenUpOnAtTheConnectLimit) {
  testing::StuckSocket stuck(path);
  ASSERT_TRUE(stuck.ready());
  const auto started = std::chrono::steady_clock::now();
  // The probe gives up at its 100ms limit instead of waiting for an accept that never comes.
  EXPECT_FALSE(probeProviderSocket(path, 100ms));
  // The send fails at its connect limit, well before its 5s reply limit.
  const ProviderSendResult result = sendProviderMessage(path, bytes_of("getExtensionState"), 5s);
  EXPECT_NE(result.error, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // the limits are 100 and 300 ms
}

}  // namespace
}  // namespace norvale::app::platform
