/*
 * Checks the bytes that events become, from MessageMaker through EncodeMessage. The helpers build
 * events at a fixed time of 12 s, and Encode runs one event through a fresh maker, returning one
 * string per message after checking that each is a JSON object. Tests compare whole strings where
 * order and number format matter, and parsed values where they do not.
 */
#include "pipeline/output/splunk/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/json.h"

namespace fernwick::pipeline::output::splunk {
namespace {

using fernwick::testing::Json;
using namespace std::chrono_literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Every message of the event, each checked to be one valid JSON object.
std::vector<std::string> Encode(const Event& event, std::string default_index = "",
                                std::string default_metrics_index = "") {
  // The maker has to outlive the loop, since the messages lie in its buffers.
  MessageMaker maker(std::move(default_index), std::move(default_metrics_index));
  std::vector<std::string> out;
  for (const SplunkMessage& m : maker.Make(event)) {
    // A fresh string for each message, because EncodeMessage appends and does not clear.
    std::string bytes;
    EncodeMessage(m, bytes);
    EXPECT_TRUE(Json::Valid(bytes)) << bytes;
    EXPECT_TRUE(Json::Parse(bytes).is_object()) << bytes;
    out.push_back(bytes);
  }
  return out;
}

EventPtr Text(std::string message, core::Time time = core::Time(12s)) {
  return NewEvent(time, {}, nullptr, EventFields(), MessageBytes(std::move(message)));
}

EventPtr Metrics(std::vector<double> values, EventAnnotations annotations = {},
                 std::shared_ptr<const EventFields> base = nullptr, EventFields fields = {}) {
  std::vector<EventMetricValue> metrics;
  // Names follow the position, m0, m1 and so on, so a name tells which value a message came from
  // even when others were skipped.
  for (size_t i = 0; i < values.size(); i++) metrics.push_back({"m" + std::to_string(i), values[i]});
  return NewMetricsEvent(core::Time(12s), std::move(annotations), std::move(base), std::move(fields),
                         std::move(metrics));
}

TEST(EncodeMessage, BareEventsHaveOnlyTextAndTimeInShortestForm) {
  EXPECT_EQ(Encode(*Text("hello")), std::vector<std::string>{R"({"event":"hello","time":"12"})"});
  // 12250 ms is 12.25 s, written without trailing zeros.
  EXPECT_EQ(Encode(*Text("hello", core::Time(12250ms))),
            std::vector<std::string>{R"({"event":"hello","time":"12.25"})"});
  auto now = Encode(*Text("x", core::FromUnixNanos(1'700'000'000'123'456'000)));
  EXPECT_EQ(Json::Parse(now[0])["time"], "1700000000.123456") << "present-day times keep their microseconds";
}

TEST(EncodeMessage, MembersInOrderWithFieldsOfBothSets) {
  auto base = std::make_shared<EventFields>();
  base->V.emplace("pod", "web-1");
  EventFields own;
  own.V.emplace("n", 5);
  // Each annotation is a different letter, so a swapped member would show in the expected string.
  auto e = NewEvent(core::Time(12s), {.Source = "s", .Type = "t", .Index = "i", .Host = "h"}, base,
                    std::move(own), MessageBytes("line"));
  EXPECT_EQ(Encode(*e)[0],
            R"({"event":"line","index":"i","sourcetype":"t","source":"s","time":"12","host":"h",)"
            R"("fields":{"pod":"web-1","n":"5"}})");
  // The base set is encoded once and copied; a second message reuses those bytes.
  EXPECT_EQ(Encode(*e)[0], Encode(*e)[0]);
}

// A stream kept with the origin (the trailing base field) is sent in the bytes an own field gives; an own
// field of its name is the only one of that name sent.
TEST(EncodeMessage, ATrailingBaseFieldIsSentAsTheEventsOwnFieldWouldBe) {
  auto plain = std::make_shared<EventFields>();
  plain->V.emplace("pod", "web-1");
  EventFields stream;
  stream.V.emplace("stream", "stdout");
  // The reference bytes: stream is an ordinary field of the event here, and comes after the base
  // field.
  const std::string before =
      Encode(*NewEvent(core::Time(12s), {}, plain, std::move(stream), MessageBytes("line")))[0];
  EXPECT_EQ(before, R"({"event":"line","time":"12","fields":{"pod":"web-1","stream":"stdout"}})");

  // The same field now sits in the base set and the event has none of its own, yet the bytes must
  // be equal.
  auto trailing = std::make_shared<EventFields>(plain->WithTrailing("stream", "stdout"));
  EXPECT_EQ(Encode(*NewEvent(core::Time(12s), {}, trailing, EventFields(), MessageBytes("line")))[0], before);

  EventFields replaced;
  replaced.V.emplace("stream", "custom");
  EXPECT_EQ(Encode(*NewEvent(core::Time(12s), {}, trailing, std::move(replaced), MessageBytes("line")))[0],
            R"({"event":"line","time":"12","fields":{"pod":"web-1","stream":"custom"}})");
  // The base set has nothing but the trailing field, and the event's own field replaces it. The
  // base set then writes no field, so no comma may stand before "stream".
  auto only = std::make_shared<EventFields>(EventFields().WithTrailing("stream", "stderr"));
  EventFields both;
  both.V.emplace("stream", "custom");
  EXPECT_EQ(Encode(*NewEvent(core::Time(12s), {}, only, std::move(both), MessageBytes("line")))[0],
            R"({"event":"line","time":"12","fields":{"stream":"custom"}})");
}

TEST(EncodeMessage, IndexFallsBackToTheDefaultAndIsLeftOutWhenEmpty) {
  EXPECT_EQ(Json::Parse(Encode(*Text("x"), "main")[0])["index"], "main");
  // With neither an own nor a default index the member is missing altogether, not sent as an empty
  // string.
  EXPECT_FALSE(Json::Parse(Encode(*Text("x"))[0]).contains("index"));
  auto own = NewEvent(core::Time(12s), {.Index = "own"}, nullptr, EventFields(), MessageBytes("x"));
  EXPECT_EQ(Json::Parse(Encode(*own, "main")[0])["index"], "own");
}

TEST(EncodeMessage, BlankMessagesMakeNothingAndTextIsSentUntrimmed) {
  EXPECT_TRUE(Encode(*Text(" \t\r\n")).empty());
  // U+00A0 and U+3000 take several bytes each in UTF-8, so a check for ASCII blanks alone would
  // let this text through.
  EXPECT_TRUE(Encode(*Text("\u00a0\u3000 ")).empty()) << "Unicode spaces are white space too";
  EXPECT_TRUE(Encode(*Text("")).empty());
  // The blank check only decides whether a message is made; the text itself keeps its spaces and
  // line break.
  EXPECT_EQ(Json::Parse(Encode(*Text("  indented\n"))[0])["event"], "  indented\n");
  // The text is 20 bytes long, with a control character, a byte that is not valid UTF-8 and a
  // quote. The bad byte comes back as U+FFFD, three bytes long, and the other two unchanged.
  std::string odd = std::string("ctl\x01 bad\xff quote\" end", 20);
  EXPECT_EQ(Json::Parse(Encode(*Text(odd))[0])["event"], "ctl\x01 bad\xEF\xBF\xBD quote\" end");
}

TEST(EncodeMessage, PerValueMetricsSkipValuesThatAreNotFinite) {
  // Of the five values only the first and third are finite, so two messages remain, for m0 and m2.
  auto e = Metrics({1, kNaN, 3, kInf, -kInf}, {.Source = "s"});
  auto messages = Encode(*e, "main", "metrics");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], R"({"event":"metric","index":"metrics","source":"s","time":"12",)"
                         R"("fields":{"metric_name":"m0","_value":1.000000}})");
  EXPECT_EQ(Json::Parse(messages[1])["fields"]["_value"], 3.0);
  // An event whose values are all NaN or infinite makes no message at all in this mode.
  EXPECT_TRUE(Encode(*Metrics({kNaN, kInf}), "main", "metrics").empty());

  // The event's own index wins over the metrics index; "main" plays no part while a metrics index
  // is set.
  auto own_index = Metrics({2.5}, {.Index = "mine"});
  EXPECT_EQ(Json::Parse(Encode(*own_index, "main", "metrics")[0])["index"], "mine");
}

// Covers an own field, a base field and no field ahead of the metric. A doubled or leading comma
// would already fail the validity check in Encode. The fields are compared after parsing, so
// 2.500000 equals 2.5.
TEST(EncodeMessage, MetricFieldsJoinTheOtherFieldsWithOneComma) {
  EventFields own;
  own.V.emplace("k", "v");
  EXPECT_EQ(Json::Parse(Encode(*Metrics({2.5}, {}, nullptr, std::move(own)), "", "metrics")[0])["fields"],
            Json::Parse(R"({"k":"v","metric_name":"m0","_value":2.5})"));
  auto base = std::make_shared<EventFields>();
  base->V.emplace("b", "1");
  EXPECT_EQ(Json::Parse(Encode(*Metrics({2.5}, {}, base), "", "metrics")[0])["fields"],
            Json::Parse(R"({"b":"1","metric_name":"m0","_value":2.5})"));
  EXPECT_EQ(Json::Parse(Encode(*Metrics({2.5}), "", "metrics")[0])["fields"],
            Json::Parse(R"({"metric_name":"m0","_value":2.5})"));
}

// No metrics index is given, so all values of an event share one message.
TEST(EncodeMessage, JoinedMetricsLeaveEmptyPlacesForValuesThatAreNotFinite) {
  struct Case {
    std::vector<double> values;
    std::string text;
  } cases[] = {
      {{1, kNaN, 2.5}, "1,,2.5"},
      {{kNaN}, ""},
      {{1e21, 0.000001, kInf, -kInf, -3}, "1000000000000000000000,0.000001,,,-3"},
  };
  for (const Case& c : cases) {
    auto messages = Encode(*Metrics(c.values), "main");
    ASSERT_EQ(messages.size(), 1u);
    Json doc = Json::Parse(messages[0]);
    EXPECT_EQ(doc["event"], c.text);
    EXPECT_EQ(doc["index"], "main");
    // These events have no fields, and joined mode sets no metric on the message, so nothing calls
    // for the "fields" member.
    EXPECT_FALSE(doc.contains("fields")) << "no metric name in joined mode";
  }
}

}  // namespace
}  // namespace fernwick::pipeline::output::splunk
