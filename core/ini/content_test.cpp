#include "core/ini/content.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "core/metrics/metrics.h"

namespace fernwick::core::ini {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

TEST(Parse, SectionsKeysAndComments) {
  Content c = Parse(
      "top = 1\n"
      "# comment\n"
      "  ; another = comment\n"
      "[ Output.Splunk ]\r\n"
      "Hostname = first\r\n"
      "HOSTNAME=  Second Value  \n"
      "retry\n"
      "a=b=c\n"
      "= empty key\n"
      "quoted = \"x\" ; not a comment\n"
      "[general] # trailing\n"
      "[]\n"
      "again = yes\n"
      "[last]\n"
      "no_line_break = end");
  EXPECT_THAT(c.sections[""], ElementsAre(Pair("again", "yes")));  // "[]" started it afresh
  EXPECT_THAT(c.sections["output.splunk"],
              ElementsAre(Pair("", "empty key"), Pair("[general] # trailing", ""), Pair("a", "b=c"),
                          Pair("hostname", "Second Value"), Pair("quoted", "\"x\" ; not a comment"),
                          Pair("retry", "")));
  EXPECT_THAT(c.sections["last"], ElementsAre(Pair("no_line_break", "end")));
  EXPECT_EQ(c.sections.size(), 3u);
}

TEST(Parse, EmptyTextHasTheUnnamedSection) {
  Content c = Parse("");
  EXPECT_THAT(c.sections, ElementsAre(Pair("", IsEmpty())));
}

TEST(Parse, UnicodeWhiteSpaceIsTrimmed) {
  Content c = Parse("\u00a0[ s ]\u3000\n\u2003key\u2009=\u00a0value\u0085\n");
  EXPECT_THAT(c.sections["s"], ElementsAre(Pair("key", "value")));
}

TEST(Content, RepeatedSectionWithinOneTextStartsAfreshButMergingKeepsBoth) {
  Content within = Parse("[s]\na=1\nb=1\n[s]\nb=2\n");
  EXPECT_THAT(within.sections["s"], ElementsAre(Pair("b", "2")));

  Content merged = Parse("[s]\na=1\nb=1\n[only_first]\nx=1\n");
  merged.Override(Parse("[s]\nb=2\nc=2\n[empty]\n"));
  EXPECT_THAT(merged.sections["s"], ElementsAre(Pair("a", "1"), Pair("b", "2"), Pair("c", "2")));
  EXPECT_THAT(merged.sections["only_first"], ElementsAre(Pair("x", "1")));
  EXPECT_EQ(merged.Find("empty"), nullptr);
}

TEST(ParseFd, ReadsLongLinesAndReportsReadErrors) {
  char path[] = "/tmp/fernwick-ini-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string long_value(10000, 'v');  // longer than the read buffer
  const std::string text = "[s]\nkey = " + long_value + "\nother = 1";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  Result<Content> c = ParseFd(fd);
  close(fd);
  unlink(path);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->sections["s"]["key"], long_value);
  EXPECT_EQ(c->sections["s"]["other"], "1");

  const int dir = open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  Result<Content> failed = ParseFd(dir);
  close(dir);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().sys_errno(), EISDIR);
}

TEST(OverrideEnv, BothFormsAndWarnings) {
  Content c = Parse("[general]\nhostname = old\nkeep = 1\n");
  const std::string_view entries[] = {
      "A_General__HostName=Node-1",                 // first form
      "A_X=output.splunk::prod__defaultindex=a=b",  // second form, value keeps its "="
      "A_a__b__c=v",                                // split at the first "__"
      "A_X=novalue",                                // warns with X
      "A_X=plain=text",                             // warns with plain
      "A_NOEQUALS",                                 // warns with NOEQUALS
      "B_general__hostname=ignored",                // another prefix
      "a_general__hostname=ignored",                // the prefix is case-sensitive
      "A_general__Value= Kept As Is ",
  };
  metrics::Counter* applied = metrics::GetCounter("configuration_environment_overrides");
  const int64_t before = applied->Get();
  ::testing::internal::CaptureStderr();
  OverrideEnvFrom("A_", c, entries);
  const std::string warnings = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(c.sections["general"],
              ElementsAre(Pair("hostname", "Node-1"), Pair("keep", "1"), Pair("value", " Kept As Is ")));
  EXPECT_THAT(c.sections["output.splunk::prod"], ElementsAre(Pair("defaultindex", "a=b")));
  EXPECT_THAT(c.sections["a"], ElementsAre(Pair("b__c", "v")));
  EXPECT_EQ(applied->Get() - before, 4);
  EXPECT_THAT(warnings, HasSubstr("Unrecognized format for environment variable X.\n"));
  EXPECT_THAT(warnings, HasSubstr("Unrecognized format for environment variable plain.\n"));
  EXPECT_THAT(warnings, HasSubstr("Unrecognized format for environment variable NOEQUALS.\n"));
}

TEST(OverrideEnv, ReadsTheProcessEnvironment) {
  ASSERT_EQ(setenv("FERNWICK_INI_TEST_general__addon", "true", 1), 0);
  ASSERT_EQ(setenv("FERNWICK_INI_TEST_LATER", "input.files::x__path=/var/log", 1), 0);
  Content c;
  OverrideEnv("FERNWICK_INI_TEST_", c);
  unsetenv("FERNWICK_INI_TEST_general__addon");
  unsetenv("FERNWICK_INI_TEST_LATER");
  EXPECT_EQ(c.sections["general"]["addon"], "true");
  EXPECT_EQ(c.sections["input.files::x"]["path"], "/var/log");
}

}  // namespace
}  // namespace fernwick::core::ini
