// CallbackHandleMap: turns application objects (delegates, waiting resolves) into 64-bit
// handles the core can hold. Handles start at 1, grow by 1 with every insertion and are never
// reused; 0 is never a handle. One lock per map, held only for the map operation itself, so an
// object taken out with get() may call into the core or be removed by another thread meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "norvale_core/codec.h"

namespace norvale::bindings {

template <class T>
class CallbackHandleMap {
 public:
  // `firstHandle` is 1 except in tests of the end of the handle space.
  explicit CallbackHandleMap(uint64_t firstHandle = 1) : currentHandle_(firstHandle) {}

  // Stores the object under a new handle; the largest 64-bit value is never handed out (fatal).
  uint64_t insert(std::shared_ptr<T> object) {
    std::lock_guard lock(lock_);
    const uint64_t handle = currentHandle_;
    if (handle == std::numeric_limits<uint64_t>::max()) fatalError("CallbackHandleMap ran out of handles");
    ++currentHandle_;
    map_.emplace(handle, std::move(object));
    return handle;
  }

  // A new reference to the object; unexpectedStaleHandle when the handle is not in the map.
  std::shared_ptr<T> get(uint64_t handle) const {
    std::lock_guard lock(lock_);
    auto it = map_.find(handle);
    if (it == map_.end()) throw BindingInternalError::unexpectedStaleHandle();
    return it->second;
  }

  // Takes the object out; unexpectedStaleHandle when the handle is not in the map.
  std::shared_ptr<T> remove(uint64_t handle) {
    std::lock_guard lock(lock_);
    auto it = map_.find(handle);
    if (it == map_.end()) throw BindingInternalError::unexpectedStaleHandle();
    std::shared_ptr<T> object = std::move(it->second);
    map_.erase(it);
    return object;
  }

  size_t size() const {
    std::lock_guard lock(lock_);
    return map_.size();
  }
  bool contains(uint64_t handle) const {
    std::lock_guard lock(lock_);
    return map_.count(handle) != 0;
  }

 private:
  mutable std::mutex lock_;
  std::unordered_map<uint64_t, std::shared_ptr<T>> map_;
  uint64_t currentHandle_;
};

}  // namespace norvale::bindings
