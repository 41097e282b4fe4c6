/*
 * Builds a small tree in a temporary directory and compares the whole result list of each pattern,
 * so order counts as well as content.
 */
#include "core/filepath/glob.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace fernwick::core::filepath {
namespace {

TEST(Glob, ExpandsEveryElementInNameOrder) {
  fernwick::testing::TempDir dir;
  // Directory "b" is made before "a", so a listing in creation order would not pass for name
  // order.
  for (const char* d : {"b", "a", "c.d"}) std::filesystem::create_directory(dir.Path(d));
  for (const char* f : {"b/ca.crt", "a/ca.crt", "a/cb.crt", "a/x.key", "c.d/ca.crt"}) {
    std::ofstream(dir.Path(f)) << "x";
  }
  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  } cases[] = {
      {dir.Path("a/c?.crt"), {dir.Path("a/ca.crt"), dir.Path("a/cb.crt")}},
      {dir.Path("[ab]/ca.crt"), {dir.Path("a/ca.crt"), dir.Path("b/ca.crt")}},
      {dir.Path("*/ca.crt"), {dir.Path("a/ca.crt"), dir.Path("b/ca.crt"), dir.Path("c.d/ca.crt")}},
      {dir.Path("a/x.key"), {dir.Path("a/x.key")}},  // no wildcard: the path itself
      {dir.Path("a/missing"), {}},
      {dir.Path("a/*.pem"), {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    Result<std::vector<std::string>> got = Glob(c.pattern);
    ASSERT_TRUE(got.ok()) << c.pattern;
    EXPECT_EQ(*got, c.want) << c.pattern;
  }
  // No file has to exist for these to fail: the pattern is checked before the file system is read,
  // and in "/tmp/[a-/x" the class is never closed.
  for (const char* bad : {"[", "/tmp/[a-/x", "a\\"}) {
    Result<std::vector<std::string>> got = Glob(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().message(), "syntax error in pattern");
  }
}

}  // namespace
}  // namespace fernwick::core::filepath
