// The core's two clocks. Everything timed uses a BootClock (monotonic milliseconds that keep
// counting through sleep); records that carry calendar time use a WallClock. The Sim clocks
// are shared handles whose value a test sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace norvale::clock {

class BootClock {
 public:
  virtual ~BootClock() = default;
  virtual uint64_t now_ms() const = 0;
};

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual int64_t now_unix_ms() const = 0;
};

class OsBootClock final : public BootClock {
 public:
  uint64_t now_ms() const override;
};

class OsWallClock final : public WallClock {
 public:
  int64_t now_unix_ms() const override;
};

// Copies of a SimClock share one value.
class SimClock final : public BootClock {
 public:
  explicit SimClock(uint64_t initial = 0) : value_(std::make_shared<std::atomic<uint64_t>>(initial)) {}
  void set(uint64_t v) const { value_->exchange(v); }
  void advance(uint64_t by) const { value_->fetch_add(by); }
  uint64_t now_ms() const override { return value_->load(); }

 private:
  std::shared_ptr<std::atomic<uint64_t>> value_;
};

class SimWallClock final : public WallClock {
 public:
  explicit SimWallClock(uint64_t initial = 0) : value_(std::make_shared<std::atomic<uint64_t>>(initial)) {}
  void set(uint64_t v) const { value_->exchange(v); }
  int64_t now_unix_ms() const override { return static_cast<int64_t>(value_->load()); }

 private:
  std::shared_ptr<std::atomic<uint64_t>> value_;
};

using SharedBootClock = std::shared_ptr<const BootClock>;

// a - b, or 0 when b is later than a.
constexpr uint64_t elapsed(uint64_t now, uint64_t since) { return now > since ? now - since : 0; }

}  // namespace norvale::clock
