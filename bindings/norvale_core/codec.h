// The application's half of the binding's value encoding and call protocol: readers and
// writers of the nested forms, buffers lowered through and lifted from the core, the call
// status check, and BindingInternalError.
//
// Reading follows the application's rules, which are more lenient than the core's on purpose:
// any non-zero boolean byte is true. What the core never sends (a negative count, text that is
// not UTF-8) stops the process. Every other malformed input raises BindingInternalError; the
// binding's public operations turn that into a fatal error, so it never reaches their callers.
//
// Buffers: the application never allocates one. It builds bytes in a vector and has the core
// copy them (norvale_core_buffer_from_bytes); every buffer it receives it reads in place and
// gives back (norvale_core_buffer_free).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "norvale/binding_contract.h"

namespace norvale::bindings {

using Bytes = std::vector<uint8_t>;
using binding_contract::ForeignBuffer;
using binding_contract::ForeignCallStatus;

// Stops the process: prints the message to standard error and aborts.
[[noreturn]] void fatalError(std::string_view message);

class BindingInternalError : public std::exception {
 public:
  enum class Kind {
    bufferOverflow,
    incompleteData,
    unexpectedOptionalTag,
    unexpectedEnumCase,
    unexpectedNullPointer,
    unexpectedCallStatusCode,
    unexpectedCallError,
    unexpectedStaleHandle,
    corePanic,
  };

  static BindingInternalError bufferOverflow() { return BindingInternalError(Kind::bufferOverflow); }
  static BindingInternalError incompleteData() { return BindingInternalError(Kind::incompleteData); }
  static BindingInternalError unexpectedOptionalTag() { return BindingInternalError(Kind::unexpectedOptionalTag); }
  static BindingInternalError unexpectedEnumCase() { return BindingInternalError(Kind::unexpectedEnumCase); }
  static BindingInternalError unexpectedNullPointer() { return BindingInternalError(Kind::unexpectedNullPointer); }
  static BindingInternalError unexpectedCallStatusCode() {
    return BindingInternalError(Kind::unexpectedCallStatusCode);
  }
  static BindingInternalError unexpectedCallError() { return BindingInternalError(Kind::unexpectedCallError); }
  static BindingInternalError unexpectedStaleHandle() { return BindingInternalError(Kind::unexpectedStaleHandle); }
  static BindingInternalError corePanic(std::string message) {
    return BindingInternalError(Kind::corePanic, std::move(message));
  }

  Kind kind() const { return kind_; }
  // The description; for corePanic the core's message itself.
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  // The description corePanic carries when the core sent no message.
  static constexpr std::string_view kDefaultPanicText = "The core reported an unexpected error without a message";

 private:
  explicit BindingInternalError(Kind kind, std::string message = {});
  Kind kind_;
  std::string description_;
};

// Reads nested forms in place from bytes the core owns.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool readBool();
  uint8_t readU8();
  int32_t readI32();
  uint32_t readU32();
  int64_t readI64();
  uint64_t readU64();
  // A signed 32-bit count (negative: fatal).
  size_t readCount();
  std::span<const uint8_t> readRaw(size_t n);
  Bytes readBytes();
  std::string readString();  // count and UTF-8 (invalid UTF-8: fatal)

  size_t remaining() const { return bytes_.size() - offset_; }
  // incompleteData unless everything was read.
  void requireEnd() const;

 private:
  std::span<const uint8_t> bytes_;
  size_t offset_ = 0;
};

// Builds nested forms in an ordinary byte array.
class Writer {
 public:
  void writeBool(bool v) { bytes_.push_back(v ? 1 : 0); }
  void writeU8(uint8_t v) { bytes_.push_back(v); }
  void writeI32(int32_t v) { writeU32(static_cast<uint32_t>(v)); }
  void writeU32(uint32_t v);
  void writeI64(int64_t v) { writeU64(static_cast<uint64_t>(v)); }
  void writeU64(uint64_t v);
  // A signed 32-bit count (beyond that range: fatal, before anything is sent).
  void writeCount(size_t n);
  void writeRaw(std::span<const uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  void writeBytes(std::span<const uint8_t> bytes);
  void writeString(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  Bytes take() { return std::move(bytes_); }
  void clear() { bytes_.clear(); }
  size_t capacity() const { return bytes_.capacity(); }

 private:
  Bytes bytes_;
};

// Bytes from the core as text (text that is not UTF-8 never comes from the core: fatal).
std::string textFromCore(std::span<const uint8_t> bytes);

// A Writer for bytes that only pass through on their way into a core buffer: one array per
// thread, kept between uses (so that a packet costs no allocation here) unless it grew large.
class ScratchWriter {
 public:
  ScratchWriter();
  ~ScratchWriter();
  ScratchWriter(const ScratchWriter&) = delete;
  ScratchWriter& operator=(const ScratchWriter&) = delete;
  Writer& writer() { return *writer_; }

 private:
  Writer* writer_;
};

// ---- Buffers and calls ---------------------------------------------------------------------

// A new core buffer holding a copy of the bytes.
ForeignBuffer lowerToBuffer(std::span<const uint8_t> bytes);
// Gives a buffer back to the core.
void freeBuffer(ForeignBuffer buffer);

// A buffer received from the core, given back when this goes.
class ReceivedBuffer {
 public:
  explicit ReceivedBuffer(ForeignBuffer buffer) noexcept : buffer_(buffer) {}
  ~ReceivedBuffer() { freeBuffer(std::exchange(buffer_, ForeignBuffer{0, 0, nullptr})); }
  ReceivedBuffer(const ReceivedBuffer&) = delete;
  ReceivedBuffer& operator=(const ReceivedBuffer&) = delete;
  // Its bytes, in place (none for a null data pointer).
  std::span<const uint8_t> bytes() const;

 private:
  ForeignBuffer buffer_;
};

// A status set to success with the empty buffer.
inline ForeignCallStatus freshStatus() { return ForeignCallStatus{binding_contract::kCallSuccess, {0, 0, nullptr}}; }

// Examines a status after a call: returns for 0; raises unexpectedCallError (1), corePanic (2)
// or unexpectedCallStatusCode (others), giving error_buf back; stops the process for 3.
void checkCallStatus(ForeignCallStatus& status);

// The call protocol: runs the initialisation check, calls `call(&status)` and checks the
// status; answers what the call answered.
void ensureCoreBindingInitialized();
template <class F>
auto callCore(F&& call) {
  ensureCoreBindingInitialized();
  ForeignCallStatus status = freshStatus();
  if constexpr (std::is_void_v<decltype(call(&status))>) {
    call(&status);
    checkCallStatus(status);
  } else {
    auto result = call(&status);
    checkCallStatus(status);
    return result;
  }
}

}  // namespace norvale::bindings
