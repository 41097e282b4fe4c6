/*
 * Exercises the contract checks from both sides: held contracts must return normally, while broken
 * ones run in death tests because a violation ends the process.
 */
#include "core/contract/contract.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace fernwick::core::contract {
namespace {

TEST(Contract, HeldContractsPass) {
  int x = 1;
  True(true);
  NotNil(&x);
  NotNil(std::make_unique<int>(2));
  Nil(static_cast<int*>(nullptr));
  Nil(Error());
  Nil(std::optional<int>());
}

TEST(ContractDeathTest, ViolationsNameTheCallerAndExitWithTwo) {
  // The leading slash matches only if the compiler was given this source by its absolute path,
  // since __builtin_FILE repeats that path.
  EXPECT_EXIT(True(false), ::testing::ExitedWithCode(2), "^/.*/contract_test\\.cpp:[0-9]+: true expected\n$");
  EXPECT_EXIT(NotNil(static_cast<int*>(nullptr)), ::testing::ExitedWithCode(2),
              "contract_test\\.cpp:[0-9]+: not nil expected");
  EXPECT_EXIT(Nil(Error("boom")), ::testing::ExitedWithCode(2),
              "contract_test\\.cpp:[0-9]+: nil expected, have boom");
  EXPECT_EXIT(Nil(std::optional<int>(4)), ::testing::ExitedWithCode(2), "nil expected, have 4\n");
}

TEST(Contract, WrapWithFile) {
  EXPECT_EQ(wrapWithFile("m", SourceLocation{"/src/a.cpp", 12}), "/src/a.cpp:12: m");
  EXPECT_EQ(wrapWithFile("m", SourceLocation{"", 0}), "??:0: m");
}

}  // namespace
}  // namespace fernwick::core::contract
