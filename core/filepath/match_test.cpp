/*
 * Runs one table of patterns and names through Match and sorts the outcome three ways: match, no
 * match, or malformed pattern. The last is an error and not a false result, so the loop checks it
 * apart. The rows cover stars that have to try several places, characters of more than one byte,
 * quoting inside and outside classes, and broken classes.
 */
#include "core/filepath/match.h"

#include <gtest/gtest.h>

namespace fernwick::core::filepath {
namespace {

// For "a*b?c*x" on "abxbbxdbxebxczzx", the middle part "b?c" fits nowhere before "bxc"; the last
// star then has to skip "zz" so that "x" uses up the name. With a final "y" nothing can, and the
// result is no match.
TEST(Match, ShellPatterns) {
  enum Want { kNo, kYes, kBad };
  struct Case {
    const char* pattern;
    const char* name;
    Want want;
  } cases[] = {
      {"abc", "abc", kYes},
      {"*", "abc", kYes},
      {"*c", "abc", kYes},
      {"a*", "a", kYes},
      {"a*", "abc", kYes},
      {"a*", "ab/c", kNo},
      {"a*/b", "abc/b", kYes},
      {"a*/b", "a/c/b", kNo},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", kYes},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", kYes},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", kNo},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", kNo},
      {"a*b?c*x", "abxbbxdbxebxczzx", kYes},
      {"a*b?c*x", "abxbbxdbxebxczzy", kNo},
      {"ab[c]", "abc", kYes},
      {"ab[b-d]", "abc", kYes},
      {"ab[e-g]", "abc", kNo},
      {"ab[^c]", "abc", kNo},
      {"ab[^b-d]", "abc", kNo},
      {"ab[^e-g]", "abc", kYes},
      {"a\\*b", "a*b", kYes},
      {"a\\*b", "ab", kNo},
      {"a?b", "a\u263ab", kYes},
      {"a[^a]b", "a\u263ab", kYes},
      {"a???b", "a\u263ab", kNo},
      {"[a-\u03b6]*", "\u03b1", kYes},
      {"*[a-\u03b6]", "A", kNo},
      {"a?b", "a/b", kNo},
      {"a*b", "a/b", kNo},
      {"[\\]a]", "]", kYes},
      {"[\\-]", "-", kYes},
      {"[x\\-]", "-", kYes},
      {"[x\\-]", "z", kNo},
      {"[\\-x]", "a", kNo},
      {"*x", "xxx", kYes},
      {"/var/log/*.log", "/var/log/syslog.log", kYes},
      {"/var/log/*.log", "/var/log/old/x.log", kNo},
      {"/var/log/*/app.log", "/var/log/x/app.log", kYes},
      // Malformed patterns fail even where the name would not match.
      {"[]a]", "]", kBad},
      {"[-]", "-", kBad},
      {"[x-]", "x", kBad},
      {"[-x]", "a", kBad},
      {"\\", "a", kBad},
      {"[a-b-c]", "a", kBad},
      {"[", "a", kBad},
      {"[^", "a", kBad},
      {"[^bc", "a", kBad},
      {"a[", "a", kBad},
      {"a[", "ab", kBad},
      {"a[", "x", kBad},
      {"a/b[", "x", kBad},
  };
  for (const Case& c : cases) {
    Result<bool> got = Match(c.pattern, c.name);
    if (c.want == kBad) {
      ASSERT_FALSE(got.ok()) << c.pattern << " " << c.name;
      EXPECT_EQ(got.error().message(), "syntax error in pattern");
    } else {
      // The value is read only after this assertion, since a failed call has none.
      ASSERT_TRUE(got.ok()) << c.pattern << " " << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want == kYes) << c.pattern << " " << c.name;
    }
  }
}

}  // namespace
}  // namespace fernwick::core::filepath
