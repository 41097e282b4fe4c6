/*
 * Runs the stream pipe, the stream processor and the stream lookup on hand-made events. Small
 * helpers mark an event with its stream, build a pipe from one builder per side, and turn each
 * result into a string, so a test reads as a list of expected outputs. Fake sides that hold,
 * swallow or refuse events drive the pipe through its passes, while counters on the queue source
 * and the fakes show how often each was asked. Several expectations depend on state left in the
 * pipe by the call before, so the calls cannot be reordered.
 */
#include "pipeline/watcher/factories/containerlogs/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipeline/pipes/builder_func.h"
#include "pipeline/pipes/join/join.h"
#include "testing/pipeline_fakes.h"
#include "testing/ack_log.h"
#include "testing/call_log.h"

namespace fernwick::pipeline::watcher::factories::containerlogs {
namespace {

using namespace std::chrono_literals;
using fakes::QueueSource;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

EventPtr On(std::string_view stream, EventPtr e) {
  // An empty stream adds no field at all, which differs from a field with an empty text.
  if (!stream.empty()) e->Fields.V.emplace(std::string(kStreamField), FieldValue(stream));
  return e;
}

// The message of the next result, or the error's text in brackets; delivered events are acknowledged.
std::string Next(Pipe& pipe, Source& source, Context ctx = BackgroundCtx()) {
  auto r = pipe.Next(ctx, source);
  if (!r.ok()) return "[" + std::string(r.error().message()) + "]";
  // The text is copied because the view points into an event that goes away with the result.
  std::string text((*r)->Message.view());
  (*r)->Ack();
  return text;
}

std::shared_ptr<PipeBuilder> Builds(std::function<std::shared_ptr<Pipe>()> make) {
  return pipes::NewBuilderFunc([make]() -> core::Result<std::shared_ptr<Pipe>> { return make(); });
}

std::shared_ptr<Pipe> Build(std::shared_ptr<PipeBuilder> out, std::shared_ptr<PipeBuilder> err) {
  return *StreamPipeBuilder(std::string(kStreamField), std::move(out), std::move(err)).Build();
}

std::shared_ptr<PipeBuilder> JoinOn(const char* pattern) {
  return pipes::join::NewBuilder(*core::Regexp::Compile(pattern), 1h, 1h, 1 << 20);
}

// A side that answers with its own error and never reads its source.
class StuckPipe final : public Pipe {
 public:
  explicit StuckPipe(core::Error answer) : answer_(std::move(answer)) {}
  core::Error Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>&) override {
    return {};
  }
  std::string_view Name() const override { return "stuck"; }
  core::Result<EventPtr> Next(const Context&, Source&) override {
    // Counts the passes of the stream pipe, as each pass asks a side once.
    calls++;
    return answer_;
  }
  int calls = 0;

 private:
  core::Error answer_;
};

// A side that takes one event from its source and answers with an error of its own instead.
class SwallowingPipe final : public Pipe {
 public:
  core::Error Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>&) override {
    return {};
  }
  std::string_view Name() const override { return "swallowing"; }
  core::Result<EventPtr> Next(const Context& ctx, Source& source) override {
    // Errors of the source go through as they are, so only an event that was really taken is
    // answered with the pipe's own error.
    auto r = source.Next(ctx);
    if (!r.ok()) return r;
    (*r)->Ack();
    return core::Error("swallowed");
  }
};

TEST(StreamPipe, AnEventHeldOnOneStreamDoesNotHoldBackTheOther) {
  testing::AckLog log;
  QueueSource source;
  source.Push(On("stdout", log.Make(0, "S1\n")))
      .Push(On("stderr", log.Make(1, "e1\n")))
      .Push(On("stdout", log.Make(2, "  c\n")))
      .Push(On("stderr", log.Make(3, "  e2\n")))
      .Push(On("stdout", log.Make(4, "S2\n")));
  auto pipe = Build(JoinOn("^S"), nullptr);

  // S1 was read first, but the join keeps it until it knows the record is complete. The stderr
  // side has no pipe, so its filter hands over e1 in the same pass.
  EXPECT_EQ(Next(*pipe, source), "e1\n");
  EXPECT_EQ(Next(*pipe, source), "  e2\n");
  // S2 matches the pattern and starts a new record, which releases S1 together with its
  // continuation line.
  EXPECT_EQ(Next(*pipe, source), "S1\n  c\n");
  EXPECT_EQ(Next(*pipe, source), "[no data]");
  EXPECT_EQ(source.pending(), 0u);
  // The joined stdout event stands for lines 0 and 2 (this origin acknowledges the later one for both);
  // line 4 is still held.
  EXPECT_THAT(log.positions(), ElementsAre(1, 3, 2));

  Context closing = BackgroundCtx();
  closing.Closing = true;
  // The source is empty by now; the closing context is what makes the join let go of S2.
  EXPECT_EQ(Next(*pipe, source, closing), "S2\n");
}

TEST(StreamPipe, EventsOfNeitherStreamPassAndAnAbsentSidePassesItsStream) {
  QueueSource source;
  auto as_int = fakes::TextEvent("int");
  // A number has no text, so the lookup finds neither stream. Both filters leave such an event in
  // the slot, and the pipe then delivers it itself.
  as_int->Fields.V.emplace("stream", FieldValue(1));
  source.Push(fakes::TextEvent("no field"))
      .Push(On("stdout", fakes::TextEvent("out")))
      .Push(On("other", fakes::TextEvent("other")))
      .Push(std::move(as_int))
      .Push(On("stderr", fakes::TextEvent("err")));
  auto tagging = Builds([] { return std::make_shared<fakes::TaggingPipe>("+err"); });
  auto pipe = Build(nullptr, tagging);
  std::vector<std::string> got;
  for (int i = 0; i < 5; i++) got.push_back(Next(*pipe, source));
  // Only the stderr builder adds a tag, so "err+err" is the text "err" plus "+err", and a tag on
  // another entry would mean that it went through the wrong side.
  EXPECT_THAT(got, ElementsAre("no field", "out", "other", "int", "err+err"));
  EXPECT_EQ(Next(*pipe, source), "[no data]");
}

TEST(StreamPipe, SourceErrorsComeOutOnceBothSidesSawThem) {
  QueueSource source;
  source.Push(core::Error("disk failed"))
      .Push(On("stdout", fakes::TextEvent("S1\n")))
      .Push(core::Error::Exhausted());
  auto pipe = Build(JoinOn("^S"), JoinOn("^S"));
  EXPECT_EQ(Next(*pipe, source), "[disk failed]");
  EXPECT_EQ(source.reads(), 1) << "one read of the source, seen by both sides";
  // At the end the held event comes first, then the end itself.
  EXPECT_EQ(Next(*pipe, source), "S1\n");
  // A success is returned before the slot's error is cleared, so the end was still waiting there
  // when S1 went out, and this call reports it.
  EXPECT_EQ(Next(*pipe, source), "[exhausted]");

  QueueSource empty;
  auto plain = Build(nullptr, nullptr);
  EXPECT_EQ(Next(*plain, empty), "[no data]");
  // The stdout filter reads and stores the "no data" answer, and the stderr filter finds it in the
  // slot instead of reading again. Returning the error clears the slot, hence one more read in the
  // next call.
  EXPECT_EQ(empty.reads(), 1);
  EXPECT_EQ(Next(*plain, empty), "[no data]");
  EXPECT_EQ(empty.reads(), 2) << "the slot was emptied";
}

TEST(StreamPipe, APassThatReadsNothingAnswersNoDataInsteadOfSpinning) {
  // The second error differs from "no data" to show that a side's own failure is dropped: both
  // rounds expect the same answer.
  for (core::Error own : {core::Error::NoData(), core::Error("side failed")}) {
    testing::AckLog log;
    QueueSource source;
    source.Push(On("stderr", log.Make(0, "e\n")));
    auto stuck = std::make_shared<StuckPipe>(own);
    {
      // The inner scope destroys the pipe before the positions are checked, because its destructor
      // is what gives up the event in the slot.
      auto pipe = Build(nullptr, Builds([stuck] { return stuck; }));
      EXPECT_EQ(Next(*pipe, source), "[no data]");
      EXPECT_EQ(source.reads(), 1);
      // The first pass reads the stderr event and asks the stuck side once. Having read something,
      // the pipe tries again; the second pass finds the slot full, reads nothing, asks once more
      // and stops.
      EXPECT_EQ(stuck->calls, 2);
    }
    // The event left in the slot was never delivered: given up, not lost.
    EXPECT_TRUE(log.positions().empty());
  }

  // Sides that consumed events and failed on their own: the pipe reads on.
  QueueSource source;
  source.Push(On("stdout", fakes::TextEvent("d1")))
      .Push(On("stdout", fakes::TextEvent("d2")))
      .Push(On("stderr", fakes::TextEvent("e")));
  auto pipe = Build(Builds([] { return std::make_shared<SwallowingPipe>(); }), nullptr);
  EXPECT_EQ(Next(*pipe, source), "e");
  // Pass one swallows d1, and the stderr filter then reads d2 into the slot. Pass two swallows d2
  // from the slot without a read, and the stderr filter reads e and delivers it: three reads in
  // two passes.
  EXPECT_EQ(source.reads(), 3);
}

TEST(StreamPipe, ClosesStderrThenStdoutAndBuildStopsAtTheFirstError) {
  testing::CallLog journal;
  struct Closing final : Pipe {
    Closing(std::string n, testing::CallLog& j, bool f) : name(std::move(n)), journal(j), fail(f) {}
    core::Error Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>&) override {
      return {};
    }
    std::string_view Name() const override { return name; }
    core::Result<EventPtr> Next(const Context& ctx, Source& s) override { return s.Next(ctx); }
    core::Error Close() override {
      journal.Add("close " + name);
      return fail ? core::Error(name + " stuck") : core::Error();
    }
    std::string name;
    testing::CallLog& journal;
    bool fail;
  };
  // The failing side is stderr, which closes first, so "close out" in the journal proves that a
  // failure does not keep the other side from closing.
  auto pipe = Build(Builds([&] { return std::make_shared<Closing>("out", journal, false); }),
                    Builds([&] { return std::make_shared<Closing>("err", journal, true); }));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(pipe->Close().ok());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("failed to close stderr pipe. err stuck"));
  EXPECT_THAT(journal.Entries(), ElementsAre("close err", "close out"));
  EXPECT_EQ(pipe->Name(), "stream_pipe");

  int built = 0;
  auto failing = pipes::NewBuilderFunc(
      []() -> core::Result<std::shared_ptr<Pipe>> { return core::Error("bad pattern"); });
  auto counting = Builds([&] {
    built++;
    return std::make_shared<fakes::TaggingPipe>("x");
  });
  // The failing builder is on the stdout side, which is built first, so the counter must stay at
  // 0.
  auto r = StreamPipeBuilder("stream", failing, counting).Build();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "bad pattern");
  EXPECT_EQ(built, 0);
}

// The stream is the event's own field, or else the trailing base field the log-line parser leaves with the
// origin; a base field that is not trailing is a setting of the node's, not the line's stream.
TEST(StreamOf, ReadsTheOwnFieldOrElseTheTrailingBaseField) {
  // This plain "stream" field must lose to a trailing one of the same name ("stderr" wins in the
  // second case) and must not count when nothing is trailing.
  EventFields node;
  node.V.emplace("stream", "stdout");
  node.V.emplace("node", "n1");
  struct Case {
    const char* name;
    std::shared_ptr<const EventFields> base;
    std::vector<std::pair<std::string, std::string>> own;
    Stream want;
  };
  const Case cases[] = {
      {"own field", nullptr, {{"stream", "stdout"}}, Stream::kStdOut},
      {"trailing base field", std::make_shared<EventFields>(node.WithTrailing("stream", "stderr")), {},
       Stream::kStdErr},
      {"trailing base field, other own fields",
       std::make_shared<EventFields>(EventFields().WithTrailing("stream", "stdout")), {{"x", "y"}},
       Stream::kStdOut},
      {"an own field replaces the trailing one",
       std::make_shared<EventFields>(EventFields().WithTrailing("stream", "stdout")), {{"stream", "custom"}},
       Stream::kNone},
      {"a base field that is not trailing", std::make_shared<EventFields>(node.Clone()), {}, Stream::kNone},
      {"a trailing field of another name",
       std::make_shared<EventFields>(EventFields().WithTrailing("origin", "stdout")), {}, Stream::kNone},
  };
  for (const Case& c : cases) {
    EventFields own;
    for (const auto& [k, v] : c.own) own.V.emplace(k, v);
    EventPtr e = NewEvent(core::Time{}, {}, c.base, std::move(own), MessageBytes("m"));
    EXPECT_EQ(StreamOf(*e, kStreamField), c.want) << c.name;
  }
}

TEST(StreamProcessor, ProcessesEachStreamWithItsOwnSide) {
  struct Tag final : PipeProcessor {
    explicit Tag(std::string t) : tag(std::move(t)) {}
    std::string_view Name() const override { return tag; }
    void Process(Event& e) override { e.Message.mutable_string() += tag; }
    std::string tag;
  };
  // The absent stderr side is used twice: its event must keep its text, and closing must skip it.
  StreamProcessor p("stream", std::make_shared<Tag>("+out"), nullptr);
  EXPECT_EQ(p.Name(), "stream_processor");
  auto out = On("stdout", fakes::TextEvent("a"));
  auto err = On("stderr", fakes::TextEvent("b"));
  auto none = On("", fakes::TextEvent("c"));
  for (auto* e : {out.get(), err.get(), none.get()}) p.Process(*e);
  EXPECT_EQ(out->Message.view(), "a+out");
  EXPECT_EQ(err->Message.view(), "b");
  EXPECT_EQ(none->Message.view(), "c");
  EXPECT_TRUE(p.Close().ok());
}

}  // namespace
}  // namespace fernwick::pipeline::watcher::factories::containerlogs
