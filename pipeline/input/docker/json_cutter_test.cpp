#include "pipeline/input/docker/json_cutter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/http/reader.h"
#include "pipeline/input/docker/event_line_reader.h"
#include "testing/json.h"

namespace fernwick::pipeline::input::docker {
namespace {

using ::testing::ElementsAreArray;

const std::string kBig(100, 'x');

TEST(JsonCutterTest, MembersInsideTheObjectAreLeftOutUntilItFits) {
  struct Case {
    std::string what;
    std::string text;
    std::string kept;  // "": no text
    std::vector<std::string> cut;
  };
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
      {"a member of the object itself", R"({"status":")" + kBig + R"(","k":1})", "", {}},
      {"no object", R"([")" + kBig + R"("])", "", {}},
      {"an object that never closes", R"({"o":{"big":")" + kBig + R"("})", "", {}},
      {"more after the object", R"({"o":{"big":")" + kBig + R"("}} x)", "", {}},
  };
  JsonCutter cutter(80);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cutter.Reset();
    // In pieces, as the stream brings it.
    for (size_t at = 0; at < c.text.size(); at += 7) cutter.Feed(std::string_view(c.text).substr(at, 7));
    std::string_view kept;
    const bool whole = cutter.Finish(&kept);
    EXPECT_EQ(whole ? std::string(kept) : "", c.kept);
    if (!whole) continue;
    EXPECT_LE(kept.size(), 80u);
    EXPECT_TRUE(testing::Json::Valid(kept)) << kept;
    EXPECT_THAT(cutter.cut(), ElementsAreArray(c.cut));
  }
}

// The reader holds no more than its bound of a long line, and hands out what the cutter keeps of it.
TEST(JsonCutterTest, TheEventLineReaderCutsALongLineAndSkipsOneItCannotCut) {
  const std::string big = R"({"id":"c1","Actor":{"Attributes":{"big":")" + std::string(10'000, 'x') +
                          R"(","name":"web"}},"timeNano":5})"
                          "\n";
  const std::string hopeless = R"({"status":")" + std::string(10'000, 'x') + "\"}\n";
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
