#include "support/h2_drivers.h"

#include <thread>

#include "h2_client.h"

namespace norvale::testing {

bool wait_for_h2_drivers(std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (h2::live_connections() > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return h2::live_connections() == 0;
}

void H2DriversFinish::TearDown() {
  wait_for_h2_drivers(std::chrono::seconds(10));
  EXPECT_EQ(h2::live_connections(), 0u);
}

}  // namespace norvale::testing
