#include "pipeline/event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "pipeline/pipe.h"
#include "testing/pipeline_fakes.h"
#include "testing/json.h"

namespace fernwick::pipeline {
namespace {

using ::fernwick::testing::Json;
using ::testing::ElementsAre;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using namespace std::chrono_literals;

std::string Encode(const EventFields& f) {
  std::string out;
  const size_t n = f.EncodeFields(out);
  EXPECT_EQ(n, out.size());
  return out;
}

TEST(EventFieldsTest, EveryKindEncodesAsAJsonStringOrAListOfThem) {
  struct Case {
    FieldValue value;
    std::string want;
  };
  const Case cases[] = {
      {"x", R"("x")"},
      {"a\"b\n", R"("a\"b\n")"},
      {5, R"("5")"},
      {-7L, R"("-7")"},
      {uint64_t{18446744073709551615ULL}, R"("18446744073709551615")"},
      {2.5, R"("2.5")"},
      {1e6, R"("1e+06")"},
      {0.0001, R"("0.0001")"},
      {true, R"("true")"},
      {FieldValue(), R"("<nil>")"},
      {core::FromUnixNanos(12'000'000'000), R"("12.000000")"},
      {core::FromUnixNanos(12'250'000'000), R"("12.250000")"},
      {std::vector<std::string>{}, "[]"},
      {std::vector<std::string>{"a", "b\""}, R"(["a","b\""])"},
      {TextList(std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"s"})), R"(["s"])"},
  };
  for (const auto& c : cases) {
    EventFields f;
    f.V.emplace("k", c.value);
    EXPECT_EQ(Encode(f), R"("k":)" + c.want);
  }
}

TEST(EventFieldsTest, MembersAreJoinedByOneCommaInAnyOrder) {
  EXPECT_EQ(Encode(EventFields()), "");
  EventFields f;
  f.V.emplace("a", "x");
  f.V.emplace("n", 5);
  f.V.emplace("we\"ird", "v");
  const std::string members = Encode(f);
  EXPECT_EQ(Json::Parse("{" + members + "}"), Json::Parse(R"({"a":"x","n":"5","we\"ird":"v"})"));
  EXPECT_EQ(std::count(members.begin(), members.end(), ','), 2);
}

TEST(EventFieldsTest, CachedEncodingIsComputedOnceAndKept) {
  auto base = std::make_shared<EventFields>();
  base->V.emplace("host", "h1");
  std::string out = "{";
  EXPECT_EQ(base->EncodeFieldsWithCache(out), 11u);
  base->V.emplace("late", "x");
  EXPECT_EQ(base->EncodeFieldsWithCache(out), 11u);
  EXPECT_EQ(out, R"({"host":"h1""host":"h1")");

  // Many tasks asking at once see the same bytes.
  auto shared = std::make_shared<EventFields>();
  for (int i = 0; i < 50; i++) shared->V.emplace("f" + std::to_string(i), i);
  std::vector<std::string> seen(8);
  {
    std::vector<std::jthread> tasks;
    for (auto& s : seen) tasks.emplace_back([&] { shared->EncodeFieldsWithCache(s); });
  }
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(Json::Parse("{" + seen[0] + "}").size(), 50u);
}

TEST(EventFieldsTest, CloneSharesValuesAndMergePrefersTheOtherSet) {
  EventFields a;
  a.V.emplace("a", 2);
  a.V.emplace("b", 3);
  a.V.emplace("list", std::vector<std::string>{"x"});
  EventFields other;
  other.V.emplace("a", 1);
  a.Merge(other);
  EXPECT_EQ(*a.Find("a"), FieldValue(1));
  EXPECT_EQ(*a.Find("b"), FieldValue(3));

  EventFields c = a.CloneWith(4);
  EXPECT_EQ(c.V.size(), 3u);
  EXPECT_EQ(c.Find("list")->texts(), a.Find("list")->texts());  // the same list, not a copy
  c.V.erase("b");
  EXPECT_NE(a.Find("b"), nullptr);
}

// A trailing field is sent as the event's own field would be: after the base fields, and not at all when the
// event has a field of that name of its own (a later pipe replaced it).
TEST(EventFieldsTest, ATrailingFieldComesLastAndGivesWayToAnOwnFieldOfItsName) {
  EventFields base;
  base.V.emplace("a", "1");
  base.V.emplace("b", 2);
  base.V.emplace("stream", "from the node's settings");
  std::string plain;
  base.EncodeFieldsWithCache(plain);

  EventFields derived = base.WithTrailing("stream", "stdout");
  EXPECT_EQ(derived.trailing(), "stream");
  EXPECT_EQ(base.trailing(), "");
  EXPECT_EQ(*derived.Find("stream"), FieldValue("stdout"));
  EXPECT_EQ(*base.Find("stream"), FieldValue("from the node's settings"));
  std::string out;
  const size_t n = derived.EncodeFieldsWithCache(out);
  EXPECT_EQ(n, out.size());
  EXPECT_TRUE(out.ends_with(R"(,"stream":"stdout")")) << out;
  EXPECT_EQ(Json::Parse("{" + out + "}"), Json::Parse(R"({"a":"1","b":"2","stream":"stdout"})"));

  // Without a field of that name, the base set's own bytes come first, unchanged.
  EventFields two;
  two.V.emplace("a", "1");
  two.V.emplace("b", 2);
  std::string two_plain;
  two.EncodeFieldsWithCache(two_plain);
  out.clear();
  two.WithTrailing("stream", "stderr").EncodeFieldsWithCache(out);
  EXPECT_EQ(out, two_plain + R"(,"stream":"stderr")");

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, FieldValue>> own;
    std::string want;  // the base set's part
  };
  EventFields one;
  one.V.emplace("a", "1");
  const EventFields trailing = one.WithTrailing("stream", "stdout");
  const Case cases[] = {
      {"no own fields", {}, R"("a":"1","stream":"stdout")"},
      {"own fields of other names", {{"x", "y"}}, R"("a":"1","stream":"stdout")"},
      {"an own field of its name", {{"x", "y"}, {"stream", "custom"}}, R"("a":"1")"},
  };
  for (const Case& c : cases) {
    EventFields own;
    for (const auto& [k, v] : c.own) own.V.emplace(k, v);
    out.clear();
    EXPECT_EQ(trailing.EncodeFieldsWithCache(out, &own), c.want.size()) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
  out.clear();
  EXPECT_EQ(EventFields().WithTrailing("stream", "stdout").EncodeFieldsWithCache(out, nullptr), 17u);
  EXPECT_EQ(out, R"("stream":"stdout")");
  EventFields only = EventFields().WithTrailing("stream", "stdout");
  EventFields shadow;
  shadow.V.emplace("stream", "x");
  out.clear();
  EXPECT_EQ(only.EncodeFieldsWithCache(out, &shadow), 0u);
  EXPECT_EQ(out, "");

  // Moving keeps the trailing field; a clone is a plain set.
  EventFields moved = std::move(derived);
  EXPECT_EQ(moved.trailing(), "stream");
  EXPECT_EQ(moved.Clone().trailing(), "");
}

TEST(EventTest, ErrorTagAppendsToANewListEveryTime) {
  EventPtr e = NewEvent(core::Time{}, {}, nullptr, EventFields(), "m");
  e->ErrorTag("x");
  const TextList before = *e->Fields.Find(kErrorsField)->shared_texts();
  EventFields clone = e->Fields.Clone();
  e->ErrorTag("x");
  EXPECT_THAT(*e->Fields.Find(kErrorsField)->texts(), ElementsAre("x", "x"));
  // A clone made in between still holds the list it shared.
  EXPECT_THAT(*clone.Find(kErrorsField)->texts(), ElementsAre("x"));
  EXPECT_THAT(*before, ElementsAre("x"));
}

TEST(EventTest, ErrorTagLeavesAFieldOfAnotherKind) {
  EventFields f;
  f.V.emplace(std::string(kErrorsField), "text");
  EventPtr e = NewEvent(core::Time{}, {}, nullptr, std::move(f), "m");
  CaptureStderr();
  e->ErrorTag("x");
  EXPECT_THAT(GetCapturedStderr(),
              ::testing::HasSubstr("Cannot add error tag x, as this event field is not string array"));
  EXPECT_EQ(*e->Fields.Find(kErrorsField), FieldValue("text"));
}

// An input's acknowledgement state, kept alive by its origin alone once the input lets go.
struct AckState {
  std::mutex mu;
  std::vector<std::string> acked;  // "<ack id>:<position>"
};

OriginRef OriginFor(std::shared_ptr<AckState> state, std::string ack_id) {
  return NewAckFuncOrigin({.Source = ack_id}, nullptr, ack_id, [state, ack_id](const AckData& position) {
    std::lock_guard<std::mutex> lock(state->mu);
    state->acked.push_back(ack_id + ":" + std::to_string(*position.get<int64_t>()));
  });
}

EventPtr Line(const OriginRef& origin, int64_t position) {
  return NewEventAck(core::Time{}, origin, EventFields(), "line", AckData(position));
}

TEST(EventTest, EachEventSaysHowItsAcknowledgementEnds) {
  auto state = std::make_shared<AckState>();
  const std::weak_ptr<AckState> watch = state;
  OriginRef a = OriginFor(state, "a"), b = OriginFor(state, "b");

  EventPtr dropped = Line(a, 1);  // a pipe drops it on purpose
  EventPtr first = Line(a, 2), piece = Line(a, 3), other = Line(b, 1);
  EventPtr last = Line(a, 4), given_up = Line(a, 5);
  EventPtr plain = NewEvent(core::Time{}, {}, nullptr, EventFields(), "no position");
  EXPECT_FALSE(plain->CanAck());
  EXPECT_FALSE(plain->AckPosition().has_value());

  dropped->Ack();
  EXPECT_FALSE(dropped->CanAck());
  dropped->Ack();  // settled: nothing more happens

  piece->HandAckTo(*first);  // a join merges the piece into the first event
  EXPECT_FALSE(piece->CanAck());
  EXPECT_EQ(*first->AckPosition().get<int64_t>(), 3) << "the later position stands for both";
  other->HandAckTo(*first);  // a piece of another stream rides along
  piece.reset();
  other.reset();

  // An output takes the acknowledgements over; a later one of the same origin absorbs the earlier.
  Acknowledgement batch = first->TakeAck();
  EXPECT_FALSE(first->CanAck());
  Acknowledgement later = last->TakeAck();
  later.Absorb(std::move(batch));
  EXPECT_FALSE(static_cast<bool>(batch));
  given_up->GiveUpAck();

  // The input lets go of everything it had; the acknowledgements still hold what they need.
  a = OriginRef();
  b = OriginRef();
  state.reset();
  first.reset();
  last.reset();
  given_up.reset();
  later.Run();
  later.Run();
  const auto alive = watch.lock();
  ASSERT_NE(alive, nullptr);
  EXPECT_THAT(alive->acked, ElementsAre("a:1", "a:4", "b:1", "a:3"));
}

TEST(EventTest, ChangedAnnotationsAreTheEventsOwn) {
  const OriginRef origin = NewOrigin({.Source = "/var/log/a.log", .Type = "log"});
  EventPtr e1 = NewEvent(core::Time{}, origin, EventFields(), "x");
  EventPtr e2 = NewEvent(core::Time{}, origin, EventFields(), "y");
  EXPECT_EQ(&e1->Annotations(), &e2->Annotations()) << "shared, not copied";
  e1->MutableAnnotations().Index = "main";
  EXPECT_EQ(e1->Annotations(), (EventAnnotations{.Source = "/var/log/a.log", .Type = "log", .Index = "main"}));
  EXPECT_EQ(e2->Annotations().Index, "");
  EXPECT_EQ(origin->Annotations().Index, "");
  EXPECT_EQ(NewEvent(core::Time{}, OriginRef(), EventFields(), "z")->Annotations(), EventAnnotations{})
      << "an event made without an origin has empty annotations";
}

// Drops every other event without a word: the fault the loss report is there for.
class SilentlyDroppingPipe final : public Pipe {
 public:
  core::Error Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>&) override {
    return {};
  }
  std::string_view Name() const override { return "dropping"; }
  core::Result<EventPtr> Next(const Context& ctx, Source& source) override {
    core::Result<EventPtr> skipped = source.Next(ctx);
    if (!skipped.ok()) return skipped;
    return source.Next(ctx);
  }
};

TEST(EventTest, APipeThatDropsAnEventWithoutAcknowledgementOrHandOverIsCaught) {
  auto state = std::make_shared<AckState>();
  const OriginRef origin = OriginFor(state, "a");
  const int64_t lost_before = LostAcknowledgements();
  auto run = [&] {
    fakes::QueueSource source;
    source.Push(Line(origin, 1)).Push(Line(origin, 2));
    SilentlyDroppingPipe pipe;
    core::Result<EventPtr> passed = pipe.Next(BackgroundCtx(), source);
    (*passed)->Ack();
  };
#ifdef NDEBUG
  run();
  EXPECT_EQ(LostAcknowledgements(), lost_before + 1);
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(run(), "an acknowledgement was dropped without being run, handed over or given up");
  EXPECT_EQ(LostAcknowledgements(), lost_before);
#endif
}

TEST(EventTest, ALineIsCopiedOnceIntoItsEventAndOutOfItWhenMovedOrChanged) {
  OriginHolder origin(NewOrigin({}));
  std::string buffer = "  first line\n";
  EventPtr e = NewLineEvent(core::Time{}, origin, EventFields(), buffer, AckData(int64_t{13}));
  buffer.assign(buffer.size(), 'x');  // the input reads its next bytes into the same buffer
  EXPECT_EQ(e->Message.view(), "  first line\n");
  e->Message.RemovePrefix(2);
  e->Message.RemoveSuffix(1);
  EXPECT_EQ(e->Message.view(), "first line");
  e->Ack();
  MessageBytes kept = std::move(e->Message);  // as a join keeps a piece once its event is gone
  e.reset();
  EXPECT_EQ(kept.view(), "first line");

  EventPtr f = NewLineEvent(core::Time{}, origin, EventFields(), "abc", AckData(int64_t{14}));
  f->Message.RemovePrefix(1);
  f->Message.mutable_string() += "d";
  EXPECT_EQ(f->Message.view(), "bcd");
  EXPECT_EQ(f->Message.Release(), "bcd");
  f->Ack();
}

// A parser rewrites a line where it lies: the new bytes go into the line's own room while they fit, into a
// string of the message's own when they do not, and may come from the line itself.
TEST(EventTest, ReplacingALinesBytesStaysInItsRoomWhileTheyFit) {
  OriginHolder origin(NewOrigin({}));
  EventPtr e =
      NewLineEvent(core::Time{}, origin, EventFields(), "  {\"log\":\"abc\"}\n", AckData(int64_t{1}));
  const char* line = e->Message.view().data();
  EXPECT_GE(e->Message.spare(), kLineSpare);
  e->Message.RemovePrefix(2);
  e->Message.RemoveSuffix(1);
  e->Message.Replace(e->Message.view().substr(8, 3));  // from its own bytes
  EXPECT_EQ(e->Message.view(), "abc");
  EXPECT_EQ(e->Message.view().data(), line);
  const std::string longer(16 + kLineSpare, 'x');  // more than the line and its spare room
  e->Message.Replace(longer);
  EXPECT_EQ(e->Message.view(), longer);
  e->Message.Replace("");
  EXPECT_TRUE(e->Message.empty());
  e->Ack();

  EventPtr f = NewEvent(core::Time{}, {}, nullptr, EventFields(), std::string("text"));
  f->Message.Replace("other text");
  EXPECT_EQ(f->Message.view(), "other text");
}

TEST(EventTest, MetricsEventsAndMessageTrimming) {
  EventPtr m = NewMetricsEvent(core::Time{}, {}, nullptr, EventFields(), {{"cpu", 0.5}, {"mem", 2}});
  EXPECT_TRUE(m->Message.empty());
  EXPECT_THAT(m->Metrics, ElementsAre(EventMetricValue{"cpu", 0.5}, EventMetricValue{"mem", 2}));

  EventPtr e = NewEvent(core::Time{}, {}, nullptr, EventFields(), std::string("\n  line\r\n"));
  const char* storage = e->Message.view().data();
  e->Message.RemovePrefix(1);
  e->Message.RemoveSuffix(2);
  EXPECT_EQ(e->Message.view(), "  line");
  EXPECT_EQ(e->Message.view().data(), storage + 1);  // bounds moved, nothing copied
  e->Message.mutable_string() += "!";
  EXPECT_EQ(e->Message.view(), "  line!");
  EXPECT_EQ(e->Message.Release(), "  line!");
  EXPECT_TRUE(e->Message.empty());
}

}  // namespace
}  // namespace fernwick::pipeline
