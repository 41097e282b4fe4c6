#include "pipeline/trim.h"

#include <gtest/gtest.h>

#include "testing/pipeline_fakes.h"

namespace fernwick::pipeline {
namespace {

TEST(Trim, RemovesRunsOfTheCutSetFromTheChosenEnds) {
  struct Case {
    bool left, right;
    const char* cutset;
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {false, true, "\r\n", "line\r\n", "line"},
      {false, true, "\r\n", "\nline\n\r\n", "\nline"},
      {false, true, "\r\n", "\r\n\r\n", ""},
      {false, true, "\r\n", "", ""},
      {true, false, "\r\n", "\r\nline\r\n", "line\r\n"},
      {true, true, " x", "xx a x ", "a"},
      {false, false, "\n", "\nline\n", "\nline\n"},
      // The cut set is a set of characters, not a sequence; multi-byte ones are whole characters.
      {true, true, "é ", "é é line éé", "line"},
      {false, true, "é", "lineé\xa9", "lineé\xa9"},
      {false, true, "\xef\xbf\xbd", "line\xff\xfe", "line"},  // U+FFFD takes bytes that are not UTF-8
  };
  for (const Case& c : cases) {
    auto pipe = NewTrimPipe(c.left, c.right, c.cutset);
    EXPECT_EQ(pipe->Name(), "trimPipe");
    fakes::QueueSource source;
    source.Push(fakes::TextEvent(c.in));
    auto r = pipe->Next(BackgroundCtx(), source);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->Message.view(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace fernwick::pipeline
