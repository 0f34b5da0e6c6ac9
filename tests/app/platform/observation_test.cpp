/*
 * Tests that each assignment to a Published value fires its owner's objectWillChange and the
 * property's own observers before the value changes, even when the new value is equal. It also
 * tests that the NotificationBus delivers by name and optional object: inline when an observer
 * gives no executor, on the observer's loop otherwise.
 */
#include "platform/observation.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace norvale::app::platform {
namespace {

// A state object as the application's observable managers hold them.
struct Manager {
  // Must be declared before the Published members, because their initializers take a reference to
  // it and members are built in declaration order.
  ObjectWillChange objectWillChange;
  Published<bool> isProtected{objectWillChange, false};
  Published<std::string> statusMessage{objectWillChange, "Tap to enable DNS protection"};
};

TEST(PublishedTest, ObserversHearEveryAssignmentBeforeItHappensEqualValuesIncluded) {
  Manager m;
  std::vector<std::string> heard;
  Subscription whole = m.objectWillChange.observe([&] { heard.push_back("will change"); });
  Subscription one = m.isProtected.observe([&](const bool& next) {
    // Reading get() here shows the old value, which proves the observer runs before the
    // assignment.
    heard.push_back(std::string(next ? "true" : "false") + " (was " + (m.isProtected.get() ? "true" : "false") + ")");
  });
  m.isProtected = true;
  m.isProtected = true;  // equal values notify too
  m.statusMessage = "DNS protection is active (DoH)";
  // After reset, this observer hears nothing, so the last assignment reaches only the whole-object
  // observer.
  one.reset();
  m.isProtected = false;
  // Four assignments give four "will change" entries; only the first two, made while one was still
  // subscribed, add a value line.
  const std::vector<std::string> want = {"will change", "true (was false)", "will change", "true (was true)",
                                         "will change", "will change"};
  EXPECT_EQ(heard, want);
  EXPECT_FALSE(m.isProtected.get());
  EXPECT_EQ(m.statusMessage.get(), "DNS protection is active (DoH)");
}

TEST(NotificationBusTest, DeliversByNameAndObjectOnTheObserversExecutor) {
  ManualMainLoop loop;
  NotificationBus bus;
  int connection_a = 0;
  int connection_b = 0;
  std::vector<std::string> heard;
  Subscription any = bus.add_observer("com.norvale.Norvale.stateChanged", nullptr, &loop,
                                      [&](const Notification& n) { heard.push_back("any:" + n.name); });
  Subscription only_a = bus.add_observer("NEVPNStatusDidChange", &connection_a, &loop, [&](const Notification& n) {
    heard.push_back(n.object == &connection_a ? "a" : "wrong object");
  });
  // With no executor, this observer runs on the posting thread, and with no object it hears every
  // post of the name.
  Subscription inline_observer = bus.add_observer("NEVPNStatusDidChange", nullptr, nullptr, [&](const Notification&) {
    heard.push_back(is_main_actor() ? "inline on main" : "inline elsewhere");
  });

  bus.post("com.norvale.Norvale.stateChanged");  // from the main thread: delivered inline
  // connection_b matches only the observer that gives no object, so only_a stays silent.
  bus.post("NEVPNStatusDidChange", &connection_b);
  EXPECT_EQ(heard, (std::vector<std::string>{"any:com.norvale.Norvale.stateChanged", "inline on main"}));

  heard.clear();
  std::thread system([&] { bus.post("NEVPNStatusDidChange", &connection_a); });
  system.join();
  EXPECT_EQ(heard, std::vector<std::string>{"inline elsewhere"});
  loop.run_until_idle();  // the main-loop observer runs on the next turn
  EXPECT_EQ(heard, (std::vector<std::string>{"inline elsewhere", "a"}));

  heard.clear();
  only_a.reset();
  inline_observer.reset();
  bus.post("NEVPNStatusDidChange", &connection_a);
  loop.run_until_idle();
  EXPECT_TRUE(heard.empty());
}

}  // namespace
}  // namespace norvale::app::platform
