/*
 * Feeds JSON text to the cutter in pieces, then compares the text kept and the names left out with
 * what is expected. Small fixed texts show which member goes and which input gives no text;
 * generated events then step through sizes around the bound and past the hold; last, the line
 * reader is run over lines longer than its own bound. The direct tests reuse one cutter, so each
 * text goes through Reset, Feed and Finish in that order, and cut() is read only once Finish has
 * given a text.
 */
#include "pipeline/input/docker/json_cutter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "core/http/reader.h"
#include "pipeline/input/docker/event_line_reader.h"
#include "testing/json.h"

namespace fernwick::pipeline::input::docker {
namespace {

using ::testing::ElementsAreArray;

// Longer than the table's bound of 80, so nothing holding it can stay, yet shorter than kNameBytes
// (128), so that as a member's name it is reported whole.
const std::string kBig(100, 'x');

TEST(JsonCutterTest, MembersInsideTheObjectAreLeftOutUntilItFits) {
  struct Case {
    std::string what;
    std::string text;
    std::string kept;  // "": no text
    std::vector<std::string> cut;
  };
  // For example, "the largest first" is 113 bytes, 33 too many. The member "o" holds one that
  // makes the room alone, so it is passed over; "big" (68 bytes) goes with the comma after it,
  // leaving 44. "k" (37 bytes) would have been enough too, but it is smaller.
  const Case cases[] = {
      {"a label among others",
       R"({"a":1,"Actor":{"ID":"c1","Attributes":{"big":")" + kBig + R"(","name":"web"}},"t":2})",
       R"({"a":1,"Actor":{"ID":"c1","Attributes":{"name":"web"}},"t":2})",
       {"big"}},
      {"the first member of its object",
       R"({"o":{"big":")" + kBig + R"(","k":1}})",
       R"({"o":{"k":1}})",
       {"big"}},
      {"the last member of its object",
       R"({"o":{"k":1,"big":")" + kBig + R"("}})",
       R"({"o":{"k":1}})",
       {"big"}},
      {"every member",
       R"({"o":{"b1":")" + kBig + R"(","b2":")" + kBig + R"("},"k":1})",
       R"({"o":{},"k":1})",
       {"b1", "b2"}},
      {"the innermost first",
       R"({"o":{"big":{"x":")" + kBig + R"("},"k":1}})",
       R"({"o":{"big":{},"k":1}})",
       {"x"}},
      {"an element of an array, unnamed", R"({"a":[")" + kBig + R"(","y",3]})", R"({"a":["y",3]})", {}},
      {"brackets, commas and quotes inside strings",
       R"({"o":{"big":"a\"}{[,)" + kBig + R"(","k":"}],\"{"}})",
       R"({"o":{"k":"}],\"{"}})",
       {"big"}},
      {"a long name", R"({"o":{")" + kBig + R"(":1,"k":2}})", R"({"o":{"k":2}})", {kBig}},
      {"white space between tokens",
       R"( { "o" : { "big" : ")" + kBig + R"(" , "k" : 1 } } )",
       R"({"o" : {"k" : 1 } })",
       {"big"}},
      {"the largest first, though read before",
       R"({"o":{"big":")" + std::string(60, 'x') + R"(","k":")" + std::string(30, 'y') + R"("}})",
       R"({"o":{"k":")" + std::string(30, 'y') + R"("}})",
       {"big"}},
      {"a member of the object itself",
       R"({"status":")" + kBig + R"(","Type":"t"})",
       R"({"Type":"t"})",
       {"status"}},
      {"what names the event stays whole", R"({"Action":")" + kBig + R"(","k":1})", "", {}},
      {"the actor's name stays whole",
       R"({"Actor":{"ID":"c1","Attributes":{"name":")" + kBig + R"("}},"k":1})",
       "",
       {}},
      {"no object", R"([")" + kBig + R"("])", "", {}},
      {"an object that never closes", R"({"o":{"big":")" + kBig + R"("})", "", {}},
      {"more after the object", R"({"o":{"big":")" + kBig + R"("}} x)", "", {}},
  };
  // The hold is then 160 bytes, so the table reaches both places where cutting happens. The 113
  // bytes of "the largest first" are cut only in Finish; the 229 of "every member" lose "b1"
  // during Feed and "b2" in Finish.
  JsonCutter cutter(80);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, a case that failed would leave its failure set, and Feed would ignore the next
    // text.
    cutter.Reset();
    // In pieces, as the stream brings it.
    for (size_t at = 0; at < c.text.size(); at += 7) cutter.Feed(std::string_view(c.text).substr(at, 7));
    // A view into the cutter's own buffer, good only until the next Reset or Feed.
    std::string_view kept;
    const bool whole = cutter.Finish(&kept);
    // No text is compared as "", which is how the table marks the cases that must fail.
    EXPECT_EQ(whole ? std::string(kept) : "", c.kept);
    if (!whole) continue;
    EXPECT_LE(kept.size(), 80u);
    // Finish does not vouch for this: the cutter finds boundaries only, so a misplaced comma would
    // show up here.
    EXPECT_TRUE(testing::Json::Valid(kept)) << kept;
    EXPECT_THAT(cutter.cut(), ElementsAreArray(c.cut));
  }
}

// An event as the daemon writes it: its members in the daemon's order, the attributes (the container's
// labels, its image and name) sorted by name.
std::string ContainerEvent(const std::map<std::string, std::string>& labels) {
  // 64 characters, used for both the event's "id" and the actor's "ID".
  const std::string id = "5e1c0ffee5" + std::string(54, 'd');
  // The map does the sorting, so a label's name decides whether it comes before or after "image"
  // and "name".
  std::map<std::string, std::string> attributes = labels;
  attributes["image"] = "fernwick-busybox:test";
  attributes["name"] = "fw-labelled";
  std::string members;
  for (const auto& [name, value] : attributes) {
    if (!members.empty()) members += ',';
    // Nothing is escaped, so labels must hold no quotes, backslashes or control characters.
    members += '"' + name + "\":\"" + value + '"';
  }
  return R"({"status":"create","id":")" + id +
         R"(","from":"fernwick-busybox:test","Type":"container","Action":"create","Actor":{"ID":")" + id +
         R"(","Attributes":{)" + members +
         R"(}},"scope":"local","time":1700000000,"timeNano":1700000000123456789})";
}

// Over every size around the bound (and some far over it, past what the cutter holds), an event with labels
// of varied sizes and one huge comes out within the bound, whole when it fits and else without the huge label
// only: what names it is never cut, whether the huge label comes before the actor's image and name or after.
TEST(JsonCutterTest, AnEventOverTheBoundLosesItsLargestLabelOnly) {
  constexpr size_t kBound = 16 << 10;
  std::vector<size_t> sizes;
  // Every single size here, so that an error of one byte at the bound, or in counting a comma or
  // bracket, cannot fall between two steps.
  for (size_t size = kBound - 64; size <= kBound + 300; size++) sizes.push_back(size);
  for (size_t size = kBound + 301; size < kBound + 4096; size += 37) sizes.push_back(size);
  // The sizes next to 2 * kBound lie on either side of the hold; the last two pass it while the
  // huge label is still being read, so its rest is skipped.
  for (size_t size : {kBound + 4096, 2 * kBound - 1, 2 * kBound + 1, 3 * kBound, 10 * kBound})
    sizes.push_back(size);
  JsonCutter cutter(kBound);
  // "huge" sorts before "image" and "name", "zz.huge" after both.
  for (const std::string huge : {"huge", "zz.huge"}) {
    std::map<std::string, std::string> labels = {{"a", "1"},
                                                 {"com.example.team", std::string(40, 't')},
                                                 {"com.example.note", std::string(700, 'n')},
                                                 {"m", std::string(2000, 'm')}};
    // Taken before the huge label is added: this is what each event over the bound must come down
    // to.
    const testing::Json without = testing::Json::Parse(ContainerEvent(labels));
    labels[huge] = "";
    // The event's size with the huge label empty, so a value of size - base bytes makes the event
    // exactly `size` long.
    const size_t base = ContainerEvent(labels).size();
    std::vector<std::string> faults;
    for (size_t size : sizes) {
      labels[huge] = std::string(size - base, 'x');
      const std::string event = ContainerEvent(labels);
      cutter.Reset();
      for (size_t at = 0; at < event.size(); at += 4096)
        cutter.Feed(std::string_view(event).substr(at, 4096));
      std::string_view kept;
      std::string fault;
      // The order matters: the text is known to be valid before it is parsed. An event that fits
      // must come back byte for byte; a longer one is compared as parsed JSON.
      if (!cutter.Finish(&kept)) {
        fault = "no text";
      } else if (kept.size() > kBound) {
        fault = "kept " + std::to_string(kept.size()) + " bytes";
      } else if (event.size() <= kBound ? kept != event : !testing::Json::Valid(kept)) {
        fault = "changed or no JSON: " + std::string(kept.substr(0, 300));
      } else if (event.size() > kBound &&
                 (testing::Json::Parse(kept) != without || cutter.cut() != std::vector<std::string>{huge})) {
        fault = "other members cut: " + std::string(kept.substr(0, 300));
      }
      // Signed, since sizes below the bound would wrap around: 64 bytes under it reads as -64.
      if (!fault.empty())
        faults.push_back(std::to_string(static_cast<int64_t>(size - kBound)) + ": " + fault);
    }
    std::string first;
    // At most eight are shown, as one mistake may fail hundreds of sizes.
    for (size_t i = 0; i < faults.size() && i < 8; i++) first += "\n  " + faults[i];
    EXPECT_TRUE(faults.empty()) << huge << ": " << faults.size() << " of " << sizes.size()
                                << " sizes cut wrong, by size over the bound:" << first;
  }
}

// The reader holds no more than its bound of a long line, and hands out what the cutter keeps of it.
TEST(JsonCutterTest, TheEventLineReaderCutsALongLineAndSkipsOneItCannotCut) {
  const std::string big = R"({"id":"c1","Actor":{"Attributes":{"big":")" + std::string(10'000, 'x') +
                          R"(","name":"web"}},"timeNano":5})"
                          "\n";
  // "Action" is never left out, so no cut can bring this line within the bound.
  const std::string hopeless = R"({"Action":")" + std::string(10'000, 'x') + "\"}\n";
  // The short line comes last to show that the reader finds the start of the next line after one
  // it gave up.
  const std::string text = big + hopeless + "{\"a\":1}\n";
  core::http::BytesReader body(text);
  EventLineReader reader(body, 100);
  std::string_view line;
  size_t skipped = 0;
  core::Result<EventLineReader::Status> status = reader.Next(&line, &skipped);
  ASSERT_TRUE(status.ok());
  ASSERT_EQ(*status, EventLineReader::Status::kCut);
  EXPECT_EQ(line, R"({"id":"c1","Actor":{"Attributes":{"name":"web"}},"timeNano":5})"
                  "\n");
  // Counts the whole line as it came, newline included, not just the bytes left out.
  EXPECT_EQ(skipped, big.size());
  EXPECT_THAT(reader.CutNames(), ElementsAreArray({"big"}));
  status = reader.Next(&line, &skipped);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, EventLineReader::Status::kTooLong);
  EXPECT_EQ(skipped, hopeless.size());
  status = reader.Next(&line, &skipped);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, EventLineReader::Status::kLine);
  EXPECT_EQ(line, "{\"a\":1}\n");
}

}  // namespace
}  // namespace fernwick::pipeline::input::docker
