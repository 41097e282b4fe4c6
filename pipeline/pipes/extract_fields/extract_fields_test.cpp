/*
 * Compiles small expressions, runs one event through each processor and looks at the fields and
 * message left behind. The cases cover trimming, groups that took no part, and the rule that
 * anything but one match only adds a tag. The last test goes through the pipe instead and reads
 * the live count.
 */
#include "pipeline/pipes/extract_fields/extract_fields.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/metrics/metrics.h"
#include "testing/pipeline_fakes.h"

namespace fernwick::pipeline::pipes::extract_fields {
namespace {

using fakes::ErrorTags;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Takes the value without a check, so a pattern here must compile.
core::Regexp Re(std::string_view pattern) { return core::Regexp::Compile(pattern).value(); }

TEST(ExtractFields, NamedGroupsBecomeTrimmedFieldsAndAnUnnamedOneTheMessage) {
  struct Case {
    const char* name;
    const char* pattern;
    const char* message;
    std::map<std::string, std::string> fields;
    const char* want_message;
  };
  // In the first case group a captures the word with its blanks and is trimmed to "abc", while the
  // optional b finds a y and is set empty. The message keeps its blanks, as no group there is
  // unnamed.
  const Case cases[] = {
      {"named groups are trimmed; one that took no part is set empty",
       R"(^(?P<a>\s*\w+\s*):(?P<b>x)?)",
       "  abc  :y",
       {{"a", "abc"}, {"b", ""}},
       "  abc  :y"},
      {"an unnamed group replaces the message, blanks kept",
       R"(level=(?P<level>\w+) msg=( .* ))",
       "level=info msg= hello world ",
       {{"level", "info"}},
       " hello world "},
      {"the last unnamed group wins", R"((\w+) (\w+))", "one two", {}, "two"},
      {"an unnamed group that took no part empties the message", R"(^a(x)?)", "abc", {}, ""},
      {"white space in the sense of Unicode is trimmed",
       R"((?P<v>.*))",
       "\u00a0 v\t\u2003",
       {{"v", "v"}},
       "\u00a0 v\t\u2003"},
  };
  for (const Case& c : cases) {
    auto p = NewProcessor(Re(c.pattern));
    EventPtr e = fakes::TextEvent(c.message);
    p->Process(*e);
    std::map<std::string, std::string> fields;
    for (const auto& [k, v] : e->Fields.V) fields[k] = v.String();
    EXPECT_EQ(fields, c.fields) << c.name;
    EXPECT_EQ(e->Message.view(), c.want_message) << c.name;
  }
}

TEST(ExtractFields, NoMatchOrTwoMatchesOnlyTagTheEvent) {
  auto p = NewProcessor(Re(R"(id=(?P<id>\d+))"));
  for (const char* message : {"no id here", "id=1 id=2"}) {
    EventPtr e = fakes::TextEvent(message);
    // The field has the group's own name, so a value written despite the failed match would
    // replace "kept".
    e->Fields.V.emplace("id", "kept");
    p->Process(*e);
    EXPECT_EQ(e->Message.view(), message);
    EXPECT_EQ(*e->Fields.Find("id"), FieldValue("kept"));
    EXPECT_THAT(ErrorTags(*e), ElementsAre("extract"));
  }
  // Fields no group names are left alone.
  EventPtr e = fakes::TextEvent("id=7");
  e->Fields.V.emplace("other", "x");
  p->Process(*e);
  EXPECT_THAT(e->Fields.V, UnorderedElementsAre(Pair("id", FieldValue("7")), Pair("other", FieldValue("x"))));
}

TEST(ExtractFields, RunsAsAPipeNamedExtract) {
  core::metrics::GetRate("pipe_extract_count_rate")->Reset();  // earlier tests leave their samples
  auto pipe = NewExtractFieldsPipe(Re(R"((?P<a>\w))"));
  EXPECT_EQ(pipe->Name(), "extract");
  EXPECT_TRUE(pipe->Close().ok());
  // One pipe was made and closed since the reset, so the count rose to 1 and fell back to 0.
  const auto live = core::metrics::GetRate("pipe_extract_count_rate")->Get();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->Max, 1);
  EXPECT_EQ(live->Min, 0);
}

}  // namespace
}  // namespace fernwick::pipeline::pipes::extract_fields
