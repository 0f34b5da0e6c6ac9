/*
 * Runs jobs on a labelled serial queue by way of the main loop: each job is posted to the main
 * loop, which then runs it synchronously on the queue.
 */
#include "platform/system_thread.h"

#include <utility>

namespace norvale::app::platform {

namespace {

Job on_system(std::weak_ptr<SerialQueue> queue, Job fn) {
  return [queue = std::move(queue), fn = std::move(fn)]() mutable {
    // Only a weak reference is held, so a job that reaches the main loop after its SystemThread is
    // destroyed is skipped.
    if (std::shared_ptr<SerialQueue> q = queue.lock()) q->sync(std::move(fn));
  };
}

}  // namespace

SystemThread::SystemThread(std::string label) : queue_(std::make_shared<SerialQueue>(std::move(label))) {}

SystemThread::~SystemThread() = default;

void SystemThread::deliver(Job fn) { main_loop().post(on_system(queue_, std::move(fn))); }

TimerHandle SystemThread::deliver_after(Nanos delay, Job fn) {
  return main_loop().post_after(delay, on_system(queue_, std::move(fn)));
}

}  // namespace norvale::app::platform
