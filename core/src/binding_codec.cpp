// The binding's buffers and value encoding: the buffer exports, the reader with the core's
// strict rules, and the nested forms of every record and enumeration.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "binding.h"
#include "fatal.h"
#include "utf8.h"

namespace norvale::binding {

namespace {

// Counts the buffers created by allocate that buffer_free has not yet released; resizing with
// realloc leaves it unchanged. It is only a tally read by live_buffers, so relaxed ordering is
// enough.
std::atomic<uint64_t> g_live_buffers{0};

// Every failed allocation is fatal, so callers never get null back. Each caller here asks for at
// least one byte: buffer_from returns early on empty input, Writer::grow asks for at least 16, and
// the alloc export returns early on zero.
uint8_t* allocate(size_t n) {
  auto* p = static_cast<uint8_t*>(std::malloc(n));
  if (!p) fatal("out of memory for a binding buffer");
  g_live_buffers.fetch_add(1, std::memory_order_relaxed);
  return p;
}

// The largest length or count the signed 32-bit prefix can carry. Reader::count reads any larger
// value as negative.
constexpr int32_t kMaxCount = std::numeric_limits<int32_t>::max();

}  // namespace

// ---- Buffers ------------------------------------------------------------------------------

ForeignBuffer buffer_from(std::span<const uint8_t> bytes) {
  // Empty input allocates nothing and is not counted. Otherwise the copy is exact: three bytes
  // give capacity 3 and length 3.
  if (bytes.empty()) return kEmptyBuffer;
  uint8_t* data = allocate(bytes.size());
  std::memcpy(data, bytes.data(), bytes.size());
  return ForeignBuffer{bytes.size(), bytes.size(), data};
}

// The bytes are copied as they are, with no UTF-8 check.
ForeignBuffer buffer_from(std::string_view text) {
  return buffer_from(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void buffer_free(ForeignBuffer buffer) {
  // A buffer with no data owns no memory, so it leaves the counter alone.
  if (!buffer.data) return;
  std::free(buffer.data);
  g_live_buffers.fetch_sub(1, std::memory_order_relaxed);
}

uint64_t live_buffers() { return g_live_buffers.load(std::memory_order_relaxed); }

Expected<std::span<const uint8_t>> OwnedBuffer::bytes() const {
  // A buffer with no data must also have zero length and zero capacity. A buffer with data must
  // not have a length past its capacity. The span returned only views the buffer's memory.
  if (!buffer_.data) {
    if (buffer_.len != 0 || buffer_.capacity != 0) {
      return fail("buffer without data but with a length of " + std::to_string(buffer_.len) + " and a capacity of " +
                  std::to_string(buffer_.capacity));
    }
    return std::span<const uint8_t>();
  }
  if (buffer_.len > buffer_.capacity) {
    return fail("buffer length " + std::to_string(buffer_.len) + " beyond its capacity " +
                std::to_string(buffer_.capacity));
  }
  return std::span<const uint8_t>(buffer_.data, static_cast<size_t>(buffer_.len));
}

void set_unexpected_error(ForeignCallStatus* status, std::string_view text) {
  // A null status drops the error. Otherwise the text is copied into a new buffer, which the
  // caller owns.
  if (!status) return;
  status->code = binding_contract::kCallUnexpectedError;
  status->error_buf = buffer_from(text);
}

// ---- Reader -------------------------------------------------------------------------------

void Reader::fail(std::string text) {
  // Only the first failure is kept, so the message names the earliest problem rather than the ones
  // that follow from it.
  if (failed_) return;
  failed_ = true;
  failure_ = std::move(text);
}

std::span<const uint8_t> Reader::take(size_t n) {
  // Once failed, every read returns an empty span. Decoders can therefore keep going without a
  // check after each step and leave the verdict to finish.
  if (failed_) return {};
  if (remaining() < n) {
    fail("not enough bytes remaining in buffer (" + std::to_string(remaining()) + " < " + std::to_string(n) + ")");
    return {};
  }
  auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

uint8_t Reader::u8() {
  auto b = take(1);
  // On failure this reads as 0.
  return b.empty() ? 0 : b[0];
}

bool Reader::boolean() {
  const uint8_t b = u8();
  // Any byte other than 0 or 1 fails, and the result is then false.
  if (b > 1) fail("unexpected byte for Boolean");
  return b == 1;
}

uint32_t Reader::u32() {
  auto b = take(4);
  if (b.empty()) return 0;
  // Big-endian: the bytes 00 00 01 02 give 258.
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// The bits are reinterpreted, so FF FF FF FF gives -1.
int32_t Reader::i32() { return static_cast<int32_t>(u32()); }

uint64_t Reader::u64() {
  auto b = take(8);
  uint64_t v = 0;
  // After a failure the span is empty, so the loop never runs and the result is 0.
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

int64_t Reader::i64() { return static_cast<int64_t>(u64()); }

// A count is rejected unless every item could still fit at its smallest size. For example, 3 items
// of at least 4 bytes need 12 bytes, so with 10 remaining it fails before any caller reserves
// space.
size_t Reader::count(size_t min_item_size) {
  const int32_t n = i32();
  if (failed_) return 0;
  if (n < 0) {
    fail("negative length or count in buffer (" + std::to_string(n) + ")");
    return 0;
  }
  const size_t need = static_cast<size_t>(n) * min_item_size;
  if (remaining() < need) {
    fail("not enough bytes remaining in buffer (" + std::to_string(remaining()) + " < " + std::to_string(need) + ")");
    return 0;
  }
  return static_cast<size_t>(n);
}

// count(1) has already shown the bytes are there, so take succeeds. On failure the count is 0 and
// the span is empty.
std::span<const uint8_t> Reader::byte_string() { return take(count(1)); }

// Invalid UTF-8 fails the reader and yields an empty string.
std::string Reader::text() {
  auto b = byte_string();
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  if (!utf8::valid(s)) {
    fail("invalid UTF-8 in string");
    return {};
  }
  return std::string(s);
}

// Call this after the last read. A recorded failure wins, and then any leftover byte is an error,
// so a value must use up the whole buffer.
Expected<void> Reader::finish() const {
  if (failed_) return norvale::fail(failure_);
  if (remaining() != 0)
    return norvale::fail("junk data left in buffer after lifting (count: " + std::to_string(remaining()) + ")");
  return {};
}

// The input must be exactly one length-prefixed byte string. The returned span views the input, so
// it is valid only while the input lives.
Expected<std::span<const uint8_t>> decode_byte_string(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  auto out = r.byte_string();
  if (auto done = r.finish(); !done) return std::move(done).failure();
  return out;
}

ForeignBuffer encode(std::span<const uint8_t> bytes) {
  // Reserves 4 bytes for the count plus the payload, so one allocation is enough. Empty input
  // gives four zero bytes.
  Writer w(4 + bytes.size());
  write(w, bytes);
  return w.finish();
}

// ---- Writer -------------------------------------------------------------------------------

Writer::Writer(size_t reserve) {
  // With a zero reserve nothing is allocated, and finish then gives no data, length 0 and capacity
  // 0.
  if (reserve > 0) grow(reserve);
}

Writer::~Writer() {
  // A buffer that finish has not handed out is released through buffer_free, which also lowers the
  // live count.
  if (data_) buffer_free(ForeignBuffer{cap_, len_, data_});
}

void Writer::grow(size_t more) {
  // Capacity doubles but never falls below what is needed or below 16. For example, with capacity
  // 16, length 14 and 8 more bytes, max(32, 22) gives 32.
  if (cap_ - len_ >= more) return;
  size_t cap = std::max(cap_ * 2, len_ + more);
  cap = std::max<size_t>(cap, 16);
  if (!data_) {
    data_ = allocate(cap);
  } else {
    auto* p = static_cast<uint8_t*>(std::realloc(data_, cap));
    if (!p) fatal("out of memory for a binding buffer");
    data_ = p;
  }
  cap_ = cap;
}

void Writer::u8(uint8_t v) {
  grow(1);
  data_[len_++] = v;
}

void Writer::be32(uint32_t v) {
  grow(4);
  // Most significant byte first, the same order Reader::u32 reads.
  for (int shift = 24; shift >= 0; shift -= 8) data_[len_++] = static_cast<uint8_t>(v >> shift);
}

void Writer::be64(uint64_t v) {
  grow(8);
  for (int shift = 56; shift >= 0; shift -= 8) data_[len_++] = static_cast<uint8_t>(v >> shift);
}

void Writer::raw(std::span<const uint8_t> bytes) {
  // Empty input returns before grow, so memcpy never sees a null destination.
  if (bytes.empty()) return;
  grow(bytes.size());
  std::memcpy(data_ + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
}

void Writer::count(size_t n) {
  // Larger lengths are fatal because Reader::count would read them as negative.
  if (n > static_cast<size_t>(kMaxCount)) fatal("a value too long for the binding's 32-bit counts");
  be32(static_cast<uint32_t>(n));
}

ForeignBuffer Writer::finish() {
  // Ownership passes to the caller. The fields are reset so the destructor frees nothing, and any
  // later write starts a new buffer.
  ForeignBuffer out{cap_, len_, data_};
  data_ = nullptr;
  len_ = cap_ = 0;
  return out;
}

// ---- Nested forms -------------------------------------------------------------------------

namespace {

// Gives each enumeration a name for error messages and its number of enumerators, which sets the
// range read_enum accepts.
template <class E>
struct EnumInfo;
template <>
struct EnumInfo<CoreMode> {
  static constexpr std::string_view name = "CoreMode";
  static constexpr int32_t count = 2;
};
template <>
struct EnumInfo<Platform> {
  static constexpr std::string_view name = "Platform";
  static constexpr int32_t count = 4;
};
template <>
struct EnumInfo<WakeSource> {
  static constexpr std::string_view name = "WakeSource";
  static constexpr int32_t count = 4;
};
template <>
struct EnumInfo<ProtectionState> {
  static constexpr std::string_view name = "ProtectionState";
  static constexpr int32_t count = 6;
};
template <>
struct EnumInfo<SigScheme> {
  static constexpr std::string_view name = "SigScheme";
  static constexpr int32_t count = 6;
};

template <class E>
void read_enum(Reader& r, E& out) {
  const int32_t v = r.i32();
  if (r.failed()) return;
  if (v < 1 || v > EnumInfo<E>::count) {
    r.fail("Invalid " + std::string(EnumInfo<E>::name) + " enum value: " + std::to_string(v));
    return;
  }
  out = static_cast<E>(v - 1);
}

template <class E>
void write_enum(Writer& w, E v) {
  // The mirror of read_enum: enumerator 0 is written as 1.
  w.be32(static_cast<uint32_t>(v) + 1);
}

}  // namespace

void read(Reader& r, bool& out) { out = r.boolean(); }
void read(Reader& r, int32_t& out) { out = r.i32(); }
void read(Reader& r, uint32_t& out) { out = r.u32(); }
void read(Reader& r, int64_t& out) { out = r.i64(); }
void read(Reader& r, uint64_t& out) { out = r.u64(); }
void read(Reader& r, std::string& out) { out = r.text(); }

void read(Reader& r, Bytes& out) {
  // Copies out of the reader's buffer, so the result outlives it.
  auto b = r.byte_string();
  out.assign(b.begin(), b.end());
}

void read(Reader& r, std::vector<std::string>& out) {
  out.clear();
  // Because every element needs at least 4 bytes, the reserve below is limited by the bytes
  // actually present. The loop stops at the first failure.
  const size_t n = r.count(4);  // each text has at least its count
  out.reserve(n);
  for (size_t i = 0; i < n && !r.failed(); ++i) out.push_back(r.text());
}

void read(Reader& r, std::vector<Bytes>& out) {
  out.clear();
  // Each byte string needs at least its 4-byte count, which limits the reserve in the same way.
  const size_t n = r.count(4);
  out.reserve(n);
  for (size_t i = 0; i < n && !r.failed(); ++i) {
    auto b = r.byte_string();
    out.emplace_back(b.begin(), b.end());
  }
}

void read(Reader& r, std::optional<Bytes>& out) {
  out.reset();
  // Tag 0 means none, and tag 1 means a byte string follows. Any other tag fails.
  const uint8_t tag = r.u8();
  if (r.failed()) return;
  if (tag > 1) {
    r.fail("unexpected tag byte for Option");
    return;
  }
  if (tag == 1) read(r, out.emplace());
}

void read(Reader& r, CoreMode& out) { read_enum(r, out); }
void read(Reader& r, Platform& out) { read_enum(r, out); }
void read(Reader& r, WakeSource& out) { read_enum(r, out); }
void read(Reader& r, ProtectionState& out) { read_enum(r, out); }
void read(Reader& r, SigScheme& out) { read_enum(r, out); }

void read(Reader& r, CoreConfig& out) {
  // The reads must keep the exact order of write(CoreConfig), because that order is the wire
  // layout.
  read(r, out.anycast_servers);
  read(r, out.discovery_domain);
  read(r, out.client_cert_der);
  read(r, out.persist_dir);
  read(r, out.platform);
  read(r, out.ca_certs_der);
  read(r, out.device_id);
  read(r, out.app_version);
  read(r, out.os_version);
  read(r, out.api_host);
  read(r, out.warning_ca_trusted);
}

void read(Reader& r, PathSnapshot& out) {
  // The order must match write(PathSnapshot).
  read(r, out.network_id);
  read(r, out.satisfied);
  read(r, out.validated);
  read(r, out.captive_portal);
  read(r, out.expensive);
  read(r, out.constrained);
  read(r, out.interface_signature);
  read(r, out.interface_index);
  read(r, out.dns_servers);
  read(r, out.search_domains);
}

void read(Reader& r, IdentityStatus& out) {
  // The order must match write(IdentityStatus).
  read(r, out.has_identity);
  read(r, out.serial);
  read(r, out.expires_at_unix_ms);
  read(r, out.server_rejected);
  read(r, out.keystore_wedged);
}

void read(Reader& r, TelemetryEvent& out) {
  // The order must match write(TelemetryEvent).
  read(r, out.key);
  read(r, out.message);
  read(r, out.suppressed);
  read(r, out.at_ms);
}

// A single byte, 0 or 1, as Reader::boolean requires.
void write(Writer& w, bool v) { w.u8(v ? 1 : 0); }
void write(Writer& w, int32_t v) { w.be32(static_cast<uint32_t>(v)); }
void write(Writer& w, uint32_t v) { w.be32(v); }
void write(Writer& w, int64_t v) { w.be64(static_cast<uint64_t>(v)); }
void write(Writer& w, uint64_t v) { w.be64(v); }

void write(Writer& w, std::string_view v) {
  // A 32-bit count followed by the raw bytes, with no terminator.
  w.count(v.size());
  w.raw(std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
}

void write(Writer& w, std::span<const uint8_t> v) {
  w.count(v.size());
  w.raw(v);
}

void write(Writer& w, const std::vector<std::string>& v) {
  w.count(v.size());
  for (const auto& s : v) write(w, std::string_view(s));
}

void write(Writer& w, const std::vector<Bytes>& v) {
  w.count(v.size());
  for (const auto& b : v) write(w, std::span<const uint8_t>(b));
}

void write(Writer& w, const std::optional<Bytes>& v) {
  // The tag byte comes first, then the byte string only when a value is present.
  w.u8(v ? 1 : 0);
  if (v) write(w, std::span<const uint8_t>(*v));
}

void write(Writer& w, CoreMode v) { write_enum(w, v); }
void write(Writer& w, Platform v) { write_enum(w, v); }
void write(Writer& w, WakeSource v) { write_enum(w, v); }
void write(Writer& w, ProtectionState v) { write_enum(w, v); }
void write(Writer& w, SigScheme v) { write_enum(w, v); }

void write(Writer& w, const CoreConfig& v) {
  // The field order is the wire layout and must match read(CoreConfig).
  write(w, v.anycast_servers);
  write(w, std::string_view(v.discovery_domain));
  write(w, std::span<const uint8_t>(v.client_cert_der));
  write(w, std::string_view(v.persist_dir));
  write(w, v.platform);
  write(w, v.ca_certs_der);
  write(w, std::string_view(v.device_id));
  write(w, std::string_view(v.app_version));
  write(w, std::string_view(v.os_version));
  write(w, std::string_view(v.api_host));
  write(w, v.warning_ca_trusted);
}

void write(Writer& w, const PathSnapshot& v) {
  write(w, std::string_view(v.network_id));
  write(w, v.satisfied);
  write(w, v.validated);
  write(w, v.captive_portal);
  write(w, v.expensive);
  write(w, v.constrained);
  write(w, std::string_view(v.interface_signature));
  write(w, v.interface_index);
  write(w, v.dns_servers);
  write(w, v.search_domains);
}

void write(Writer& w, const IdentityStatus& v) {
  write(w, v.has_identity);
  write(w, std::string_view(v.serial));
  write(w, v.expires_at_unix_ms);
  write(w, v.server_rejected);
  write(w, v.keystore_wedged);
}

void write(Writer& w, const TelemetryEvent& v) {
  write(w, std::string_view(v.key));
  write(w, std::string_view(v.message));
  write(w, v.suppressed);
  write(w, v.at_ms);
}

}  // namespace norvale::binding

// ---- Buffer exports -----------------------------------------------------------------------

namespace norvale::binding_contract {

using binding::buffer_free;
using binding::kEmptyBuffer;
using binding::set_unexpected_error;
using binding::shielded;

extern "C" ForeignBuffer norvale_core_buffer_alloc(uint64_t size, ForeignCallStatus* status) {
  return shielded([&] {
    // Sizes above the 32-bit signed maximum are refused. The memory is zeroed and handed out with
    // length 0 and capacity equal to the size.
    if (size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      set_unexpected_error(status, "buffer size " + std::to_string(size) + " too large");
      return kEmptyBuffer;
    }
    if (size == 0) return kEmptyBuffer;
    uint8_t* data = binding::allocate(static_cast<size_t>(size));
    std::memset(data, 0, static_cast<size_t>(size));
    return ForeignBuffer{size, 0, data};
  });
}

extern "C" ForeignBuffer norvale_core_buffer_from_bytes(ForeignByteSlice bytes, ForeignCallStatus* status) {
  return shielded([&] {
    // A negative length and a null pointer with a positive length are both refused. A length of 0
    // yields the empty buffer whatever the pointer is.
    if (bytes.len < 0) {
      set_unexpected_error(status, "negative byte count " + std::to_string(bytes.len));
      return kEmptyBuffer;
    }
    if (bytes.len > 0 && !bytes.data) {
      set_unexpected_error(status, "no data for " + std::to_string(bytes.len) + " bytes");
      return kEmptyBuffer;
    }
    return binding::buffer_from(std::span(bytes.data, static_cast<size_t>(bytes.len)));
  });
}

// The status is ignored. A buffer with no data is a no-op.
extern "C" void norvale_core_buffer_free(ForeignBuffer buffer, ForeignCallStatus*) { buffer_free(buffer); }

extern "C" ForeignBuffer norvale_core_buffer_reserve(ForeignBuffer buffer, uint64_t additional,
                                                     ForeignCallStatus* status) {
  return shielded([&] {
    // The shape of the buffer is checked before any arithmetic on its length.
    binding::OwnedBuffer owned(buffer);
    auto bytes = owned.bytes();
    if (!bytes) {
      set_unexpected_error(status, bytes.error());
      return kEmptyBuffer;
    }
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    // The check is written as a subtraction so that length plus additional can never overflow.
    if (additional > limit || bytes->size() > limit - additional) {
      set_unexpected_error(status, "buffer size too large");
      return kEmptyBuffer;
    }
    // For example, with length 10 and capacity 16, an additional 4 fits in the same memory. An
    // additional 8 copies the 10 bytes into a new buffer of capacity 18, with length 10.
    if (buffer.capacity - bytes->size() >= additional) {
      return owned.release();  // already roomy enough: the same memory
    }
    binding::Writer w(bytes->size() + additional);
    w.raw(*bytes);
    return w.finish();
  });
}

}  // namespace norvale::binding_contract
