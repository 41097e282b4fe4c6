/*
 * Runs events with known annotations through the override rules, once as a pipe and once as a bare
 * processor, and compares the whole annotation set afterwards. Comparing everything also shows
 * that host and output stay as they were.
 */
#include "pipeline/pipes/override/override.h"

#include <gtest/gtest.h>

#include "testing/pipeline_fakes.h"

namespace fernwick::pipeline::pipes::override {
namespace {

TEST(Override, TheFirstMatchingRuleSetsItsNonEmptyValues) {
  const EventAnnotations before{.Source = "src", .Type = "type", .Index = "main", .Host = "h", .Output = "o"};
  // Order matters here: the first rule has no expression and is skipped, and the last has an empty
  // expression that matches any message.
  auto p = NewOverridePipe({
      Pattern{.Match = std::nullopt, .Type = "never", .Source = "never", .Index = "never"},
      Pattern{.Match = core::Regexp::Compile("ERROR").value(), .Index = "errors"},
      Pattern{.Match = core::Regexp::Compile("").value(), .Type = "other-type", .Source = "other"},
  });
  EXPECT_EQ(p->Name(), "override-pipe");
  struct Case {
    const char* message;
    EventAnnotations want;
  };
  // The ERROR line also matches the last rule, yet keeps its source and type because only the
  // second rule is applied.
  const Case cases[] = {
      {"an ERROR line", {.Source = "src", .Type = "type", .Index = "errors", .Host = "h", .Output = "o"}},
      {"any other line",
       {.Source = "other", .Type = "other-type", .Index = "main", .Host = "h", .Output = "o"}},
  };
  fakes::QueueSource source;
  for (const Case& c : cases) {
    EventPtr e = fakes::TextEvent(c.message);
    e->MutableAnnotations() = before;
    source.Push(std::move(e));
    auto r = p->Next(BackgroundCtx(), source);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->Annotations(), c.want) << c.message;
  }
  // No rule that matches: unchanged.
  auto none = NewPipeProcessor({Pattern{.Match = core::Regexp::Compile("x").value(), .Source = "s"}});
  EventPtr e = fakes::TextEvent("abc");
  e->MutableAnnotations() = before;
  none->Process(*e);
  EXPECT_EQ(e->Annotations(), before);
}

}  // namespace
}  // namespace fernwick::pipeline::pipes::override
