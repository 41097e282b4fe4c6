/*
 * Checks splitting, cleaning and joining of paths through tables of inputs and wanted results,
 * where each table check prints its input so that a failure names its row.
 */
#include "core/filepath/filepath.h"

#include <gtest/gtest.h>

namespace fernwick::core::filepath {
namespace {

using Parts = std::vector<std::string>;

TEST(SplitPath, Components) {
  struct Case {
    const char* path;
    // No value means a refused path, unlike an empty list: "var/log" gives none, while "/" gives a
    // list without parts.
    std::optional<Parts> want;
  } cases[] = {
      {"/var/log/containers", Parts{"var", "log", "containers"}},
      {"/var/log/containers//", Parts{"var", "log", "containers"}},
      {"/a//b/./c", Parts{"a", "b", "c"}},
      {"/a/../b", Parts{"b"}},
      {"/a/b/..", Parts{"a", "b", ".."}},
      {"/", Parts{}},
      {"", Parts{}},
      {"var/log", std::nullopt},
      {".", std::nullopt},
      {"/a/b\\/", Parts{}},
      {"/a\\/b", Parts{"a\\", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitPath(c.path), c.want) << c.path;
}

TEST(Clean, LexicalRules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def/", "abc/def"},
      {"/abc//def", "/abc/def"},
      {"./abc", "abc"},
      {"abc/./def", "abc/def"},
      {"abc/..", "."},
      {"/..", "/"},
      {"../../x", "../../x"},
      {"abc/../../x", "../x"},
      {"/abc/def/../..", "/"},
      {"//", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
  // Join also cleans what it puts together: "/var/log/" and "../x" meet as "/var/log/../x", and
  // ".." then removes "log".
  EXPECT_EQ(Join("/var/log", "pods/x.log"), "/var/log/pods/x.log");
  EXPECT_EQ(Join("/var/log/", "../x"), "/var/x");
}

}  // namespace
}  // namespace fernwick::core::filepath
