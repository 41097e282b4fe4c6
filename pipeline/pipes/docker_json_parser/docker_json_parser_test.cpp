/*
 * Feeds log lines through the parser and compares the message, fields, time, error tags and error
 * count left on the event. Most tests go through Parse, which wraps a line in an event, processes
 * it and copies the results out. The tests that depend on where the bytes lie or which origin an
 * event has build their events by hand and look at them directly. Within a test one processor
 * takes all the lines in turn, so anything it carried over from an earlier line would show up in a
 * later one.
 */
#include "pipeline/pipes/docker_json_parser/docker_json_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "core/metrics/metrics.h"
#include "testing/pipeline_fakes.h"

namespace fernwick::pipeline::pipes::docker_json_parser {
namespace {

using fakes::At;
using fakes::ErrorTags;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Lies years after the times in the test lines, so a time taken from a line can't be mistaken for
// one that was left alone.
const core::Time kRead = At("2030-01-01T00:00:00Z");  // the time the input stamped

// Holds copies rather than views, because the event they come from is gone once Parse returns.
struct Parsed {
  std::string message;
  std::map<std::string, std::string> fields;  // without the error tags
  core::Time time;
  std::vector<std::string> tags;
  int64_t errors;
};

// The error counter is looked up by name and shared by the whole process, so the result is the
// difference across the one Process call. That difference belongs to this line only while no other
// thread is parsing.
Parsed Parse(PipeProcessor& p, std::string line) {
  core::metrics::Counter* errors = core::metrics::GetCounter("pipe_docker_json_parser_error");
  const int64_t before = errors->Get();
  EventPtr e = fakes::TextEvent(std::move(line));
  e->Time = kRead;
  p.Process(*e);
  Parsed out{std::string(e->Message.view()), {}, e->Time, ErrorTags(*e), errors->Get() - before};
  // The stream may go with the event's origin, as the trailing base field that stands in for an own one.
  if (const EventFields* base = e->BaseFields(); base != nullptr && !base->trailing().empty()) {
    // The base field goes in first, so that an own field of the same name, written by the loop
    // below, takes its place in the map.
    out.fields[base->trailing()] = base->Find(base->trailing())->String();
  }
  // The tags are stored among the event's own fields. They are left out here because they are
  // reported apart, and a failed line can then be expected to have no fields at all.
  for (const auto& [k, v] : e->Fields.V) {
    if (k != kErrorsField) out.fields[k] = v.String();
  }
  return out;
}

TEST(DockerJsonParser, Lines) {
  struct Case {
    const char* name;
    std::string line;
    std::string message;
    std::map<std::string, std::string> fields;
    const char* time;
  };
  // Each line here must parse without a tag. In the mixed-case line the offset has to be applied:
  // 12:00 at +02:00 is expected as 10:00 UTC. The lines that hold escapes are raw strings, so the
  // parser sees the backslashes, while the expected texts are ordinary literals that hold the
  // decoded bytes.
  const Case cases[] = {
      {"a complete line keeps its line break",
       R"({"log":"hello world\n","stream":"stdout","time":"2024-05-01T10:00:00.123456789Z"})",
       "hello world\n",
       {{"stream", "stdout"}},
       "2024-05-01T10:00:00.123456789Z"},
      {"a piece of a longer line has none",
       R"({"log":"part","stream":"stderr","time":"2024-05-01T10:00:00Z"})",
       "part",
       {{"stream", "stderr"}},
       "2024-05-01T10:00:00Z"},
      {"escapes are decoded",
       R"({"log":"tab\there \"q\" \\ \/ \u00e9 \ud83d\ude00 \u001b[0m\r\n","stream":"stdout","time":"2024-05-01T10:00:00Z"})",
       "tab\there \"q\" \\ / \u00e9 \U0001F600 \x1b[0m\r\n",
       {{"stream", "stdout"}},
       "2024-05-01T10:00:00Z"},
      {"member names in any case; other members ignored; trailing white space allowed",
       "{\"LOG\":\"x\",\"Stream\":\"stdout\",\"extra\":[1,{\"a\":null}],\"TiMe\":\"2024-05-01T12:00:00+02:"
       "00\"}\n",
       "x",
       {{"stream", "stdout"}},
       "2024-05-01T10:00:00Z"},
      {"attributes become fields; one named stream replaces the stream",
       R"({"log":"x\n","stream":"stdout","attrs":{"tag":"web","env":"prod","stream":"custom"},"time":"2024-05-01T10:00:00Z"})",
       "x\n",
       {{"stream", "custom"}, {"tag", "web"}, {"env", "prod"}},
       "2024-05-01T10:00:00Z"},
      {"null members read as empty",
       R"({"log":null,"stream":"stdout","attrs":null,"time":"2024-05-01T10:00:00Z"})",
       "",
       {{"stream", "stdout"}},
       "2024-05-01T10:00:00Z"},
      {"the later of two equal members wins",
       R"({"log":"first","log":"second","stream":"stdout","time":"2024-05-01T10:00:00Z"})",
       "second",
       {{"stream", "stdout"}},
       "2024-05-01T10:00:00Z"},
  };
  auto p = NewJSONParserProcessor();
  EXPECT_EQ(p->Name(), "docker_json_parser");
  for (const Case& c : cases) {
    const Parsed got = Parse(*p, c.line);
    EXPECT_EQ(got.message, c.message) << c.name;
    EXPECT_EQ(got.fields, c.fields) << c.name;
    EXPECT_EQ(got.time, At(c.time)) << c.name;
    EXPECT_THAT(got.tags, IsEmpty()) << c.name;
    EXPECT_EQ(got.errors, 0) << c.name;
  }
}

TEST(DockerJsonParser, LinesThatAreNotDockerJsonKeepTheirRawText) {
  // The lines fail in different ways: no object at all, an object cut short, something other than
  // white space after it, a member or attribute of the wrong type, a trailing comma, and strings
  // with invalid UTF-8, a raw control character or a lone surrogate.
  const std::string lines[] = {
      "not json",
      "",
      R"({"log":"x")",
      R"({"log":"x"}{"log":"y"})",
      R"({"log":"x"} })",
      "{\"log\":\"x\"} \n\t[]",
      "{\"log\":\"x\",\"stream\":\"stdout\"}\n\"tail\"",
      R"(["x"])",
      "null",
      R"({"log":1,"time":"2024-05-01T10:00:00Z"})",
      R"({"log":"x","attrs":{"a":1}})",
      R"({"log":"x","attrs":["a"]})",
      R"({"log":"x",})",
      "{\"log\":\"\xff\"}",
      "{\"log\":\"raw\ncontrol\"}",
      R"({"log":"\ud800"})",
  };
  auto p = NewJSONParserProcessor();
  for (const std::string& line : lines) {
    // Some lines hold good members before the faulty part, and one has a readable time beside a
    // numeric log. The checks below still want the raw text, no fields and the input's time, so
    // nothing may reach the event until the whole line has been accepted.
    const Parsed got = Parse(*p, line);
    EXPECT_EQ(got.message, line);
    EXPECT_THAT(got.fields, IsEmpty()) << line;
    EXPECT_EQ(got.time, kRead) << line;
    EXPECT_THAT(got.tags, ElementsAre("docker_json_parser")) << line;
    EXPECT_EQ(got.errors, 1) << line;
  }
}

// A time that does not parse leaves the time the input gave the event, rather than year 1.
TEST(DockerJsonParser, AnUnreadableTimeKeepsTheEventsTimeAndTheParsedLine) {
  auto p = NewJSONParserProcessor();
  // The three cases are a word, a time without a zone and a line with no time member. Each counts
  // as one error, yet the message and the stream are still taken over.
  for (const char* line : {R"({"log":"x\n","stream":"stdout","time":"yesterday"})",
                           R"({"log":"x\n","stream":"stdout","time":"2024-05-01T10:00:00"})",
                           R"({"log":"x\n","stream":"stdout"})"}) {
    const Parsed got = Parse(*p, line);
    EXPECT_EQ(got.message, "x\n") << line;
    EXPECT_EQ(got.fields, (std::map<std::string, std::string>{{"stream", "stdout"}})) << line;
    EXPECT_EQ(got.time, kRead) << line;
    EXPECT_THAT(got.tags, ElementsAre("docker_json_parser")) << line;
    EXPECT_EQ(got.errors, 1) << line;
  }
}

TEST(DockerJsonParser, LongLinesAndBuffersOfAnyShape) {
  auto p = NewJSONParserProcessor();
  // This is 1,048,576 bytes of text, so the line can't fit in a small fixed buffer, and the short
  // lines after it would show leftovers of it.
  const std::string text(1 << 20, 'a');
  Parsed got = Parse(*p, R"({"log":")" + text + R"(\n","stream":"stdout","time":"2024-05-01T10:00:00Z"})");
  EXPECT_EQ(got.message, text + "\n");
  // A short line after a long one, from a buffer without spare room, and from one whose front was trimmed.
  std::string tight = R"({"log":"y","stream":"stdout","time":"2024-05-01T10:00:00Z"})";
  tight.shrink_to_fit();
  EXPECT_EQ(Parse(*p, tight).message, "y");
  // The two blanks are cut off again by RemovePrefix, so the view starts at the brace, two bytes
  // into its buffer. The parser must start from the view, not from the start of the buffer.
  EventPtr e = fakes::TextEvent("  " + tight);
  e->Message.RemovePrefix(2);
  p->Process(*e);
  EXPECT_EQ(e->Message.view(), "y");
}

// Lines as the file input makes them are parsed where they lie, in the event's allocation (the sanitizer
// build catches a read past its room), and their text ends up the same as from a string of its own.
TEST(DockerJsonParser, LinesReadByAnInputAreParsedWhereTheyLie) {
  auto p = NewJSONParserProcessor();
  OriginHolder origin(NewOrigin({}));
  const std::string long_text(5000, 'z');
  // The appended line break is a real one after the object, unlike the escaped one inside the log
  // text, and must not end up in the message.
  const std::string escaped =
      std::string(R"({"log":"tab\tquote\"\u00e9\n","stream":"stdout","time":"2024-05-01T10:00:00Z"})") + "\n";
  // Starts with two blanks, which the case trims through trimmed_front before parsing.
  const std::string long_line =
      R"(  {"log":")" + long_text + R"(","stream":"stderr","time":"2024-05-01T10:00:00Z"})";
  struct Case {
    std::string line;
    size_t trimmed_front;
    std::string message;
    bool parsed;
  };
  const Case cases[] = {
      {escaped, 0, "tab\tquote\"\xc3\xa9\n", true},
      {long_line, 2, long_text, true},
      {R"({"log":null,"stream":"stdout","time":"2024-05-01T10:00:00Z"})", 0, "", true},
      {R"({"log":"x")", 0, R"({"log":"x")", false},
  };
  for (const Case& c : cases) {
    EventPtr e = NewLineEvent(kRead, origin, EventFields(), c.line, AckData(int64_t{1}));
    e->Message.RemovePrefix(c.trimmed_front);
    p->Process(*e);
    EXPECT_EQ(e->Message.view(), c.message) << c.line;
    EXPECT_EQ(ErrorTags(*e).empty(), c.parsed) << c.line;
    // The view is compared once more after the event has been released. That holds only if the
    // move took the bytes along instead of pointing into the event's allocation.
    MessageBytes moved = std::move(e->Message);  // copied out of the event it lay in
    e->Ack();
    e.reset();
    EXPECT_EQ(moved.view(), c.message) << c.line;
  }
}

// The lines of one stream of one file share their stream through one origin, which carries it as the
// trailing base field after the file's own base fields, with the file's annotations, id and positions; the
// events get no fields of their own. Any other case keeps the stream as an own field.
TEST(DockerJsonParser, TheStreamGoesWithAnOriginMadeOnceForEachOriginAndStream) {
  auto p = NewJSONParserProcessor();
  auto base = std::make_shared<EventFields>();
  base->V.emplace("container_name", "c1");
  const EventAnnotations annotations{"/var/log/c1", "t", "", "", "h"};
  // Declared before the origin, whose callback keeps a reference to it.
  std::vector<AckData> acked;
  OriginHolder file(
      NewAckFuncOrigin(annotations, base, "file/1", [&](const AckData& d) { acked.push_back(d); }));
  auto line = [](std::string_view stream) {
    return R"({"log":"x\n","stream":")" + std::string(stream) + R"(","time":"2024-05-01T10:00:00Z"})";
  };
  std::vector<EventPtr> events;
  for (const char* stream : {"stdout", "stderr", "stdout", "stderr"}) {
    // The position is the number of events before the push, so the four events carry 0 to 3.
    events.push_back(NewLineEvent(kRead, file, EventFields(), line(stream), AckData(int64_t(events.size()))));
    p->Process(*events.back());
  }
  for (size_t i = 0; i < events.size(); i++) {
    const Event& e = *events[i];
    EXPECT_TRUE(e.Fields.V.empty());
    EXPECT_NE(e.SharedOrigin(), file.ref());
    // Events 0 and 2 are stdout, 1 and 3 are stderr, so i % 2 picks the first event of the same
    // stream. Alternating the streams shows that a change of stream doesn't make a new origin for
    // one already seen.
    EXPECT_EQ(e.SharedOrigin(), events[i % 2]->SharedOrigin()) << "one origin for each stream";
    EXPECT_EQ(e.Annotations(), annotations);
    EXPECT_EQ(e.AckID(), "file/1");
    EXPECT_EQ(e.BaseFields()->trailing(), "stream");
    EXPECT_EQ(*e.BaseFields()->Find("stream"), FieldValue(i % 2 == 0 ? "stdout" : "stderr"));
    EXPECT_EQ(*e.BaseFields()->Find("container_name"), FieldValue("c1"));
  }
  EXPECT_NE(events[0]->SharedOrigin(), events[1]->SharedOrigin());
  // The events now sit on the parser's origins, yet acknowledging them must still reach the
  // callback given to the file's origin.
  for (EventPtr& e : events) e->Ack();
  EXPECT_EQ(acked.size(), 4u) << "the positions stay with the file's origin";

  struct Case {
    const char* name;
    std::string line;
    // Changes the event before it is parsed; null leaves it as the input made it.
    std::function<void(Event&)> before;
    std::string own_stream;
    std::string index = "";
  };
  // In each of these cases the event must stay on the file's origin. For the changed annotations
  // this matters because the event's Index has to survive, and the stream then goes to an own
  // field although it is a plain stdout.
  const Case cases[] = {
      {"another stream's name", line("console"), nullptr, "console"},
      {"an attribute named stream",
       R"({"log":"x\n","stream":"stdout","attrs":{"stream":"a"},"time":"2024-05-01T10:00:00Z"})", nullptr, "a"},
      {"an own field named stream", line("stderr"), [](Event& e) { e.Fields.V.emplace("stream", "old"); },
       "stderr"},
      {"changed annotations", line("stdout"), [](Event& e) { e.MutableAnnotations().Index = "kept"; }, "stdout",
       "kept"},
  };
  for (const Case& c : cases) {
    EventPtr e = NewLineEvent(kRead, file, EventFields(), c.line, AckData(int64_t{9}));
    if (c.before) c.before(*e);
    p->Process(*e);
    EXPECT_EQ(e->SharedOrigin(), file.ref()) << c.name;
    // Asserts rather than expects, since the next line dereferences the result.
    ASSERT_NE(e->Fields.Find("stream"), nullptr) << c.name;
    EXPECT_EQ(*e->Fields.Find("stream"), FieldValue(c.own_stream)) << c.name;
    EXPECT_EQ(e->Annotations().Index, c.index) << c.name;
    e->Ack();
  }
}

TEST(DockerJsonParser, OneParserServesSeveralPipelinesAtOnce) {
  auto p = NewJSONParserProcessor();
  constexpr int kTasks = 4, kLines = 2000;
  // Atomic because every thread may add to it; the total is judged once all have been joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; t++) {
    // The thread number is captured by value, as the loop changes it while the threads run.
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kLines; i++) {
        // Each text names its thread and line, so bytes mixed in from another thread's line make
        // the comparison fail. The error count isn't compared, because the counter is shared by
        // the threads.
        const std::string text = "task " + std::to_string(t) + " line " + std::to_string(i);
        Parsed got = Parse(*p, R"({"log":")" + text + R"(\n","stream":"stderr","attrs":{"task":")" +
                                   std::to_string(t) + R"("},"time":"2024-05-01T10:00:00Z"})");
        if (got.message != text + "\n" || got.fields["task"] != std::to_string(t)) wrong++;
      }
    });
  }
  for (std::thread& task : tasks) task.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(DockerJsonParser, RunsAsAPipe) {
  auto pipe = NewJSONParserPipe();
  EXPECT_EQ(pipe->Name(), "docker_json_parser");
  fakes::QueueSource source;
  source.Push(fakes::TextEvent(R"({"log":"x\n","stream":"stdout","time":"2024-05-01T10:00:00Z"})"));
  // The pipe pulls the queued event from the source and hands it on already parsed.
  auto r = pipe->Next(BackgroundCtx(), source);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Message.view(), "x\n");
}

}  // namespace
}  // namespace fernwick::pipeline::pipes::docker_json_parser
