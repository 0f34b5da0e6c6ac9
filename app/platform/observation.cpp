#include "observation.h"

namespace norvale::app::platform {

Subscription NotificationBus::add_observer(std::string name, const void* object, Executor* queue,
                                           std::function<void(const Notification&)> block) {
  auto entry = std::make_shared<Entry>();
  entry->name = std::move(name);
  entry->object = object;
  entry->queue = queue;
  entry->block = std::move(block);
  {
    std::lock_guard lock(state_->mu);
    state_->entries.push_back(entry);
  }
  std::weak_ptr<State> weak = state_;
  return Subscription([weak, entry] {
    entry->alive = false;
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mu);
      std::erase(state->entries, entry);
    }
  });
}

void NotificationBus::post(std::string name, const void* object) const {
  std::vector<std::shared_ptr<Entry>> matching;
  {
    std::lock_guard lock(state_->mu);
    for (const auto& entry : state_->entries) {
      if (entry->name == name && (entry->object == nullptr || entry->object == object)) matching.push_back(entry);
    }
  }
  const Notification note{std::move(name), object};
  for (const auto& entry : matching) {
    if (entry->queue != nullptr && !entry->queue->is_current()) {
      entry->queue->post([entry, note] {
        if (entry->alive) entry->block(note);
      });
    } else if (entry->alive) {
      entry->block(note);
    }
  }
}

}  // namespace norvale::app::platform
