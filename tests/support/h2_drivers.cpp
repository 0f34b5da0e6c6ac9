/*
 * Waits for the HTTP/2 live-connection count to reach zero, and checks it once more at global
 * teardown.
 */
#include "support/h2_drivers.h"

#include "h2_client.h"
#include "support/eventually.h"

namespace norvale::testing {

bool wait_for_h2_drivers(std::chrono::milliseconds limit) {
  return eventually([] { return h2::live_connections() == 0; }, limit);
}

void H2DriversFinish::TearDown() {
  wait_for_h2_drivers(std::chrono::seconds(10));
  EXPECT_EQ(h2::live_connections(), 0u);
}

}  // namespace norvale::testing
