/*
 * Checks the parser first as a bare processor, then wrapped as a pipe that pulls from a queue. The
 * first test runs a table of lines through one shared processor and compares message, stream
 * field, time, error tags and the error count after each. The second only shows that the wrapper
 * keeps the name and passes an event through parsed.
 */
#include "pipeline/pipes/crio_parser/crio_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/metrics/metrics.h"
#include "testing/pipeline_fakes.h"

namespace fernwick::pipeline::pipes::crio_parser {
namespace {

using fakes::At;
using fakes::ErrorTags;

// Differs from every time in the table, so a time left alone can't be mistaken for a parsed one.
const core::Time kRead = At("2030-01-01T00:00:00Z");  // the time the input stamped

TEST(CrioParser, Lines) {
  struct Case {
    const char* name;
    const char* line;
    const char* message;
    const char* stream;  // nullptr: no stream field
    const char* time;    // nullptr: the event's time stays
    bool tagged;
  };
  // The stream and the tag are separate expectations: a line with an unreadable time is tagged but
  // still gets its stream, while one with too few separators is tagged and gets none.
  const Case cases[] = {
      {"a full line keeps its line break", "2024-05-01T10:00:00.123456789Z stdout F hello world\n",
       "hello world\n", "stdout", "2024-05-01T10:00:00.123456789Z", false},
      {"a partial line loses its line break", "2024-05-01T10:00:00Z stderr P part\n", "part", "stderr",
       "2024-05-01T10:00:00Z", false},
      {"a partial line without a line break stays as it is", "2024-05-01T10:00:00Z stdout P part", "part",
       "stdout", "2024-05-01T10:00:00Z", false},
      {"only one line break goes", "2024-05-01T10:00:00Z stdout P part\n\n", "part\n", "stdout",
       "2024-05-01T10:00:00Z", false},
      {"any tag beginning with P is partial", "2024-05-01T10:00:00Z stdout PX part\n", "part", "stdout",
       "2024-05-01T10:00:00Z", false},
      {"an empty message", "2024-05-01T10:00:00Z stdout F ", "", "stdout", "2024-05-01T10:00:00Z", false},
      {"blanks in the message are kept", "2024-05-01T12:00:00+02:00 stdout F  a  b \n", " a  b \n", "stdout",
       "2024-05-01T10:00:00Z", false},
      {"an unreadable time keeps the event's time", "yesterday stdout F x\n", "x\n", "stdout", nullptr, true},
      {"a blank in the first byte is part of the time", " 2024-05-01T10:00:00Z stdout F x\n", "x\n", "stdout",
       nullptr, true},
      {"no tag", "2024-05-01T10:00:00Z stdout", "2024-05-01T10:00:00Z stdout", nullptr, nullptr, true},
      {"no tag, but a blank at the end", "2024-05-01T10:00:00Z stdout ", "2024-05-01T10:00:00Z stdout ",
       nullptr, nullptr, true},
      {"an empty line", "", "", nullptr, nullptr, true},
      {"a lone blank", " ", " ", nullptr, nullptr, true},
  };
  auto p = NewCRIOProcessor();
  EXPECT_EQ(p->Name(), "crio_parser");
  core::metrics::Counter* errors = core::metrics::GetCounter("pipe_crio_parser_error");
  for (const Case& c : cases) {
    // The counter is looked up by name and keeps rising from case to case, so each case checks the
    // difference: 1 for a tagged line, 0 otherwise.
    const int64_t before = errors->Get();
    EventPtr e = fakes::TextEvent(c.line);
    e->Time = kRead;
    p->Process(*e);
    EXPECT_EQ(e->Message.view(), c.message) << c.name;
    const FieldValue* stream = e->Fields.Find("stream");
    if (c.stream) {
      // Ends the whole test on a null pointer, as the next line dereferences it.
      ASSERT_NE(stream, nullptr) << c.name;
      EXPECT_EQ(*stream, FieldValue(c.stream)) << c.name;
    } else {
      EXPECT_EQ(stream, nullptr) << c.name;
    }
    // Times compare as instants: 12:00 at +02:00 equals the expected 10:00Z.
    EXPECT_EQ(e->Time, c.time ? At(c.time) : kRead) << c.name;
    EXPECT_EQ(ErrorTags(*e), c.tagged ? std::vector<std::string>{"crio_parser"} : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(errors->Get() - before, c.tagged ? 1 : 0) << c.name;
  }
}

TEST(CrioParser, RunsAsAPipe) {
  auto pipe = NewCRIOPipe();
  EXPECT_EQ(pipe->Name(), "crio_parser");
  fakes::QueueSource source;
  source.Push(fakes::TextEvent("2024-05-01T10:00:00Z stdout F x\n"));
  // The event must be queued before this call, which takes it from the source and returns it
  // processed.
  auto r = pipe->Next(BackgroundCtx(), source);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Message.view(), "x\n");
}

}  // namespace
}  // namespace fernwick::pipeline::pipes::crio_parser
