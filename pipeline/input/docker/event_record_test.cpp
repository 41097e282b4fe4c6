/*
 * Feeds raw event lines to ParseDockerEvent and compares the whole result: message text, time,
 * position, and the attributes cut from it. Every call passes kNow, so a record whose time is kNow
 * shows that the line's own "timeNano" was not used. The cases are independent and share nothing
 * but that constant. The last test builds its lines from kMaxLabelBytes, so it follows the bound
 * if the bound changes.
 */
#include "pipeline/input/docker/event_record.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipeline/input/label_budget.h"

namespace fernwick::pipeline::input::docker {
namespace {

// Far from the small "timeNano" values used below (5, -7, 1), so the fallback time cannot be
// mistaken for a parsed one.
const core::Time kNow = core::FromUnixNanos(1'700'000'000'000'000'000);

TEST(ParseDockerEventTest, MessageIsTheRecordWithoutItsTimesInCompactSortedForm) {
  struct Case {
    const char* name;
    const char* line;
    const char* message;
    core::Time time;
  };
  // A usable "timeNano" takes both time members out of the message; an unusable one leaves both
  // in, so the daemon's time is not lost when the record falls back to kNow. 9223372036854775808
  // is one more than the largest int64_t.
  const Case cases[] = {
      {"sorted by bytes, white space dropped, values as written, times removed",
       "{ \"status\" : \"start\", \"Type\":\"container\",\n \"n\": 1.50e3 , \"a\": [1, {\"z\": null}],"
       " \"time\": 1700000001, \"timeNano\": 1700000001000000042 }\n",
       R"({"Type":"container","a":[1,{"z":null}],"n":1.50e3,"status":"start"})",
       core::FromUnixNanos(1'700'000'001'000'000'042)},
      {"html characters escaped in names and values, other escapes kept",
       R"({"a<b":"x > y & \"z\" \u00e9 /", "timeNano": 5})"
       "\n",
       R"({"a\u003cb":"x \u003e y \u0026 \"z\" \u00e9 /"})", core::FromUnixNanos(5)},
      {"a name given twice keeps its last value, escaped names sort by their text",
       R"({"b":1,"\u0061":2,"b":3,"timeNano":-7})"
       "\n",
       R"({"a":2,"b":3})", core::FromUnixNanos(-7)},
      {"names that differ only in bytes that are no UTF-8 are one name, of which the last value stays",
       "{\"\xed\xbf\xbd\":\"first\",\"\x8c\x96\x92\":0,\"timeNano\":1}\n", "{\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\":0}",
       core::FromUnixNanos(1)},
      {"without timeNano: the time is now and time stays", R"({"status":"x","time":12})" "\n",
       R"({"status":"x","time":12})", kNow},
      {"a timeNano that is no integer keeps both", R"({"time":12,"timeNano":"12"})" "\n",
       R"({"time":12,"timeNano":"12"})", kNow},
      {"a timeNano with a fraction keeps both", R"({"time":12,"timeNano":1.5})" "\n",
       R"({"time":12,"timeNano":1.5})", kNow},
      {"a timeNano beyond int64 keeps both", R"({"timeNano":9223372036854775808})" "\n",
       R"({"timeNano":9223372036854775808})", kNow},
      {"an empty object", "{}\n", "{}", kNow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<DockerEventRecord> record = ParseDockerEvent(c.line, kNow);
    ASSERT_TRUE(record.ok()) << record.error().message();
    EXPECT_EQ(record->message, c.message);
    EXPECT_EQ(record->time, c.time);
    // The position follows the record's time in the fallback too: a line without "timeNano" is
    // positioned at kNow, not at 0.
    EXPECT_EQ(record->ack.timestamp, core::UnixNanos(c.time));
  }
}

TEST(ParseDockerEventTest, APositionIsTheLineAsReadWithItsTime) {
  core::Result<DockerEventRecord> a = ParseDockerEvent("{\"timeNano\":5}\n", kNow);
  core::Result<DockerEventRecord> b = ParseDockerEvent("{\"timeNano\":5} \n", kNow);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->message, b->message);
  // The extra space before the line break vanishes from the compact message but is part of the
  // hashed bytes, so two lines with equal messages and equal times are still two positions.
  EXPECT_FALSE(a->ack.Equals(b->ack));
  std::string hex;
  for (uint8_t byte : a->ack.sha) hex += fmt::format("{:02x}", byte);
  // Pins the hash to the raw bytes: 14 for the object and one for the line break, 15 in all.
  EXPECT_EQ(hex, "65e1506fc61aa97948c6a291e0e44a14c98282135af1cc5dc25fe23e7a903bdd");  // sha256sum of the line
}

TEST(ParseDockerEventTest, ALineThatIsNoJSONObjectFails) {
  // Valid JSON of another kind, an object cut short, a second object after the first and a blank
  // line are all refused.
  for (const char* line : {"not json\n", "[1]\n", "\"text\"\n", "{\"a\":1\n", "{\"a\":1}{\"b\":2}\n", "\n"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ParseDockerEvent(line, kNow).ok());
  }
}

// The attributes carry every label of the container: they add no more to an event than its labels add to
// its logs, the bulkiest left out first, so that the daemon's own stay.
TEST(ParseDockerEventTest, AttributesAreBoundedAsLabelsAre) {
  // The value alone fills the bound, so together with its name "a-huge" can never fit.
  const std::string huge(kMaxLabelBytes, 'h');
  // Either half fits beside the short attributes, but both halves with their names exceed the
  // bound. Being of equal size, they also show which one stays: "b-big", the first by name.
  const std::string big(kMaxLabelBytes / 2, 'b');
  const std::string line =
      R"({"Type":"container","Action":"start","Actor":{"ID":"0123456789abcdef","Attributes":{)"
      R"("a-huge":")" +
      huge + R"(","b-big":")" + big + R"(","c-big":")" + big +
      R"(","image":"busybox","name":"web"}},"timeNano":5})"
      "\n";
  core::Result<DockerEventRecord> record = ParseDockerEvent(line, kNow);
  ASSERT_TRUE(record.ok()) << record.error().message();
  EXPECT_EQ(record->message, R"({"Action":"start","Actor":{"ID":"0123456789abcdef","Attributes":{"b-big":")" +
                                 big + R"(","image":"busybox","name":"web"}},"Type":"container"})");
  // ElementsAre checks the order as well as the names.
  EXPECT_THAT(record->cut, ::testing::ElementsAre("a-huge", "c-big"));
  // The text shortens the 16 characters of the ID to 12, while actor_id below keeps it whole.
  EXPECT_EQ(record->actor, "container web (0123456789ab)");
  EXPECT_EQ(record->actor_id, "0123456789abcdef");

  // Within the bound nothing changes.
  core::Result<DockerEventRecord> small =
      ParseDockerEvent(R"({"Actor":{"ID":"c1","Attributes":{"b-big":")" + big +
                           R"(","name":"web"}},"timeNano":5})"
                           "\n",
                       kNow);
  ASSERT_TRUE(small.ok());
  EXPECT_THAT(small->message, ::testing::HasSubstr(big));
  EXPECT_TRUE(small->cut.empty());
}

}  // namespace
}  // namespace fernwick::pipeline::input::docker
