/*
 * Reads and writes the values that cross the boundary to the core, and hands buffers and call
 * statuses back and forth. A Reader takes big-endian integers, 32-bit-counted byte runs and
 * strictly checked UTF-8 text from a buffer, and a Writer appends the same forms. Data that does
 * not fit the expected shape throws BindingInternalError for the caller to turn into a status. A
 * negative count, text that is not UTF-8, a value too long for a 32-bit count or a failed free
 * aborts through fatalError instead. ScratchWriter lends each thread one reusable Writer.
 */
#include "norvale_core/codec.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace norvale::bindings {

namespace bc = binding_contract;

void fatalError(std::string_view message) {
  // The message is printed with an explicit length, so it need not end in a NUL.
  std::fprintf(stderr, "norvale-bindings: fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

namespace {

std::string describe(BindingInternalError::Kind kind) {
  using Kind = BindingInternalError::Kind;
  switch (kind) {
    case Kind::bufferOverflow:
      return "Reading the requested value would read past the end of the buffer";
    case Kind::incompleteData:
      return "The buffer still has data after lifting its containing value";
    case Kind::unexpectedOptionalTag:
      return "Unexpected optional tag; should be 0 or 1";
    case Kind::unexpectedEnumCase:
      return "Raw enum value doesn't match any cases";
    case Kind::unexpectedNullPointer:
      return "Raw pointer value was null";
    case Kind::unexpectedCallStatusCode:
      return "Unexpected call status code from the core";
    case Kind::unexpectedCallError:
      return "CALL_ERROR but no errorClass specified";
    case Kind::unexpectedStaleHandle:
      return "The object in the handle map has been dropped already";
    case Kind::corePanic:
      break;
  }
  // Reached for corePanic, whose text comes from the caller; the constructor keeps that message
  // instead of this empty one.
  return {};
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool validUtf8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // The lead byte sets how many continuation bytes follow and narrows the first one's range. E0
    // needs A0..BF, which rejects overlong forms below U+0800. ED stops at 9F, which shuts out
    // surrogates. F0 and F4 bound four-byte forms to U+10000..U+10FFFF. C0, C1, F5 and above, and
    // stray continuation bytes reach the else branch. For example, C3 A9 gives need 1, A9 passes,
    // and i advances by 2.
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Since i < size, size - i - 1 cannot underflow; a sequence cut off by the buffer's end fails
    // here.
    if (s.size() - i - 1 < need) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k <= need; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += need + 1;
  }
  return true;
}

}  // namespace

BindingInternalError::BindingInternalError(Kind kind, std::string message)
    : kind_(kind), description_(kind == Kind::corePanic ? std::move(message) : describe(kind)) {}

// ---- Reader -------------------------------------------------------------------------------

std::span<const uint8_t> Reader::readRaw(size_t n) {
  // The result is a view into the reader's bytes, not a copy, so it lives only as long as they do.
  if (remaining() < n) throw BindingInternalError::bufferOverflow();
  auto out = bytes_.subspan(offset_, n);
  offset_ += n;
  return out;
}

uint8_t Reader::readU8() { return readRaw(1)[0]; }

bool Reader::readBool() { return readU8() != 0; }

uint32_t Reader::readU32() {
  auto b = readRaw(4);
  // Big-endian: 00 00 01 02 reads as 258.
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

int32_t Reader::readI32() { return static_cast<int32_t>(readU32()); }

uint64_t Reader::readU64() {
  uint64_t v = 0;
  for (uint8_t x : readRaw(8)) v = (v << 8) | x;
  return v;
}

int64_t Reader::readI64() { return static_cast<int64_t>(readU64()); }

size_t Reader::readCount() {
  const int32_t n = readI32();
  // Counts travel as signed 32-bit values; a negative one aborts rather than throws.
  if (n < 0) fatalError("the core sent a negative count");
  return static_cast<size_t>(n);
}

Bytes Reader::readBytes() {
  auto b = readRaw(readCount());
  return Bytes(b.begin(), b.end());
}

std::string Reader::readString() { return textFromCore(readRaw(readCount())); }

std::string textFromCore(std::span<const uint8_t> bytes) {
  if (!validUtf8(bytes)) fatalError("the core sent text that is not UTF-8");
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void Reader::requireEnd() const {
  if (remaining() != 0) throw BindingInternalError::incompleteData();
}

// ---- Writer -------------------------------------------------------------------------------

void Writer::writeU32(uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(v >> shift));
}

void Writer::writeU64(uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(v >> shift));
}

void Writer::writeCount(size_t n) {
  // The cap is INT32_MAX, so every count written here reads back as non-negative through
  // readCount.
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    fatalError("a value too long for the binding's 32-bit counts");
  }
  writeI32(static_cast<int32_t>(n));
}

void Writer::writeBytes(std::span<const uint8_t> bytes) {
  writeCount(bytes.size());
  writeRaw(bytes);
}

void Writer::writeString(std::string_view text) {
  writeBytes(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

namespace {
thread_local Writer t_scratch;
thread_local bool t_scratch_in_use = false;
constexpr size_t kScratchKeep = 64 * 1024;
}  // namespace

ScratchWriter::ScratchWriter() {
  // A lowering inside a lowering (none today) gets an array of its own.
  writer_ = t_scratch_in_use ? new Writer() : &t_scratch;
  if (writer_ == &t_scratch) t_scratch_in_use = true;
  // Clearing drops whatever an earlier lowering on this thread left in the shared writer.
  writer_->clear();
}

ScratchWriter::~ScratchWriter() {
  if (writer_ != &t_scratch) {
    delete writer_;
    return;
  }
  // Once one large value has grown the shared writer past 64 KiB, it is replaced, so the thread
  // does not keep that memory.
  if (t_scratch.capacity() > kScratchKeep) t_scratch = Writer();
  t_scratch_in_use = false;
}

// ---- Buffers and calls ---------------------------------------------------------------------

ForeignBuffer lowerToBuffer(std::span<const uint8_t> bytes) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    fatalError("a value too long to hand to the core");
  }
  const bc::ForeignByteSlice slice{static_cast<int32_t>(bytes.size()), bytes.data()};
  // The core builds a buffer of its own from the slice; the caller's bytes are only read.
  return callCore([&](ForeignCallStatus* s) { return bc::norvale_core_buffer_from_bytes(slice, s); });
}

void freeBuffer(ForeignBuffer buffer) {
  if (!buffer.data) return;  // the empty buffer owns nothing
  ForeignCallStatus status = freshStatus();
  bc::norvale_core_buffer_free(buffer, &status);
  if (status.code != bc::kCallSuccess) fatalError("the core failed to free a buffer");
}

std::span<const uint8_t> ReceivedBuffer::bytes() const {
  if (!buffer_.data) return {};
  return std::span<const uint8_t>(buffer_.data, static_cast<size_t>(buffer_.len));
}

void checkCallStatus(ForeignCallStatus& status) {
  switch (status.code) {
    case bc::kCallSuccess:
      return;
    case bc::kCallError:
      // The buffer is freed before throwing, since this path carries no error class to decode it
      // into.
      freeBuffer(status.error_buf);
      throw BindingInternalError::unexpectedCallError();
    case bc::kCallUnexpectedError: {
      std::string message;
      // An empty buffer gets the default panic text. A buffer with a length but no data leaves the
      // message empty.
      if (status.error_buf.len == 0) {
        message = BindingInternalError::kDefaultPanicText;
      } else if (status.error_buf.data) {
        message.assign(reinterpret_cast<const char*>(status.error_buf.data), static_cast<size_t>(status.error_buf.len));
      }
      freeBuffer(status.error_buf);
      throw BindingInternalError::corePanic(std::move(message));
    }
    case bc::kCallCancelled:
      // fatalError aborts, so this case never falls through to default.
      fatalError("Cancellation not supported yet");
    default:
      throw BindingInternalError::unexpectedCallStatusCode();
  }
}

}  // namespace norvale::bindings
