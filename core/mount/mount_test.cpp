/*
 * Checks GetStats on the root file system against a direct statfs call, and its error for a path
 * that does not exist.
 */
#include "core/mount/mount.h"

#include <gtest/gtest.h>
#include <sys/statfs.h>

namespace fernwick::core::mount {
namespace {

TEST(GetStats, UsesTheFragmentSize) {
  Result<Stats> s = GetStats("/");
  ASSERT_TRUE(s.ok()) << s.error().message();
  struct statfs fs {};
  ASSERT_EQ(statfs("/", &fs), 0);
  EXPECT_EQ(s->Total, static_cast<uint64_t>(fs.f_blocks) * static_cast<uint64_t>(fs.f_frsize));
  EXPECT_GT(s->Total, 0u);
  // Free space can change between the two calls, so it is checked by order and not by exact value.
  EXPECT_LE(s->Avail, s->Free);
  EXPECT_LE(s->Free, s->Total);
}

TEST(GetStats, MissingPathGivesTheCallsError) {
  Result<Stats> s = GetStats("/does/not/exist/anywhere");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().sys_errno(), ENOENT);
  EXPECT_TRUE(s.error().Is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace fernwick::core::mount
