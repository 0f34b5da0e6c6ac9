/*
 * Shows how Expected carries either a value or an error text. fail builds a failure that converts
 * into any Expected; failure() passes it on unchanged to another Expected type; value() on an
 * rvalue moves out move-only contents. Expected<void> carries success alone.
 */
#include "expected.h"

#include <gtest/gtest.h>

#include <memory>

namespace norvale {
namespace {

Expected<int> half(int n) {
  if (n % 2 != 0) return fail("odd number: " + std::to_string(n));
  return n / 2;
}

TEST(Expected, CarriesValueOrText) {
  auto good = half(8);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "odd number: 3");
}

TEST(Expected, PassesFailureOnUnchangedAndMovesValuesOut) {
  auto outer = [](int n) -> Expected<std::unique_ptr<int>> {
    auto h = half(n);
    // The failure moves from Expected<int> into Expected<unique_ptr<int>> with its text unchanged,
    // as the check on outer(5) shows.
    if (!h) return std::move(h).failure();
    return std::make_unique<int>(*h);
  };
  auto moved = outer(6);
  ASSERT_TRUE(moved.ok());
  std::unique_ptr<int> p = std::move(moved).value();
  EXPECT_EQ(*p, 3);
  EXPECT_EQ(outer(5).error(), "odd number: 5");

  // A default-constructed Expected<void> counts as a success.
  Expected<void> done;
  EXPECT_TRUE(done.ok());
  Expected<void> not_done = fail("nope");
  EXPECT_EQ(not_done.error(), "nope");
}

}  // namespace
}  // namespace norvale
