#include "core/recent_keys.h"

#include <gtest/gtest.h>

#include <string>

namespace fernwick::core {
namespace {

TEST(RecentKeys, AKeyIsNewOnceUntilAsManyNewerKeysCameAfterIt) {
  RecentKeys recent(3);
  for (const char* key : {"a", "b", "c"}) EXPECT_TRUE(recent.Add(key)) << key;
  // Met again, a key keeps its place: it is forgotten as the oldest all the same.
  EXPECT_FALSE(recent.Add("a"));
  EXPECT_TRUE(recent.Add("d"));
  EXPECT_FALSE(recent.Contains("a"));
  EXPECT_TRUE(recent.Contains("b"));
  EXPECT_TRUE(recent.Add("a"));
  EXPECT_FALSE(recent.Contains("b"));
  for (const char* key : {"c", "d", "a"}) EXPECT_FALSE(recent.Add(key)) << key;
  EXPECT_EQ(recent.size(), 3u);
}

// The keys are the set's own copies, also while it grows and rehashes: a caller's buffer may change after.
TEST(RecentKeys, KeepsItsOwnCopiesOfManyKeysAndNoMoreThanItKeeps) {
  RecentKeys recent(1000);
  std::string buffer;
  for (int i = 0; i < 5000; i++) {
    buffer = "container-" + std::to_string(i);
    ASSERT_TRUE(recent.Add(buffer)) << buffer;
  }
  buffer.assign(buffer.size(), 'x');
  EXPECT_EQ(recent.size(), 1000u);
  EXPECT_FALSE(recent.Contains("container-3999"));
  for (int i = 4000; i < 5000; i++) EXPECT_FALSE(recent.Add("container-" + std::to_string(i))) << i;
  EXPECT_TRUE(recent.Add("container-3999"));
  EXPECT_FALSE(recent.Contains("container-4000"));
}

}  // namespace
}  // namespace fernwick::core
