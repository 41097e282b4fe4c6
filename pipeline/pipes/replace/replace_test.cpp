#include "pipeline/pipes/replace/replace.h"

#include <gtest/gtest.h>

#include "testing/pipeline_fakes.h"

namespace fernwick::pipeline::pipes::replace {
namespace {

TEST(Replace, EveryMatchWithGroupReferences) {
  struct Case {
    const char* pattern;
    const char* replacement;
    const char* message;
    const char* want;
  };
  const Case cases[] = {
      {R"(\d{4})", "####", "card 1234 5678 90", "card #### #### 90"},
      {R"((\d{4})-(\d{4}))", "$1-XXXX", "1234-5678 and 1111-2222", "1234-XXXX and 1111-XXXX"},
      {R"((?P<user>\w+)@(?P<host>\w+))", "${host}/$user", "mail bob@example now", "mail example/bob now"},
      {R"(a(x)?)", "[$1$9$$]", "abc", "[$]bc"},
      {R"(\x1b\[[0-9;]*m)", "", "\x1b[31mred\x1b[0m", "red"},
      {R"(nothing)", "x", "stays as it was", "stays as it was"},
  };
  for (const Case& c : cases) {
    auto p = NewPipeProcessor(core::Regexp::Compile(c.pattern).value(), c.replacement);
    EventPtr e = fakes::TextEvent(c.message);
    p->Process(*e);
    EXPECT_EQ(e->Message.view(), c.want) << c.pattern;
  }
}

TEST(Replace, NameShowsExpressionAndReplacement) {
  auto pipe = NewReplacePipe(core::Regexp::Compile(R"(\d+)").value(), "#");
  EXPECT_EQ(pipe->Name(), R"(replace-\d+-#)");
  EXPECT_TRUE(pipe->Close().ok());
}

}  // namespace
}  // namespace fernwick::pipeline::pipes::replace
