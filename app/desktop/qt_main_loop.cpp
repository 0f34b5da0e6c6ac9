#include "desktop/qt_main_loop.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <mutex>

#include "platform/fatal.h"

namespace norvale::app::desktop {

namespace {

// Jobs run per visit before Qt gets its turn again.
constexpr size_t kBatch = 256;

const QEvent::Type kWake = static_cast<QEvent::Type>(QEvent::registerEventType());

// Receives the wake-ups that post() sends from any thread.
class Pump final : public QObject {
 public:
  explicit Pump(std::function<void()> onWake) : onWake_(std::move(onWake)) {}
  bool event(QEvent* event) override {
    if (event->type() != kWake) return QObject::event(event);
    onWake_();
    return true;
  }

 private:
  std::function<void()> onWake_;
};

}  // namespace

struct QtMainLoop::Impl {
  explicit Impl(QtMainLoop& loop) : loop(loop) {}

  QtMainLoop& loop;
  std::mutex mu;
  platform::detail::WorkList work;
  bool wakePending = false;             // under mu
  std::atomic<bool> stopRequested{false};
  bool running = false;                 // main thread only
  std::function<void()> afterJobs;      // main thread only
  std::unique_ptr<Pump> pump;
  std::unique_ptr<QTimer> timer;
  platform::Subscription clockListener;

  // From any thread: the main thread visits drain() soon.
  void wake() {
    {
      std::lock_guard lock(mu);
      if (wakePending) return;
      wakePending = true;
    }
    QCoreApplication::postEvent(pump.get(), new QEvent(kWake));
  }

  void drain() {
    {
      std::lock_guard lock(mu);
      wakePending = false;
    }
    if (stopRequested && running) QCoreApplication::exit(0);
    size_t ran = 0;
    for (;;) {
      platform::Job job;
      {
        std::lock_guard lock(mu);
        work.collect_due(loop.clocks().monotonic_now());
        job = work.pop();
      }
      if (!job) break;
      job();
      job = platform::Job();  // its captures die before the next job
      if (++ran == kBatch) {
        wake();
        break;
      }
    }
    rearm();
    if (ran > 0 && afterJobs) afterJobs();
  }

  // The Qt timer wakes the loop at the next deadline of real time; virtual time wakes it through
  // the clocks' listener instead.
  void rearm() {
    if (loop.clocks().is_virtual()) return;
    std::optional<platform::Nanos> next;
    {
      std::lock_guard lock(mu);
      next = work.next_deadline();
    }
    if (!next) {
      timer->stop();
      return;
    }
    const platform::Nanos left = std::max(*next - loop.clocks().monotonic_now(), platform::Nanos::zero());
    // Rounded up: a timer that wakes early finds nothing due and arms again.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    timer->start(static_cast<int>(std::min<int64_t>(ms, INT32_MAX)));
  }
};

QtMainLoop::QtMainLoop(std::shared_ptr<const platform::Clocks> clocks)
    : MainLoop("main", std::move(clocks)), impl_(std::make_unique<Impl>(*this)) {
  if (QCoreApplication::instance() == nullptr) platform::fatal("QtMainLoop needs a Qt application first");
  // The tray application lives on when its last window closes; only stop() ends run().
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
    QGuiApplication::setQuitOnLastWindowClosed(false);
  }
  impl_->pump = std::make_unique<Pump>([impl = impl_.get()] { impl->drain(); });
  impl_->timer = std::make_unique<QTimer>();
  impl_->timer->setSingleShot(true);
  impl_->timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(impl_->timer.get(), &QTimer::timeout, impl_->pump.get(), [impl = impl_.get()] { impl->drain(); });
  if (this->clocks().is_virtual()) {
    impl_->clockListener = this->clocks().on_change([impl = impl_.get()] { impl->wake(); });
  }
}

QtMainLoop::~QtMainLoop() {
  end_tasks();
  impl_->clockListener.reset();
  platform::detail::WorkList::Leftovers leftovers;
  {
    std::lock_guard lock(impl_->mu);
    leftovers = impl_->work.take_all();
  }
  impl_->timer.reset();
  impl_->pump.reset();  // its pending wake-ups go with it
}

void QtMainLoop::run() {
  platform::assert_main_actor("QtMainLoop::run");
  if (impl_->stopRequested.exchange(false)) return;
  impl_->running = true;
  impl_->wake();  // jobs posted before run() and a stop() racing with it
  QCoreApplication::exec();
  impl_->running = false;
  impl_->stopRequested = false;
}

void QtMainLoop::stop() {
  impl_->stopRequested = true;
  impl_->wake();
}

void QtMainLoop::process() {
  platform::assert_main_actor("QtMainLoop::process");
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  impl_->drain();
}

void QtMainLoop::setAfterJobs(std::function<void()> hook) {
  platform::assert_main_actor("QtMainLoop::setAfterJobs");
  impl_->afterJobs = std::move(hook);
}

void QtMainLoop::post(platform::Job job) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->work.collect_due(clocks().monotonic_now());
    impl_->work.push(std::move(job));
  }
  impl_->wake();
}

platform::TimerHandle QtMainLoop::add_timer(platform::Nanos delay, platform::Nanos repeat, platform::Job job) {
  platform::TimerHandle handle;
  {
    std::lock_guard lock(impl_->mu);
    handle = impl_->work.add_timer(clocks().monotonic_now() + delay, repeat, std::move(job));
  }
  impl_->wake();  // the Qt timer is armed on the main thread
  return handle;
}

}  // namespace norvale::app::desktop
