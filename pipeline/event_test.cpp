#include "pipeline/event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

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

// An input's acknowledgement state: the hook keeps it alive on its own.
struct AckState {
  std::mutex mu;
  std::vector<int64_t> acked;
};

std::shared_ptr<const AckFunc> HookFor(std::shared_ptr<AckState> state) {
  return std::make_shared<const AckFunc>([state](const std::any& data) {
    std::lock_guard<std::mutex> lock(state->mu);
    state->acked.push_back(std::any_cast<int64_t>(data));
  });
}

TEST(EventTest, AcknowledgementsRunWithTheDataTheyWereTakenWith) {
  auto state = std::make_shared<AckState>();
  const std::weak_ptr<AckState> watch = state;
  auto hook = HookFor(state);
  EventPtr first = NewEventAck(core::Time{}, {}, nullptr, EventFields(), "a", int64_t{10}, hook, "file-1");
  EventPtr second = NewEventAck(core::Time{}, {}, nullptr, EventFields(), "b", int64_t{20}, hook, "file-1");
  EventPtr plain = NewEvent(core::Time{}, {}, nullptr, EventFields(), "c");
  EXPECT_TRUE(first->CanAck());
  EXPECT_FALSE(plain->CanAck());
  EXPECT_FALSE(plain->AckData().has_value());

  const Acknowledgement taken = first->GetAckFunc();
  first->CopyAckFrom(*second);  // later changes do not reach what was taken
  plain->AckID = "other";
  plain->CopyAckFrom(*second);
  EXPECT_EQ(plain->AckID, "other");
  EXPECT_EQ(std::any_cast<int64_t>(plain->AckData()), 20);

  const Acknowledgement empty = NewEvent(core::Time{}, {}, nullptr, EventFields(), "d")->GetAckFunc();
  EXPECT_FALSE(static_cast<bool>(empty));
  empty();

  // The input lets go of its state; the hooks still hold what they need.
  hook.reset();
  state.reset();
  taken();
  first->Ack();
  plain->Ack();
  const auto alive = watch.lock();
  ASSERT_NE(alive, nullptr);
  EXPECT_THAT(alive->acked, ElementsAre(10, 20, 20));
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
