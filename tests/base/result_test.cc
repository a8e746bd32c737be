/*
 * Checks that a Result holds either a value or an error, and that a Status is fine or carries a
 * system error. A small parser returns both kinds by plain conversion, 7 as a value and -1 as an
 * error.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace dd::base {
namespace {

Result<int> parsePositive(int value) {
  if (value <= 0) return Error("not positive");
  return value;
}

TEST(Result, HoldsAValue) {
  Result<int> result = parsePositive(7);
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(static_cast<bool>(result));
  EXPECT_EQ(result.value(), 7);
  EXPECT_EQ(*result, 7);
  EXPECT_EQ(result.value_or(0), 7);
}

TEST(Result, HoldsAnErrorInsteadOfAValue) {
  Result<int> result = parsePositive(-1);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "not positive");
  // An error made from a message alone has the code 0.
  EXPECT_EQ(result.error().code(), 0);
  EXPECT_EQ(result.value_or(42), 42);
}

TEST(Result, MovesAValueThatCannotBeCopied) {
  Result<std::unique_ptr<std::string>> result = std::make_unique<std::string>("kept");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->get()->size(), 4u);
  // The move is needed to take the pointer out, because a unique_ptr cannot be copied.
  std::unique_ptr<std::string> taken = std::move(result).value();
  EXPECT_EQ(*taken, "kept");
}

TEST(Status, IsOkOrCarriesTheSystemError) {
  const Status fine = okStatus();
  EXPECT_TRUE(fine.ok());

  const Status failed = systemError("open /nowhere", ENOENT);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), ENOENT);
  // The given text comes first, then a colon and the system's own words for the code.
  EXPECT_EQ(failed.error().message(), std::string("open /nowhere: ") + std::strerror(ENOENT));
}

}  // namespace
}  // namespace dd::base
