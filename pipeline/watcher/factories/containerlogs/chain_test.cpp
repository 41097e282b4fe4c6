/*
 * Checks which stages the container-log chain adds for a mix of input defaults, shared container
 * settings and settings of one stream. The table test sets the chain up on a fresh builder and
 * compares a text rendering of its stages; no event runs through them. The other tests look at
 * what that rendering can't show: the pattern a stream joins by, the rule that supplies it, and
 * what the override stage does to real events.
 */
#include "pipeline/watcher/factories/containerlogs/chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/log/log.h"
#include "testing/pipeline_fakes.h"
#include "pipeline/watcher/factories/containerlogs/stream.h"

namespace fernwick::pipeline::watcher::factories::containerlogs {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Stages = std::vector<std::string>;

// The compile result is dereferenced unchecked, so each pattern given here must be a valid
// expression.
core::Regexp Re(const char* pattern) { return *core::Regexp::Compile(pattern); }

// A builder has no name to compare, so the pipe is built just to ask for it. A build that fails
// turns into text and shows up as a mismatch in the stage list; a null side, a stream without this
// stage, gives "-".
std::string SideName(const std::shared_ptr<PipeBuilder>& side) {
  if (!side) return "-";
  auto pipe = side->Build();
  return pipe.ok() ? std::string((*pipe)->Name()) : "failed: " + std::string(pipe.error().message());
}

std::string SideName(const std::shared_ptr<PipeProcessor>& side) {
  return side ? std::string(side->Name()) : "-";
}

// What a builder holds, stage by stage: a stream-split stage as split(stdout side|stderr side).
Stages Describe(const PipelineBuilder& builder) {
  Stages out;
  for (const PipelineBuilder::PipeEntry& entry : builder.Pipes()) {
    EXPECT_EQ(entry.order, 0);
    // A split can be held in two forms: as a builder whose sides are still builders, or as a
    // finished pipe whose processor holds the sides. Both render alike, so the expected lists
    // don't depend on the form.
    if (auto* split = dynamic_cast<StreamPipeBuilder*>(entry.builder.get())) {
      EXPECT_EQ(split->Field, "stream");
      out.push_back("split(" + SideName(split->StdOut) + "|" + SideName(split->StdErr) + ")");
      continue;
    }
    // A dynamic_cast of a null pointer gives null, so an entry without a pipe falls through to
    // "unknown builder".
    auto* stream = dynamic_cast<PipeStream*>(entry.pipe.get());
    auto* split = stream ? dynamic_cast<StreamProcessor*>(stream->processor().get()) : nullptr;
    if (split) {
      out.push_back("split(" + SideName(split->StdOut) + "|" + SideName(split->StdErr) + ")");
    } else if (entry.pipe) {
      out.emplace_back(entry.pipe->Name());
    } else {
      out.emplace_back("unknown builder");
    }
  }
  return out;
}

TEST(ContainerLogChain, DefinitionsGiveTheStagesOfEachStream) {
  struct Case {
    std::string name;
    std::function<void(Pipeline&)> settings;
    std::function<void(Definition&)> definition;
    int default_percent;
    Stages want;
  };
  // The generic parameter lets one lambda stand for both function types, the one taking a Pipeline
  // and the one taking a Definition.
  const auto none = [](auto&) {};
  const Case cases[] = {
      {"every default off and nothing set", none, none, 0, {"trimPipe"}},
      {"partial join by default, off for stderr",
       [](Pipeline& p) { p.JoinPartialEvents = true; },
       [](Definition& d) { d.StdErr.Logs.JoinPartial = false; },
       0,
       {"split(partial|-)", "trimPipe"}},
      {"multi-line for stdout only",
       none,
       [](Definition& d) {
         // Only stdout's own settings are touched, so the stderr side of the join stays empty.
         d.StdOut.Logs.JoinMultiLine = true;
         d.StdOut.Logs.EventPattern = Re("^S");
       },
       0,
       {"split(join|-)", "trimPipe"}},
      {"multi-line on without a pattern anywhere",
       [](Pipeline& p) { p.JoinMultiLineEvents = true; },
       none,
       0,
       {"trimPipe"}},
      {"a rule on the stream gives stderr its pattern",
       [](Pipeline& p) {
         // Joining is on for both streams, but the rule holds for stderr alone and there is no
         // default pattern. Stdout is left without a pattern and so without a join.
         p.JoinMultiLineEvents = true;
         p.EventPatternRules = {{{{"stream", Re("stderr")}}, Re("^E")}};
       },
       none,
       0,
       {"split(-|join)", "trimPipe"}},
      {"a rule on a field the container lacks never holds",
       [](Pipeline& p) {
         // The container is set up with no fields, so the condition on "app" fails for both
         // streams and the stage is left out.
         p.JoinMultiLineEvents = true;
         p.EventPatternRules = {{{{"app", Re("")}}, Re("^A")}};
       },
       none,
       0,
       {"trimPipe"}},
      {"escape stripping on by default, off for stderr",
       [](Pipeline& p) {
         // The stage needs both the flag and the expression; the next case sets the flag alone and
         // gets no stage.
         p.StripTerminalEscapeSequences = true;
         p.StripTerminalEscapeSequencesRegex = Re("ESC");
       },
       [](Definition& d) { d.StdErr.Logs.EscapeTerminalSequences = false; },
       0,
       {"trimPipe", "split(replace-ESC-|-)"}},
      {"escape stripping without an expression",
       [](Pipeline& p) { p.StripTerminalEscapeSequences = true; },
       none,
       0,
       {"trimPipe"}},
      {"replace rules by name; a stream's own rule replaces the shared one",
       none,
       [](Definition& d) {
         // Inserted as b, then a, yet the stages come out as a, then b. Stdout's own "a" takes the
         // place of the shared "a" for that stream only, while "b" serves both. Rule "c" has a
         // value but no expression, so it adds no stage.
         d.Logs.Replace["b"] = {Re("b"), "B"};
         d.Logs.Replace["a"] = {Re("a"), "A"};
         d.StdOut.Logs.Replace["a"] = {Re("x"), "X"};
         d.StdErr.Logs.Replace["c"].Val = "no expression";
       },
       0,
       {"trimPipe", "split(replace-x-X|replace-a-A)", "split(replace-b-B|replace-b-B)"}},
      {"extraction for stderr, event time for both",
       none,
       [](Definition& d) {
         // Set on one stream, extraction fills one side; the timestamp field, set on the shared
         // settings, fills both.
         d.StdErr.Logs.Extraction = Re("(?P<level>\\w+)");
         d.Logs.TimestampField = "ts";
       },
       0,
       {"trimPipe", "split(-|extract)", "split(time_extract|time_extract)"}},
      {"hashing rules",
       none,
       [](Definition& d) {
         // The shared rule "h" reaches both streams. Rule "g" names a function but has no
         // expression to match, so it adds nothing.
         d.Logs.Hashing["h"] = {Re("\\d+"), "md5"};
         d.StdErr.Logs.Hashing["g"].Function = "sha1";
       },
       0,
       {"trimPipe", "split(hashing-\\d+-md5|hashing-\\d+-md5)"}},
      {"sampling: the object's percentage, a stream's own 100 keeps all",
       none,
       [](Definition& d) {
         // Stderr inherits the 50 and is sampled; stdout's own 100 means every event is kept, so
         // its side has no stage.
         d.Logs.Sampling.Percent = 50;
         d.StdOut.Logs.Sampling.Percent = 100;
       },
       0,
       {"trimPipe", "split(-|sampling)"}},
      {"sampling: the input's default percentage", none, none, 10, {"trimPipe", "split(sampling|sampling)"}},
      {"sampling: 100 or 0 keeps everything",
       none,
       [](Definition& d) { d.StdErr.Logs.Sampling.Percent = 0; },
       100,
       {"trimPipe"}},
      {"every stage, in order",
       [](Pipeline& p) {
         // Each kind of stage is switched on at once to fix their relative order: partial lines
         // are joined before multi-line events, both before the trim, and sampling comes last.
         p.JoinPartialEvents = true;
         p.StripTerminalEscapeSequences = true;
         p.StripTerminalEscapeSequencesRegex = Re("ESC");
       },
       [](Definition& d) {
         d.StdOut.Logs.JoinMultiLine = true;
         d.StdOut.Logs.EventPattern = Re("^S");
         d.Logs.Replace["r"] = {Re("r"), "R"};
         d.Logs.Extraction = Re("(?P<k>v)");
         d.Logs.TimestampField = "ts";
         // No function is given, and the expected name shows sha256 filled in.
         d.Logs.Hashing["h"].Match = Re("h");
         d.Logs.Sampling.Percent = 50;
       },
       0,
       {"split(partial|partial)", "split(join|-)", "trimPipe", "split(replace-ESC-|replace-ESC-)",
        "split(replace-r-R|replace-r-R)", "split(extract|extract)", "split(time_extract|time_extract)",
        "split(hashing-h-sha256|hashing-h-sha256)", "split(sampling|sampling)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    p.EventPatternMaxInterval = 1s;
    p.EventPatternMaxWait = 1s;
    p.EventPatternMaxSize = 1 << 20;
    c.settings(p);
    Definition d;
    c.definition(d);
    // Runs after the case has changed the definition and before the chain reads it, so the setup
    // sees the normalized settings.
    d.Normalize();
    const PipelineBuilder builder =
        p.SetupWithDefinition(d, EventFields(), NewPipelineBuilder("c"), c.default_percent, std::nullopt);
    EXPECT_EQ(Describe(builder), c.want);
  }
}

// The rendered stage only says "join", so the chosen pattern is read from the log. Stdout has its
// own pattern, which wins. For stderr the first rule holds (the stream matches and app is "web")
// but carries no pattern, so the default is used; had the search gone on, the second rule would
// give ^NEVER.
TEST(ContainerLogChain, EachStreamLogsThePatternItJoinsBy) {
  Pipeline p;
  p.JoinMultiLineEvents = true;
  p.EventPatternRegex = Re("^DEFAULT");
  // The first rule that holds decides, even without a pattern of its own (then the default applies).
  p.EventPatternRules = {{{{"docker_stream", Re("^stderr$")}, {"app", Re("^web$")}}, std::nullopt},
                         {{{"docker_stream", Re("^stderr$")}}, Re("^NEVER")}};
  Definition d;
  d.StdOut.Logs.EventPattern = Re("^OWN");
  EventFields fields;
  fields.V.emplace("app", "web");
  core::log::SetLevel("debug");
  ::testing::internal::CaptureStdout();
  // The returned builder is dropped; only the messages written during the call matter.
  p.SetupJoinEventPatternPipes(d, fields, NewPipelineBuilder("c"));
  const std::string log = ::testing::internal::GetCapturedStdout();
  core::log::SetLevel("info");
  EXPECT_THAT(log, HasSubstr("using pattern ^OWN for stdout"));
  EXPECT_THAT(log, HasSubstr("using pattern ^DEFAULT for stderr"));
}

// Conditions within a rule must all hold, and the first such rule ends the search. "stderr"
// contains "err" and gets ^E. For "stdout" with app "frontend-web-1" the second rule holds and
// yields no pattern, not the ^ANY below it. A rule without conditions holds for everything, so it
// must stand last to act as a fallback.
TEST(ContainerLogChain, FindPatternTriesTheRulesInOrder) {
  Pipeline p;
  p.EventPatternRules = {
      {{{"stream", Re("err")}}, Re("^E")},
      {{{"app", Re("web")}, {"docker_stream", Re("out")}}, std::nullopt},
      {{}, Re("^ANY")},
  };
  // Takes a FieldValue so that a test can store a number as well as a text.
  auto fields = [](FieldValue app) {
    EventFields f;
    f.V.emplace("app", std::move(app));
    return f;
  };
  auto text = [](const std::optional<core::Regexp>& r) { return r ? r->String() : "none"; };
  EXPECT_EQ(text(p.findPattern("stderr", EventFields())), "^E");
  EXPECT_EQ(text(p.findPattern("stdout", fields("frontend-web-1"))), "none")
      << "an unanchored search that holds";
  EXPECT_EQ(text(p.findPattern("stdout", fields("db"))), "^ANY");
  EXPECT_EQ(text(p.findPattern("stdout", fields(int64_t{7}))), "^ANY") << "a field that is not a text fails";
  EXPECT_EQ(text(Pipeline().findPattern("stdout", EventFields())), "none");
}

TEST(ContainerLogChain, OverrideRulesRunInNameOrderWithTheirTemplatesExpanded) {
  Pipeline p;
  EXPECT_TRUE(
      Describe(p.SetupOverridePipes(Definition(), NewPipelineBuilder("c"), EventFields(), "node")).empty());

  Definition d;
  // Both rules match the message "x". Rule "a" goes first by name and ends the search: it sets no
  // type, and the event keeps "t" where "z" would have left "z-type".
  d.StdOut.Logs.Override["z"] = {Re("x"), "z-index", "z-source", "z-type"};
  d.StdOut.Logs.Override["a"] = {Re("x"), "{{container_name}}-a", "{{nope}}", std::nullopt};
  EventFields fields;
  fields.V.emplace("container_name", "web");
  const PipelineBuilder b = p.SetupOverridePipes(d, NewPipelineBuilder("c"), fields, "node-1");
  ASSERT_THAT(Describe(b), ElementsAre("split(override-pipe|-)"));

  // The override stage is already a finished pipe, so its processor can be called directly,
  // without a source to read from.
  auto* stream = dynamic_cast<PipeStream*>(b.Pipes()[0].pipe.get());
  const EventAnnotations before{"s", "t", "i", "h", "o"};
  auto out = NewEvent(core::Time{}, before, nullptr, EventFields(), MessageBytes("x"));
  out->Fields.V.emplace("stream", "stdout");
  auto err = NewEvent(core::Time{}, before, nullptr, EventFields(), MessageBytes("x"));
  err->Fields.V.emplace("stream", "stderr");
  stream->processor()->Process(*out);
  stream->processor()->Process(*err);
  // The index template becomes "web-a" from the container_name field, while the unknown name stays
  // in the source as written.
  EXPECT_EQ(out->Annotations(), (EventAnnotations{"{{nope}}", "t", "web-a", "h", "o"}));
  // Stderr has no override rules, so its event keeps what it had.
  EXPECT_EQ(err->Annotations(), before);
}

}  // namespace
}  // namespace fernwick::pipeline::watcher::factories::containerlogs
