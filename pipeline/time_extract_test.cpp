/*
 * Runs the time extraction on events that carry a field "ts" and checks three things: the event's
 * time, whether the field is still there, and the error tags. A value that can be read replaces
 * the time and uses up the field. A value that cannot be read leaves both as they were and adds
 * the tag "time_extract". A value of a kind that is not handled changes nothing and adds no tag.
 * The processor is mostly called directly, with a manual clock where the current date matters, and
 * the last test goes through the pipe.
 */
#include "pipeline/time_extract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/pipeline_fakes.h"

namespace fernwick::pipeline {
namespace {

using fakes::At;
using fakes::ErrorTags;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// The time of an event before processing. It differs from every time the tests expect as a result,
// so an event that still has it was not changed.
const core::Time kBefore = fakes::At("2020-06-15T12:00:00Z");

// Puts the value among the event's own fields, which are the ones the processor searches, and sets
// a known time to compare with later.
EventPtr WithField(FieldValue value) {
  EventPtr e = fakes::TextEvent("line");
  e->Time = kBefore;
  e->Fields.V.emplace("ts", std::move(value));
  return e;
}

// The number is multiplied by the unit and counted from the epoch, so negative values fall before
// 1970. Fractions of a unit count too: 1.5 with a unit of 1s is 1500ms. The last case needs the
// unit passed in: 1'700'000'000'123 taken as seconds would be out of range.
TEST(TimeExtract, NumbersCountUnitsSinceTheEpoch) {
  core::ManualClock clock;
  struct Case {
    FieldValue value;
    core::Duration unit;
    core::Time want;
  };
  const Case cases[] = {
      {FieldValue(int64_t{60}), 1s, core::Time(60s)},
      {FieldValue(int32_t{-60}), 1s, core::Time(-60s)},
      {FieldValue(1.5), 1s, core::Time(1500ms)},
      {FieldValue(-1.5f), 1s, core::Time(-1500ms)},
      {FieldValue(int64_t{1'700'000'000'123}), 1ms, core::Time(1'700'000'000'123ms)},
  };
  for (const Case& c : cases) {
    // The unit is fixed when the processor is made, so each case needs its own.
    auto p = NewTimeExtractProcessor("ts", std::string(core::kRFC3339Nano), core::Zone::UTC(), c.unit, false,
                                     false, clock);
    EventPtr e = WithField(c.value);
    p->Process(*e);
    EXPECT_EQ(e->Time, c.want) << c.value.String();
    // Success removes the field, so the value does not stay on the event beside the time made from
    // it.
    EXPECT_EQ(e->Fields.Find("ts"), nullptr);
    EXPECT_THAT(ErrorTags(*e), IsEmpty());
  }
}

// A count of seconds whose nanoseconds do not fit in 64 bits is refused instead of wrapping around.
TEST(TimeExtract, NumbersBeyondTheRangeAreTaggedAndLeftAlone) {
  // This overload takes no unit, and numbers count seconds. The largest count that fits is
  // 9'223'372'036, as 2^63 nanoseconds are about 9.22e9 seconds, so 9'300'000'000 is just past it.
  auto p = NewTimeExtractProcessor("ts", std::string(core::kRFC3339Nano), core::Zone::UTC(), false, false);
  const FieldValue values[] = {
      FieldValue(int64_t{9'300'000'000}),  // seconds; the nanoseconds pass 2^63
      FieldValue(std::numeric_limits<int64_t>::min()),
      FieldValue(1e300),
      FieldValue(-9.3e9),
      FieldValue(std::nan("")),
      FieldValue(std::numeric_limits<double>::infinity()),
  };
  // NaN needs its own case because every ordered comparison with it is false: a check that only
  // asks whether a value is too small or too large lets it through.
  for (const FieldValue& v : values) {
    EventPtr e = WithField(v);
    p->Process(*e);
    EXPECT_EQ(e->Time, kBefore) << v.String();
    // The field stays after a failure, so the value that could not be used can still be seen next
    // to the tag.
    EXPECT_NE(e->Fields.Find("ts"), nullptr);
    EXPECT_THAT(ErrorTags(*e), ElementsAre("time_extract"));
  }
}

// A field of another kind is not an error, so no tag is added. This holds for uint64_t too: 60 is
// taken as int64_t or int32_t but ignored as uint64_t.
TEST(TimeExtract, OtherKindsAndMissingFieldsAreIgnored) {
  auto p = NewTimeExtractProcessor("ts", std::string(core::kRFC3339Nano), core::Zone::UTC(), false, false);
  for (const FieldValue& v : {FieldValue(true), FieldValue(uint64_t{60}),
                              FieldValue(std::vector<std::string>{"1"}), FieldValue()}) {
    EventPtr e = WithField(v);
    p->Process(*e);
    EXPECT_EQ(e->Time, kBefore);
    EXPECT_NE(e->Fields.Find("ts"), nullptr);
    EXPECT_THAT(ErrorTags(*e), IsEmpty());
  }
  // Base fields are not searched.
  auto base = std::make_shared<EventFields>();
  // The value would be a good timestamp in the event's own fields. Here it sits only in the base
  // fields, so the time must not move.
  base->V.emplace("ts", int64_t{60});
  EventPtr e = NewEvent(kBefore, EventAnnotations{}, base, EventFields(), "line");
  p->Process(*e);
  EXPECT_EQ(e->Time, kBefore);
}

// Each case sets the clock to `now`, because a layout without a year, month or day takes those
// parts from the current date. A result that lies ahead of the clock is moved back. At 00:30 on 1
// January 2024, "Dec 31 23:00:00" would be eleven months ahead, so it becomes 2023.
TEST(TimeExtract, LayoutsAndTheFillFromTodaysDate) {
  struct Case {
    const char* name;
    const char* layout;
    const char* text;
    const char* now;
    bool set_month, set_day;
    core::Zone location;
    const char* want;  // empty: the text does not parse
  };
  // Nine hours ahead of UTC, so 20:00Z on 9 March is already 05:00 on 10 March there. The text
  // 04:00:00 then means 10 March in Tokyo, which is 19:00Z on 9 March.
  const core::Zone tokyo = core::Zone::Fixed("JST", 9 * 3600);
  // A named zone, so the offset follows the date: in July it is two hours, and 12:00 becomes
  // 10:00Z.
  const core::Zone berlin = core::Zone::Load("Europe/Berlin").value();
  const Case cases[] = {
      {"complete RFC 3339", "2006-01-02T15:04:05.999999999Z07:00", "2024-05-01T10:00:00.25+02:00",
       "2024-06-01T00:00:00Z", false, false, core::Zone::UTC(), "2024-05-01T08:00:00.25Z"},
      {"text without a zone is read in the location", "2006-01-02 15:04:05", "2024-07-01 12:00:00",
       "2024-08-01T00:00:00Z", false, false, berlin, "2024-07-01T10:00:00Z"},
      {"a fraction the layout lacks is still read", "Jan _2 2006 15:04:05", "Feb  3 2024 04:05:06.789",
       "2024-08-01T00:00:00Z", false, false, core::Zone::UTC(), "2024-02-03T04:05:06.789Z"},
      {"no year: this year", "Jan _2 15:04:05", "Jan  1 00:10:00", "2024-01-01T00:30:00Z", false, false,
       core::Zone::UTC(), "2024-01-01T00:10:00Z"},
      {"no year, and this year is in the future: last year", "Jan _2 15:04:05", "Dec 31 23:00:00",
       "2024-01-01T00:30:00Z", false, false, core::Zone::UTC(), "2023-12-31T23:00:00Z"},
      {"set-day: today, or yesterday when today is ahead", "15:04:05", "23:00:00", "2024-03-10T00:30:00Z",
       true, true, core::Zone::UTC(), "2024-03-09T23:00:00Z"},
      {"set-day: earlier today", "15:04:05", "00:10:00", "2024-03-10T00:30:00Z", true, true,
       core::Zone::UTC(), "2024-03-10T00:10:00Z"},
      {"set-month and set-day fill the year without correcting it", "15:04:05", "00:10:00",
       "2024-01-01T00:30:00Z", true, true, core::Zone::UTC(), "2024-01-01T00:10:00Z"},
      {"set-month: last month when this month is ahead", "_2 15:04:05", "20 10:00:00", "2024-03-15T12:00:00Z",
       true, false, core::Zone::UTC(), "2024-02-20T10:00:00Z"},
      {"today is the date where the log was written, not the host's", "15:04:05", "04:00:00",
       "2024-03-09T20:00:00Z", true, true, tokyo, "2024-03-09T19:00:00Z"},
      {"does not match", "2006-01-02", "yesterday", "2024-01-01T00:00:00Z", false, false, core::Zone::UTC(),
       ""},
      {"outside the range of event times", "2006", "3000", "2024-01-01T00:00:00Z", false, false,
       core::Zone::UTC(), ""},
  };
  for (const Case& c : cases) {
    core::ManualClock clock(At(c.now));
    auto p = NewTimeExtractProcessor("ts", c.layout, c.location, c.set_month, c.set_day, clock);
    EventPtr e = WithField(c.text);
    p->Process(*e);
    // An empty `want` marks a failure: time and field must be unchanged and the tag present. The
    // checks for success below are then skipped.
    if (*c.want == '\0') {
      EXPECT_EQ(e->Time, kBefore) << c.name;
      EXPECT_EQ(*e->Fields.Find("ts"), FieldValue(c.text)) << c.name;
      EXPECT_THAT(ErrorTags(*e), ElementsAre("time_extract")) << c.name;
      continue;
    }
    // Compared as text in UTC, so cases read in different locations share one form.
    EXPECT_EQ(core::FormatTime(e->Time, core::kRFC3339Nano), c.want) << c.name;
    EXPECT_EQ(e->Fields.Find("ts"), nullptr) << c.name;
    EXPECT_THAT(ErrorTags(*e), IsEmpty()) << c.name;
  }
}

// The same extraction behind the Pipe interface: Next pulls an event from the source and returns
// it with the new time.
TEST(TimeExtract, RunsAsAPipe) {
  auto pipe = NewTimeExtractPipe("ts", std::string(core::kRFC3339Nano), core::Zone::UTC(), false, false);
  EXPECT_EQ(pipe->Name(), "time_extract");
  fakes::QueueSource source;
  source.Push(WithField("2024-05-01T10:00:00Z"));
  auto r = pipe->Next(BackgroundCtx(), source);
  // Stops the test on an error, since the next line dereferences the result.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Time, At("2024-05-01T10:00:00Z"));
}

}  // namespace
}  // namespace fernwick::pipeline
