/*
 * Checks the fixed numbering and names of the transport enums, the classifier that maps a
 * transport error text to a TransportErrorClass, and two Transport implementations that need no
 * network. The classifier table fixes the rule order: the sign-fail marker only while the flag is
 * set, then certificate words, then unreachable-network words, then time-out and connect words,
 * else Other. DisconnectedTransport fails each outstanding id on the next poll. The scripted set
 * queues events, runs a send hook and records every call it receives.
 */
#include "transport.h"

#include <gtest/gtest.h>

#include <string>

#include "support/scripted_transport.h"

namespace norvale {
namespace {

using C = TransportErrorClass;

// The integer values are asserted as well as the names, so reordering or inserting enumerators in
// either enum breaks this test.
TEST(TransportKindTest, NumberingAndNames) {
  EXPECT_EQ(static_cast<int>(TransportKind::Doq), 0);
  EXPECT_EQ(static_cast<int>(TransportKind::Doh), 1);
  EXPECT_EQ(static_cast<int>(TransportKind::Udp), 2);
  EXPECT_EQ(kind_short_name(TransportKind::Doq), "doq");
  EXPECT_EQ(kind_short_name(TransportKind::Doh), "doh");
  EXPECT_EQ(kind_short_name(TransportKind::Udp), "udp");
  EXPECT_EQ(kind_name(TransportKind::Doh), "Doh");
  EXPECT_EQ(static_cast<int>(C::Timeout), 0);
  EXPECT_EQ(static_cast<int>(C::Other), 1);
  EXPECT_EQ(static_cast<int>(C::Cert), 2);
  EXPECT_EQ(static_cast<int>(C::SignFail), 3);
  EXPECT_EQ(static_cast<int>(C::Unreachable), 4);
}

// One table row: the error text, the sign-fail flag passed with it, and the class it must map to.
struct ClassifyCase {
  std::string text;
  bool sign_failed;
  TransportErrorClass expected;
};

TEST(ClassifyTransportErrorTest, Table) {
  const std::string marker(kSignFailMarker);
  const ClassifyCase cases[] = {
      // The keystore marker as a whole piece, only while the beacon flag is set.
      {"tls: " + marker, true, C::SignFail},
      {"tls: " + marker, false, C::Other},
      {"handshake failed (" + marker + ")", true, C::SignFail},
      {marker, true, C::SignFail},
      {"x" + marker, true, C::Other},
      {"7" + marker, true, C::Other},
      {marker + "z", true, C::Other},
      {"tls: NORVALE-KEYSTORE-SIGN-FAIL-4C1D9E77", true, C::Other},
      // The marker wins over every other rule while the flag is set, and loses to them when not.
      {"certificate verify: " + marker, true, C::SignFail},
      {"timed out after " + marker, false, C::Timeout},
      // Certificates first, even with a time-out in the same text.
      {"handshake timed out while checking the certificate", false, C::Cert},
      {"Certificate expired", false, C::Cert},
      {"InvalidCertificate(UnknownIssuer)", false, C::Cert},
      {"peer sent InvalidCert", false, C::Cert},
      {"unknownissuer", false, C::Cert},
      // Unreachable paths, any case, before the "connect" rule.
      {"io error: No Route To Host", false, C::Unreachable},
      {"os error 101: Network is unreachable", false, C::Unreachable},
      {"network is down", false, C::Unreachable},
      {"Host is unreachable (os error 113)", false, C::Unreachable},
      {"The Internet connection appears offline: not connected to the internet", false, C::Unreachable},
      // Time-outs and anything that mentions connecting.
      {"operation timed out", false, C::Timeout},
      {"handshake TIMEOUT", false, C::Timeout},
      {"Connection refused (os error 111)", false, C::Timeout},
      {"connection reset by peer", false, C::Timeout},
      {"could not connect", false, C::Timeout},
      // The rest.
      {"stream reset by peer", false, C::Other},
      {"", false, C::Other},
      {"", true, C::Other},
  };
  // The streamed message names the text and the flag, so a failing row can be found in the table.
  for (const auto& c : cases) {
    EXPECT_EQ(classify_transport_error(c.text, c.sign_failed), c.expected)
        << "text '" << c.text << "' flag " << c.sign_failed;
  }
}

// The marker still matches as a whole piece when its neighbours are non-ASCII bytes, so such bytes
// end a piece just as a space or parenthesis does.
TEST(ClassifyTransportErrorTest, NonAsciiBytesSplitPiecesAndAreNotLowered) {
  const std::string marker(kSignFailMarker);
  EXPECT_EQ(classify_transport_error("\xC3\xA9" + marker + "\xFF", true), C::SignFail);
  // Only A-Z are lowered; a Latin-1 capital stays as it is.
  EXPECT_EQ(classify_transport_error("\xC3\x89TIMED OUT", false), C::Timeout);
  // The length 8 keeps the embedded zero byte, which sits between the two words, so neither
  // time-out spelling is found and the text falls through to Other.
  EXPECT_EQ(classify_transport_error(std::string("time\0out", 8), false), C::Other);
}

// DisconnectedTransport never answers: each id still outstanding at poll time comes back once as a
// Timeout failure, in send order, and the queue is then empty.
TEST(DisconnectedTransportTest, FailsEverySentIdOnceInOrder) {
  DisconnectedTransport t;
  EXPECT_TRUE(t.poll(0).empty());
  t.send(5, {1, 2}, 10);
  t.send(6, {3}, 11);
  t.send(5, {4}, 12);
  // One cancel drops both queued sends with id 5, so only id 6 is left to fail.
  t.cancel(5, 13);
  // Cancelling an id that was never sent is ignored, not reported.
  t.cancel(99, 13);
  auto events = t.poll(14);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], TransportEvent::failed(6, C::Timeout));
  EXPECT_TRUE(t.poll(15).empty());

  t.send(7, {}, 20);
  t.send(8, {}, 20);
  events = t.poll(21);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].as_failed()->id, 7u);
  EXPECT_EQ(events[1].as_failed()->id, 8u);
}

// Calls made through the Transport list show up in the records of set.doq, so the handles and the
// list refer to the same scripted objects.
TEST(ScriptedTransportTest, QueuesEventsAndRecordsCalls) {
  testing::ScriptedSet set;
  auto list = set.make_transports();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->kind(), TransportKind::Doq);
  EXPECT_EQ(list[1]->kind(), TransportKind::Doh);
  EXPECT_EQ(list[2]->kind(), TransportKind::Udp);
  Transport& doq = *list[0];

  // Every send is answered from the hook, after an event queued earlier by the test.
  set.doq->connected();
  // The hook runs inside send and echoes the query bytes back as the answer, so each answer is
  // queued after the Connected event queued above.
  set.doq->set_on_send([](testing::Script& s, const testing::SentQuery& q) { s.answer(q.id, q.query); });
  doq.send(1, {0xAB}, 100);
  doq.send(2, {0xCD}, 101);
  // Id 2 was already answered by the hook, so this cancel is only recorded and the queued answer
  // is still delivered.
  doq.cancel(2, 102);
  auto events = doq.poll(103);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].as_connected());
  EXPECT_EQ(events[1], TransportEvent::answer(1, {0xAB}));
  EXPECT_EQ(events[2], TransportEvent::answer(2, {0xCD}));
  EXPECT_TRUE(doq.poll(104).empty());

  EXPECT_EQ(set.doq->sends(), (std::vector<testing::SentQuery>{{1, {0xAB}, 100}, {2, {0xCD}, 101}}));
  EXPECT_EQ(set.doq->cancels(), (std::vector<testing::CancelledQuery>{{2, 102}}));
  EXPECT_EQ(set.doq->last_send_id(), 2u);
  // The second poll is counted too, even though it returned nothing.
  EXPECT_EQ(set.doq->polls(), 2u);

  doq.reopen(200);
  doq.rebuild_socket(201);
  doq.prewarm(202);
  doq.update_identity({9, 9}, 203);
  // The dial count is whatever the test sets, not a count of calls.
  set.doq->set_dial_count(4);
  EXPECT_EQ(set.doq->reopens(), std::vector<uint64_t>{200});
  EXPECT_EQ(set.doq->rebuilds(), std::vector<uint64_t>{201});
  EXPECT_EQ(set.doq->prewarms(), std::vector<uint64_t>{202});
  EXPECT_EQ(set.doq->identity_updates(), (std::vector<testing::IdentityUpdate>{{{9, 9}, 203}}));
  EXPECT_EQ(doq.dial_count(), 4u);
  EXPECT_TRUE(set.doh->sends().empty());

  // clear_records empties the recorded calls, so a test can check only what happens after a given
  // point.
  set.doq->clear_records();
  EXPECT_TRUE(set.doq->sends().empty());
  EXPECT_EQ(&set.of(TransportKind::Udp), set.udp.get());
}

}  // namespace
}  // namespace norvale
