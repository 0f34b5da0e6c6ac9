/*
 * Implements the bus: each observer is a filtering wrapper in one ObserverList, and each post is
 * one notify of that list.
 */
#include "platform/observation.h"

namespace norvale::app::platform {

Subscription NotificationBus::add_observer(std::string name, const void* object, Executor* queue,
                                           std::function<void(const Notification&)> block) {
  // Shared with queued deliveries and cleared by the returned subscription, so posted deliveries
  // do nothing once it ends.
  auto alive = std::make_shared<std::atomic<bool>>(true);
  Subscription inner = observers_.add([name = std::move(name), object, queue, alive,
                                       block = std::move(block)](const Notification& note) {
    if (note.name != name || (object != nullptr && object != note.object)) return;
    if (queue == nullptr || queue->is_current()) {
      block(note);
    } else {
      // Copies note into the task, outliving this call.
      queue->post([alive, block, note] {
        if (*alive) block(note);
      });
    }
  });
  return with_alive_flag(std::move(alive), std::move(inner));
}

void NotificationBus::post(std::string name, const void* object) const {
  observers_.notify(Notification{std::move(name), object});
}

}  // namespace norvale::app::platform
