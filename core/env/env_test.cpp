/*
 * Checks substitution using variables the test sets in its own process.
 */
#include "core/env/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace fernwick::core::env {
namespace {

TEST(Format, ReplacesKnownPlaceholdersOnly) {
  setenv("FW_TEST_HOME", "/root", 1);
  unsetenv("FW_TEST_NOT_SET");
  EXPECT_EQ(Format("${FW_TEST_HOME}/data"), "/root/data");
  EXPECT_EQ(Format("${FW_TEST_NOT_SET}/x"), "${FW_TEST_NOT_SET}/x");
  EXPECT_EQ(Format("$FW_TEST_HOME"), "$FW_TEST_HOME");
  EXPECT_EQ(Format("${FW_TEST_HOME}:${FW_TEST_HOME}"), "/root:/root");
  EXPECT_EQ(Format("no placeholders"), "no placeholders");
  // A variable set to an empty value still counts as set: its placeholder vanishes, while that of
  // an unset one stays.
  setenv("FW_TEST_EMPTY", "", 1);
  EXPECT_EQ(Format("a${FW_TEST_EMPTY}b"), "ab");
}

}  // namespace
}  // namespace fernwick::core::env
