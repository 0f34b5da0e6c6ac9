// HTTP/2 connection drivers end on their own once nothing can use their connection (no Sender,
// no open stream). These wait for them, so a test program can check that none was left running.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

namespace norvale::testing {

// Waits until no HTTP/2 connection driver runs, up to the limit (a guard against hanging);
// false when some still run then.
bool wait_for_h2_drivers(std::chrono::milliseconds limit);

// For a test program that opens HTTP/2 connections:
//   ::testing::AddGlobalTestEnvironment(new testing::H2DriversFinish);
// lets every driver end (10 s at most) before the program does, and fails when one does not.
class H2DriversFinish : public ::testing::Environment {
 public:
  void TearDown() override;
};

}  // namespace norvale::testing
