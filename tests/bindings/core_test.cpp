// The binding end to end: the application's Core and delegate over the core's real exports,
// with cores built on stand-in transports and a still clock. The core's internals are reached
// only to build those cores, to wake a driver and to count what is left over.
#include "norvale_core/core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api.h"
#include "binding.h"
#include "dns.h"
#include "norvale_core/init.h"
#include "support/dns_table.h"
#include "support/eventually.h"
#include "support/scripted_transport.h"
#include "support/tunnel_packet.h"

namespace norvale::bindings {
namespace {

namespace bc = binding_contract;
using norvale::testing::eventually;

// An application delegate that records what the core hands it.
class RecordingShellDelegate : public ShellDelegate {
 public:
  void writePacket(Bytes packet) override {
    std::lock_guard lock(mu_);
    packets_.push_back(std::move(packet));
  }
  bool protectSocket(int32_t) override { return false; }
  Bytes signTls(Bytes, SigScheme) override { return {}; }
  void requestRevalidation(std::string) override {}
  void rebuildTun() override {}
  void restartService() override {}
  void applyState(ProtectionState state) override {
    std::lock_guard lock(mu_);
    states_.push_back(state);
  }
  void emitEvent(TelemetryEvent event) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  void persist(std::string key, Bytes value) override {
    std::lock_guard lock(mu_);
    store_[key] = std::move(value);
  }
  // Unknown keys give nullopt, and persist and put feed the same map that load reads.
  std::optional<Bytes> load(std::string key) override {
    std::lock_guard lock(mu_);
    auto it = store_.find(key);
    if (it == store_.end()) return std::nullopt;
    return it->second;
  }
  Bytes generateKeypair() override { return {}; }
  bool installIdentity(Bytes) override { return false; }
  bool deleteIdentity() override { return false; }

  // Returns a copy taken under the lock, so callers iterate it without holding mu_.
  std::vector<Bytes> packets() const {
    std::lock_guard lock(mu_);
    return packets_;
  }
  std::map<std::string, Bytes> store() const {
    std::lock_guard lock(mu_);
    return store_;
  }
  // Seeds a value directly, without going through the core, so a test can control what load will
  // answer.
  void put(const std::string& key, Bytes value) {
    std::lock_guard lock(mu_);
    store_[key] = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Bytes> packets_;
  std::vector<ProtectionState> states_;
  std::vector<TelemetryEvent> events_;
  std::map<std::string, Bytes> store_;
};

// DNS query type for an A record, passed as the query type to dns_query.
constexpr uint16_t kA = 1;
// The address every scripted answer carries; replies are checked against it.
const std::array<uint8_t, 4> kAnswerAddress{192, 0, 2, 1};

// Builds a UDP packet carrying a DNS query to port 53. The source port varies per query so each
// reply's destination port shows which query it answers.
Bytes queryPacket(uint16_t txid, std::string_view name, uint16_t sourcePort = 40000) {
  return norvale::testing::udp_packet(norvale::testing::endpoint("10.0.0.2", sourcePort),
                                      norvale::testing::endpoint("10.255.255.254", 53),
                                      norvale::testing::dns_query(txid, name, kA));
}

CoreConfig appConfig() {
  // No certificates, Platform::macos and empty strings otherwise; this is the same shape whose
  // encoding the codec test spells out byte by byte.
  return CoreConfig{{"127.0.0.1"}, "dns.test", {}, "", Platform::macos, {}, "", "", "", "", false};
}

// The core object behind a binding pointer.
norvale::Core& coreOf(void* pointer) { return static_cast<binding::CoreObject*>(pointer)->core; }

// The delegate handle the core holds for a core.
uint64_t delegateHandleOf(Core& core) {
  // The clone adds one reference for the lookup; freeing it afterward brings the count back. The
  // dynamic_cast throws if the core's delegate is not the binding's proxy.
  void* p = core.clonePointer();
  const uint64_t handle = api::CoreAccess::with_inner(coreOf(p), [](api::Inner& inner) {
    return dynamic_cast<binding::ShellDelegateProxy&>(*inner.delegate).handle();
  });
  ForeignCallStatus status = freshStatus();
  bc::norvale_core_binding_free(p, &status);
  return handle;
}

class BindingCoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  void SetUp() override {
    // Baselines taken before the test, so TearDown reports only buffers and futures this test left
    // live.
    buffersBefore_ = binding::live_buffers();
    futuresBefore_ = binding::live_futures();
    // Every core made through the binding answers from its own stand-in transports: DNS over
    // QUIC answers each query at once with one A record, unless the test holds answers back.
    binding::set_core_factory([this](norvale::CoreConfig config, SharedDelegate delegate) {
      api::CoreHooks hooks;
      // Every core made in the test shares this clock.
      hooks.clock = clock_;
      auto set = std::make_shared<norvale::testing::ScriptedSet>();
      set->doq->set_on_send([this](norvale::testing::Script& s, const norvale::testing::SentQuery& q) {
        // hold_ is read when each query is sent, so setting it before a query leaves that query
        // unanswered until the test answers it by id.
        if (!hold_.load()) s.answer(q.id, *dns::build_a_response(q.query, 300, kAnswerAddress));
      });
      set->install(hooks);
      {
        std::lock_guard lock(setsMu_);
        // Each core's set is kept so a test can reach the transport of the core it just made,
        // through lastSet.
        sets_.push_back(set);
      }
      norvale::CoreSettings settings;
      settings.public_resolvers = {"127.0.0.1:9"};
      return api::make_core(std::move(config), std::move(delegate), std::move(settings), std::move(hooks));
    });
  }

  void TearDown() override {
    // Clearing the factory first means cores made after this test no longer reach this fixture's
    // members.
    binding::set_core_factory({});
    // Under the sanitizers a buffer freed twice stops the test; one never freed shows here.
    EXPECT_EQ(binding::live_buffers(), buffersBefore_);
    EXPECT_EQ(binding::live_futures(), futuresBefore_);
  }

  std::shared_ptr<norvale::testing::ScriptedSet> lastSet() {
    // Assumes at least one core was made; gives the set of the most recent one.
    std::lock_guard lock(setsMu_);
    return sets_.back();
  }

  std::shared_ptr<norvale::clock::SimClock> clock_ = std::make_shared<norvale::clock::SimClock>(1'000'000);
  std::atomic<bool> hold_{false};
  std::mutex setsMu_;
  std::vector<std::shared_ptr<norvale::testing::ScriptedSet>> sets_;
  uint64_t buffersBefore_ = 0;
  uint64_t futuresBefore_ = 0;
};

TEST_F(BindingCoreTest, ATunnelQueryIsAnsweredThroughTheCallbackTable) {
  auto delegate = std::make_shared<RecordingShellDelegate>();
  uint64_t handle = 0;
  {
    Core core(appConfig(), delegate);
    handle = delegateHandleOf(core);
    EXPECT_TRUE(delegateHandleMap().contains(handle));

    core.submitPacket(queryPacket(0x1234, "www.example.com"));
    // The first query goes through the transport and is answered asynchronously, hence the wait.
    ASSERT_TRUE(eventually([&] { return delegate->packets().size() == 1; }));
    auto reply = norvale::testing::read_udp_packet(delegate->packets()[0]);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->udp_checksum_ok);
    // The reply is addressed back to the query's source port, 40000.
    EXPECT_EQ(reply->dst.port, 40000);
    EXPECT_EQ(dns::first_a_record(reply->payload), kAnswerAddress);

    // Now from the cache: answered inside the call.
    core.submitPacket(queryPacket(0x1235, "www.example.com", 40001));
    EXPECT_EQ(delegate->packets().size(), 2u);
    core.shutdown();
  }
  // The last reference is gone: the core released the delegate's handle.
  EXPECT_FALSE(delegateHandleMap().contains(handle));
}

TEST_F(BindingCoreTest, TwoCoresSharingADelegateHoldTwoHandles) {
  auto delegate = std::make_shared<RecordingShellDelegate>();
  // Each core lowers the delegate into a handle of its own, and handles increase by one, so the
  // second is h1 + 1.
  auto first = std::make_unique<Core>(appConfig(), delegate);
  Core second(appConfig(), delegate);
  const uint64_t h1 = delegateHandleOf(*first);
  const uint64_t h2 = delegateHandleOf(second);
  EXPECT_EQ(h2, h1 + 1);

  first->shutdown();
  // Releasing the first core removes only its handle; the second core keeps its handle and still
  // answers.
  first.reset();
  EXPECT_FALSE(delegateHandleMap().contains(h1));
  EXPECT_TRUE(delegateHandleMap().contains(h2));

  second.submitPacket(queryPacket(0x2222, "still.example"));
  EXPECT_TRUE(eventually([&] { return delegate->packets().size() == 1; }));
  second.shutdown();
}

TEST_F(BindingCoreTest, CallbackResultsAreWrittenAsTheirExactBytes) {
  ensureCoreBindingInitialized();
  const bc::ShellDelegateCallbackTable* table = binding::registered_table();
  ASSERT_NE(table, nullptr);
  auto delegate = std::make_shared<RecordingShellDelegate>();
  // A handle registered by the test itself, so load and the other callbacks can be called through
  // the table exactly as the core would.
  const uint64_t handle = ShellDelegateConverter::lower(delegate);

  struct Row {
    const char* what;
    std::optional<Bytes> stored;
    Bytes expected;
  };
  // Order matters: "nothing stored" must come first, because later rows put the key and nothing
  // removes it.
  const Row rows[] = {{"nothing stored", std::nullopt, {0}},
                      {"an empty value", Bytes{}, {1, 0, 0, 0, 0}},
                      {"one byte", Bytes{0x31}, {1, 0, 0, 0, 1, 0x31}}};
  for (const Row& row : rows) {
    if (row.stored) delegate->put("policy.local_authority", *row.stored);
    ForeignBuffer result{0, 0, nullptr};
    ForeignCallStatus status = freshStatus();
    table->load(handle, StringConverter::lower("policy.local_authority"), &result, &status);
    EXPECT_EQ(status.code, 0) << row.what;
    EXPECT_EQ(Bytes(result.data, result.data + result.len), row.expected) << row.what;
    // The callback's result buffer is freed here; TearDown's live-buffer check would catch it
    // otherwise.
    freeBuffer(result);
  }

  // A handle the map no longer holds: status 2 with the stale-handle text, the slot untouched.
  table->free(handle);
  EXPECT_FALSE(delegateHandleMap().contains(handle));
  const ForeignBuffer untouched{0, 0, nullptr};
  ForeignBuffer result = untouched;
  // A sentinel that must survive a failed call, showing that the out-slot is not written on
  // failure.
  int8_t flag = 7;
  ForeignCallStatus status = freshStatus();
  table->install_identity(handle, BytesConverter::lower(Bytes{0x30}), &flag, &status);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(flag, 7);
  EXPECT_EQ(textFromCore(ReceivedBuffer(status.error_buf).bytes()),
            "The object in the handle map has been dropped already");
  status = freshStatus();
  table->generate_keypair(handle, &result, &status);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(result.data, nullptr);
  // Nothing else takes this error buffer, so it is freed by hand to keep the live-buffer count
  // even.
  freeBuffer(status.error_buf);
}

// ---- Resolve ----------------------------------------------------------------------------

std::vector<std::pair<uint64_t, int8_t>> g_continuations;
void recordContinuation(uint64_t handle, int8_t code) { g_continuations.emplace_back(handle, code); }

// The answer of Core::resolve, to wait for (the promise outlives a test that gave up early).
std::future<Bytes> resolveAsync(Core& core, const Bytes& query) {
  // The callback owns the promise through a shared_ptr, so the promise stays alive even if the
  // caller drops the returned future.
  auto answer = std::make_shared<std::promise<Bytes>>();
  core.resolve(query, [answer](Bytes bytes) { answer->set_value(std::move(bytes)); });
  return answer->get_future();
}

TEST_F(BindingCoreTest, ACacheHitCompletesOnTheFirstPoll) {
  auto delegate = std::make_shared<RecordingShellDelegate>();
  Core core(appConfig(), delegate);
  // The packet query puts the name in the cache before the resolve export is called.
  core.submitPacket(queryPacket(0x0101, "cached.example"));
  ASSERT_TRUE(eventually([&] { return delegate->packets().size() == 1; }));

  const Bytes query = norvale::testing::dns_query(0x0202, "cached.example", kA);
  const uint64_t future = bc::norvale_core_binding_resolve(core.clonePointer(), BytesConverter::lower(query));
  g_continuations.clear();
  // Cleared just before the poll, so the comparison below sees only this poll's continuation.
  bc::norvale_core_future_poll(future, &recordContinuation, 77);
  // Answered inside the poll.
  ASSERT_EQ(g_continuations, (std::vector<std::pair<uint64_t, int8_t>>{{77, bc::kPollReady}}));
  ForeignCallStatus status = freshStatus();
  // The buffer is taken before the future is freed; freeing first would leave nothing to complete.
  const Bytes answer = BytesConverter::lift(bc::norvale_core_future_complete_buffer(future, &status));
  bc::norvale_core_future_free(future);
  EXPECT_EQ(status.code, 0);
  EXPECT_TRUE(dns::response_matches_query(answer, query));
  EXPECT_EQ(dns::first_a_record(answer), kAnswerAddress);
  core.shutdown();
}

TEST_F(BindingCoreTest, AResolveWaitsForItsAnswerAndAfterShutdownGetsServfail) {
  auto delegate = std::make_shared<RecordingShellDelegate>();
  Core core(appConfig(), delegate);
  // Set before the resolve, so the transport holds this query's answer.
  hold_ = true;
  const Bytes query = norvale::testing::dns_query(0x0303, "slow.example", kA);
  auto answer = resolveAsync(core, query);

  // The query reached the transport; nothing is answered until the transport answers.
  auto& doq = *lastSet()->doq;
  // Scans every query the transport was sent for one whose question is the given name.
  auto sentFor = [&](std::string_view name) -> std::optional<norvale::testing::SentQuery> {
    for (const auto& sent : doq.sends()) {
      if (auto q = dns::parse_question(sent.query); q && q->name == name) return sent;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return sentFor("slow.example").has_value(); }));
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  const auto slow = *sentFor("slow.example");
  doq.answer(slow.id, *dns::build_a_response(slow.query, 300, kAnswerAddress));
  void* p = core.clonePointer();
  // After the answer is placed, the core is woken so its driver picks the answer up and completes
  // the waiting resolve; the clone used for this is freed right after.
  api::CoreAccess::wake(coreOf(p));
  ForeignCallStatus status = freshStatus();
  bc::norvale_core_binding_free(p, &status);
  const Bytes got = answer.get();
  EXPECT_TRUE(dns::response_matches_query(got, query));
  EXPECT_EQ(dns::first_a_record(got), kAnswerAddress);

  // A resolve still waiting at shutdown, and one made after it, both get SERVFAIL.
  const Bytes pendingQuery = norvale::testing::dns_query(0x0404, "never.example", kA);
  // hold_ is still set, so this resolve is still waiting when shutdown comes.
  auto pending = resolveAsync(core, pendingQuery);
  ASSERT_TRUE(eventually([&] { return sentFor("never.example").has_value(); }));
  core.shutdown();
  for (const auto& [q, a] :
       {std::pair{pendingQuery, pending.get()}, std::pair{query, resolveAsync(core, query).get()}}) {
    EXPECT_TRUE(dns::response_matches_query(a, q));
    // The low four bits of the header's fourth byte are the DNS response code, and 2 means
    // SERVFAIL.
    EXPECT_EQ(a[3] & 0x0F, 2) << "SERVFAIL";
  }
}

TEST_F(BindingCoreTest, AFutureIsFreedOnceAlsoWhenItsCompletionFails) {
  auto delegate = std::make_shared<RecordingShellDelegate>();
  Core core(appConfig(), delegate);
  struct Row {
    const char* what;
    void* pointer;
    Bytes queryBuffer;
    std::string error;
  };
  const Row rows[] = {
      {"no core", nullptr, {0, 0, 0, 0}, "null core pointer"},
      {"a query buffer one byte short",
       core.clonePointer(),
       {0, 0, 0, 3, 1, 2},
       "Failed to convert arg 'query_wire': not enough bytes remaining in buffer (2 < 3)"},
  };
  for (const Row& row : rows) {
    std::promise<FutureOutcome> outcome;
    auto done = outcome.get_future();
    driveByteFuture(bc::norvale_core_binding_resolve(row.pointer, lowerToBuffer(row.queryBuffer)),
                    [&outcome](FutureOutcome o) { outcome.set_value(std::move(o)); });
    const FutureOutcome o = done.get();
    EXPECT_FALSE(o.answer) << row.what;
    ASSERT_TRUE(o.error) << row.what;
    EXPECT_EQ(o.error->kind(), BindingInternalError::Kind::corePanic) << row.what;
    EXPECT_EQ(o.error->description(), row.error) << row.what;
    EXPECT_EQ(binding::live_futures(), futuresBefore_) << row.what;
  }

  // A cancelled future wakes its poller and completes as cancelled.
  hold_ = true;
  const uint64_t future = bc::norvale_core_binding_resolve(
      core.clonePointer(), BytesConverter::lower(norvale::testing::dns_query(0x0505, "held.example", kA)));
  g_continuations.clear();
  // The answer is held, so this poll registers the continuation without calling it.
  bc::norvale_core_future_poll(future, &recordContinuation, 5);
  EXPECT_TRUE(g_continuations.empty());
  // Cancelling calls the waiting continuation with ready, and completion then reports the
  // cancelled code.
  bc::norvale_core_future_cancel(future);
  EXPECT_EQ(g_continuations, (std::vector<std::pair<uint64_t, int8_t>>{{5, bc::kPollReady}}));
  ForeignCallStatus status = freshStatus();
  bc::norvale_core_future_complete_buffer(future, &status);
  EXPECT_EQ(status.code, bc::kCallCancelled);
  bc::norvale_core_future_free(future);
  core.shutdown();
}

// ---- The exports' own checks ------------------------------------------------------------

// Calls an export with a fresh status; answers the status's message ("" for success).
template <class F>
std::string failureOf(F&& call) {
  ForeignCallStatus status = freshStatus();
  call(&status);
  // Any failure is expected to be code 2; its text is read from the error buffer, which
  // ReceivedBuffer takes over.
  if (status.code == 0) return "";
  EXPECT_EQ(status.code, 2);
  return textFromCore(ReceivedBuffer(status.error_buf).bytes());
}

TEST_F(BindingCoreTest, ConversionFailuresNameTheirArgumentAndLeaveTheCoreAlone) {
  ensureCoreBindingInitialized();
  auto delegate = std::make_shared<RecordingShellDelegate>();
  Core core(appConfig(), delegate);
  void* p = core.clonePointer();  // held by the test to look at the object
  // Reads the object's reference count directly, through the pointer the test holds.
  auto refs = [&] { return static_cast<binding::CoreObject*>(p)->refs.load(); };
  const uint64_t refsBefore = refs();
  // A clone is the same pointer with one more reference; freeing it leaves the object alive.
  void* clone = core.clonePointer();
  EXPECT_EQ(clone, p);
  EXPECT_EQ(refs(), refsBefore + 1);
  EXPECT_EQ(failureOf([&](auto* s) { bc::norvale_core_binding_free(clone, s); }), "");
  EXPECT_EQ(refs(), refsBefore);

  Writer config;
  CoreConfigConverter::write(appConfig(), config);
  Bytes trailing = config.bytes();
  trailing.push_back(0);
  Bytes platform5 = config.bytes();
  // The platform's last byte: after the server list (4 + 4 + 9), the domain (4 + 8), the empty
  // certificate and persist folder (4 + 4) and the platform's first three bytes.
  platform5[17 + 12 + 8 + 3] = 5;
  struct Row {
    const char* what;
    std::function<void(ForeignCallStatus*)> call;
    std::string expected;  // "" for success
  };
  // Each export call gets its own clone, and the export consumes it, which the reference check
  // after each row confirms.
  auto pointer = [&] { return core.clonePointer(); };
  const Row rows[] = {
      {"set_mode 0",
       [&](auto* s) {
         bc::norvale_core_binding_set_mode(pointer(), lowerToBuffer(Bytes{0, 0, 0, 0}), s);
       },
       "Failed to convert arg 'mode': Invalid CoreMode enum value: 0"},
      {"set_mode 3",
       [&](auto* s) {
         bc::norvale_core_binding_set_mode(pointer(), lowerToBuffer(Bytes{0, 0, 0, 3}), s);
       },
       "Failed to convert arg 'mode': Invalid CoreMode enum value: 3"},
      {"on_wake 9",
       [&](auto* s) {
         bc::norvale_core_binding_on_wake(pointer(), lowerToBuffer(Bytes{0, 0, 0, 9}), s);
       },
       "Failed to convert arg 'src': Invalid WakeSource enum value: 9"},
      {"on_tls_advisory 2", [&](auto* s) { bc::norvale_core_binding_on_tls_advisory(pointer(), 2, s); },
       "Failed to convert arg 'active': unexpected byte for Boolean"},
      {"set_protection_enabled -1", [&](auto* s) { bc::norvale_core_binding_set_protection_enabled(pointer(), -1, s); },
       "Failed to convert arg 'on': unexpected byte for Boolean"},
      {"on_path_update with junk",
       [&](auto* s) { bc::norvale_core_binding_on_path_update(pointer(), lowerToBuffer(Bytes(26, 0)), s); },
       "Failed to convert arg 'p': junk data left in buffer after lifting (count: 1)"},
      {"submit_packet with a negative count",
       [&](auto* s) {
         // 0xFFFFFFFE read as a signed 32-bit count is -2.
         bc::norvale_core_binding_submit_packet(pointer(), lowerToBuffer(Bytes{0xFF, 0xFF, 0xFF, 0xFE}), s);
       },
       "Failed to convert arg 'pkt': negative length or count in buffer (-2)"},
      {"core_policy kind not UTF-8",
       [&](auto* s) {
         // 0xC3 starts a two-byte UTF-8 sequence with nothing after it, so the text is invalid.
         bc::norvale_core_binding_core_policy(lowerToBuffer(Bytes{0xC3}), StringConverter::lower("{}"), s);
       },
       "Failed to convert arg 'kind': invalid UTF-8"},
      {"core_policy request not UTF-8",
       [&](auto* s) {
         bc::norvale_core_binding_core_policy(StringConverter::lower("journal.commit"),
                                              lowerToBuffer(Bytes{'{', 0xFF, '}'}), s);
       },
       "Failed to convert arg 'request_json': invalid UTF-8"},
      {"a method on no core", [&](auto* s) { bc::norvale_core_binding_on_sleep(nullptr, s); }, "null core pointer"},
      {"free of no core", [&](auto* s) { bc::norvale_core_binding_free(nullptr, s); }, "null core pointer"},
      {"attach_tun_fd", [&](auto* s) { bc::norvale_core_binding_attach_tun_fd(pointer(), 42, s); }, ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(failureOf(row.call), row.expected) << row.what;
    // Every row, failing or not, must leave the count where it started, so a failed conversion
    // still releases the call's reference.
    EXPECT_EQ(refs(), refsBefore) << row.what << ": the call's reference was not released";
  }
  // The refused set_mode calls left the mode at DnsOnly, so a conversion failure never reaches the
  // core's state.
  EXPECT_EQ(api::CoreAccess::with_inner(coreOf(p), [](api::Inner& i) { return i.engine.core_mode(); }),
            norvale::CoreMode::DnsOnly);

  // A configuration that does not decode gives no core, and the delegate's handle goes back.
  for (const auto& [bytes, text] :
       {std::pair{trailing, std::string("junk data left in buffer after lifting (count: 1)")},
        std::pair{platform5, std::string("Invalid Platform enum value: 5")}}) {
    // A fresh handle for each attempt; a failed new must release it, which the map check below
    // confirms.
    const uint64_t handle = ShellDelegateConverter::lower(delegate);
    // Starts non-null so the null check below proves that new itself returned null.
    void* made = reinterpret_cast<void*>(1);
    const std::string failure =
        failureOf([&](auto* s) { made = bc::norvale_core_binding_new(lowerToBuffer(bytes), handle, s); });
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(failure, "Failed to convert arg 'config': " + text);
    EXPECT_FALSE(delegateHandleMap().contains(handle));
  }

  // Without an identity service the identity calls give their empty answers.
  EXPECT_EQ(core.identityStatus(), (IdentityStatus{false, "", 0, false, false}));
  EXPECT_EQ(core.identityTick({"192.0.2.9"}), 3u);
  EXPECT_FALSE(core.identityAdopt({0x30}, "01", 1));
  core.identityNoteServerRejected();
  EXPECT_TRUE(core.isHealthy());
  EXPECT_EQ(corePolicy("journal.commit", R"({"cursor":7})"), R"({"cursor":7})");
  // An unknown policy kind gives an error JSON as the result, not a failed call.
  EXPECT_EQ(corePolicy("no.such", "{}"), R"({"error":"unknown policy kind: no.such"})");

  ForeignCallStatus status = freshStatus();
  // Releases the reference the test took, so the count returns to what the core holds by itself.
  bc::norvale_core_binding_free(p, &status);
  core.shutdown();
}

// ---- What stops the process -------------------------------------------------------------

class ThrowingLoadDelegate : public RecordingShellDelegate {
 public:
  std::optional<Bytes> load(std::string) override { throw std::runtime_error("keychain locked"); }
};

TEST_F(BindingCoreTest, BrokenCallbacksStopTheCore) {
  // A handle the application never registered: the core's first load meets a stale handle.
  EXPECT_DEATH(
      {
        ensureCoreBindingInitialized();
        Writer config;
        CoreConfigConverter::write(appConfig(), config);
        ForeignCallStatus status = freshStatus();
        bc::norvale_core_binding_new(lowerToBuffer(config.bytes()), 987654321, &status);
      },
      "Callback interface failure: The object in the handle map has been dropped already");
  // A callback that throws also ends the process, and the message names both the interface and the
  // thrown text.
  EXPECT_DEATH(Core(appConfig(), std::make_shared<ThrowingLoadDelegate>()),
               "Callback interface failure: ShellDelegate method threw: keychain locked");
  // A stand-in made without a core object cannot reach one.
  EXPECT_DEATH(Core(Core::NoPointer{}).onSleep(), "no core object");
}

TEST(BindingInitTest, MismatchedSidesStopAtTheFirstCall) {
  // The contract is checked at the first call that reaches the core; each death statement runs in
  // a fresh process, so the check is still ahead of it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each runs in a fresh process, where no call has reached the core yet.
  EXPECT_DEATH(
      {
        BindingContract contract = generatedBindingContract();
        contract.contractVersion = 30;
        setExpectedBindingContract(contract);
        corePolicy("journal.commit", "{}");
      },
      "contract version mismatch");
  EXPECT_DEATH(
      {
        BindingContract contract = generatedBindingContract();
        contract.checksums[13] ^= 1;
        setExpectedBindingContract(contract);
        corePolicy("journal.commit", "{}");
      },
      "checksum mismatch \\(resolve\\)");

  BindingContract contract = generatedBindingContract();
  EXPECT_EQ(checkBindingContract(contract).state, BindingInitState::ok);
  // Flipping bit 0x100 of checksum 32 is reported as delete_identity, showing the check names the
  // function.
  contract.checksums[32] ^= 0x100;
  const BindingCheck check = checkBindingContract(contract);
  EXPECT_EQ(check.state, BindingInitState::apiChecksumMismatch);
  EXPECT_EQ(check.function, "delete_identity");
  contract.contractVersion = 28;
  EXPECT_EQ(checkBindingContract(contract).state, BindingInitState::contractVersionMismatch);
  // Every function has its own checksum.
  std::set<uint16_t> distinct(bc::kChecksums.begin(), bc::kChecksums.end());
  EXPECT_EQ(distinct.size(), bc::kChecksums.size());
}

}  // namespace
}  // namespace norvale::bindings
