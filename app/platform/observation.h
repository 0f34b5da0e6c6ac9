// Observation, in two separate mechanisms as the application uses them.
//
// Published<T>: a value that tells its observers before every assignment — equal values
// included — handing them the new value while get() still returns the old one. An object whose
// published values are observed as a whole holds an ObjectWillChange, which every one of its
// Published members sends first. Published values belong to one thread (the main actor, for the
// application's state objects).
//
// NotificationBus: the in-process notification centre. post(name, object) calls every observer
// registered for that name whose object filter is the posted object or nullptr (any object).
// An observer registered with an executor runs there: inline when the post comes from that
// executor's thread, otherwise posted to it (asynchronously). Without one it runs inline on the
// posting thread. Observers may be registered, posted to and ended from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/observers.h"
#include "platform/runtime.h"

namespace norvale::app::platform {

class ObjectWillChange {
 public:
  Subscription observe(std::function<void()> observer) const { return list_.add(std::move(observer)); }
  void send() const { list_.notify(); }

 private:
  mutable ObserverList<> list_;
};

template <class T>
class Published {
 public:
  explicit Published(T initial = T{}) : value_(std::move(initial)) {}
  Published(const ObjectWillChange& owner, T initial) : owner_(&owner), value_(std::move(initial)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& get() const { return value_; }
  operator const T&() const { return value_; }  // NOLINT: reads like the plain value
  const T* operator->() const { return &value_; }

  // The owner's objectWillChange, then this value's observers with the new value, then the store.
  void set(T value) {
    if (owner_ != nullptr) owner_->send();
    observers_.notify(value);
    value_ = std::move(value);
  }
  Published& operator=(T value) {
    set(std::move(value));
    return *this;
  }

  Subscription observe(std::function<void(const T&)> will_set) const { return observers_.add(std::move(will_set)); }

 private:
  const ObjectWillChange* owner_ = nullptr;
  T value_;
  mutable ObserverList<const T&> observers_;
};

struct Notification {
  std::string name;
  const void* object = nullptr;
};

class NotificationBus {
 public:
  // `object` nullptr: posts with any object. `queue` nullptr: inline on the posting thread. The
  // executor must outlive the subscription.
  Subscription add_observer(std::string name, const void* object, Executor* queue,
                            std::function<void(const Notification&)> block);
  void post(std::string name, const void* object = nullptr) const;

 private:
  mutable ObserverList<const Notification&> observers_;
};

}  // namespace norvale::app::platform
