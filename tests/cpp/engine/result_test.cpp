/*
 * Checks that Result holds either a value or an error from err(...), whether the value is void, an
 * ordinary type or the same type as the error, that the value can be moved out, and that reading
 * the side not held throws Abort.
 */
#include "result.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vor {
namespace {

// Odd inputs give an error and even inputs the half, e.g. 7 gives "odd: 7" and 8 gives 4.
Result<int, std::string> half(int v) {
  if (v % 2) return err("odd: " + std::to_string(v));
  return v / 2;
}

TEST(Result, CarriesValueOrError) {
  auto good = half(8);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 4);

  auto bad = half(7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "odd: 7");
}

// Only err(...) marks the error side, so with equal types a bare string still becomes the value.
TEST(Result, KeepsSidesApartWhenTheyShareAType) {
  Result<std::string, std::string> good = std::string("value");
  Result<std::string, std::string> bad = err(std::string("error"));
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(good.value(), "value");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "error");
}

TEST(Result, VoidResult) {
  Result<void, std::string> good;
  Result<void, std::string> bad = err("no");
  EXPECT_TRUE(good.ok());
  EXPECT_NO_THROW(good.value());
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "no");
}

TEST(Result, MovesTheValueOut) {
  Result<std::string, int> r = std::string(100, 'x');
  std::string taken = std::move(r).value();
  EXPECT_EQ(taken.size(), 100u);
}

// half(7) holds an error and half(8) a value, so each call here reads the other side.
TEST(Result, WrongSideIsABug) {
  EXPECT_THROW((void)half(7).value(), Abort);
  EXPECT_THROW((void)half(8).error(), Abort);
  Result<void, int> bad = err(3);
  EXPECT_THROW(bad.value(), Abort);
  Result<void, int> good;
  EXPECT_THROW((void)good.error(), Abort);
}

}  // namespace
}  // namespace vor
