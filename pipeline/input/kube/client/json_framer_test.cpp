#include "pipeline/input/kube/client/json_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fernwick::pipeline::input::kube::client {
namespace {

// Feeds the pieces one at a time and collects every record framed.
std::vector<std::string> Frame(const std::vector<std::string>& pieces, core::Error* failure = nullptr) {
  JsonFramer framer;
  std::vector<std::string> out;
  for (const std::string& piece : pieces) {
    framer.Feed(piece);
    std::string_view record;
    while (true) {
      core::Result<bool> next = framer.Next(&record);
      if (!next.ok()) {
        if (failure != nullptr) *failure = next.error();
        return out;
      }
      if (!*next) break;
      out.emplace_back(record);
    }
  }
  return out;
}

TEST(JsonFramerTest, FramesRecordsWhateverTheChunks) {
  const std::string a = R"({"type":"ADDED","object":{"metadata":{"name":"a}{\"]"}}})";
  const std::string b = R"({"type":"DELETED","object":{"list":[1,{"x":"\\"}],"s":"\\\"}"}})";
  const std::string both = a + "\n" + b + "\n";
  // Every split point of the two records, so that a cut can fall inside a string, after a backslash or
  // between brackets.
  for (size_t cut = 0; cut <= both.size(); cut++) {
    std::vector<std::string> got = Frame({both.substr(0, cut), both.substr(cut)});
    ASSERT_EQ(got, (std::vector<std::string>{a, b})) << "cut at " << cut;
  }
  // One byte at a time, records back to back without line breaks, blanks around them.
  std::vector<std::string> bytes;
  for (char c : "  " + a + b + " \r\n") bytes.emplace_back(1, c);
  EXPECT_EQ(Frame(bytes), (std::vector<std::string>{a, b}));
  EXPECT_EQ(Frame({"[1,2]\n{}"}), (std::vector<std::string>{"[1,2]", "{}"}));
}

TEST(JsonFramerTest, RefusesWhatIsNoRecord) {
  const std::vector<std::vector<std::string>> cases = {
      {"not json\n"},
      {"{\"a\":1}\n", "42\n"},
      {"{\"a\":[1}\n"},
      {"]"},
  };
  for (const auto& pieces : cases) {
    core::Error failure;
    Frame(pieces, &failure);
    EXPECT_TRUE(failure.Is(core::ErrorKind::kInvalid)) << pieces.back();
  }
  // A record above the limit fails before it is whole, and the framer stays spent.
  JsonFramer small(16);
  small.Feed("{\"name\":\"abcdefghijklmnopqrstuvwxyz");
  std::string_view record;
  EXPECT_FALSE(small.Next(&record).ok());
  small.Feed("\"}");
  EXPECT_FALSE(small.Next(&record).ok());
}

TEST(JsonFramerTest, TellsAPartialRecordFromBlanks) {
  JsonFramer framer;
  std::string_view record;
  framer.Feed(" \n ");
  EXPECT_FALSE(*framer.Next(&record));
  EXPECT_FALSE(framer.HasPartial());
  framer.Feed("{\"a\":");
  EXPECT_FALSE(*framer.Next(&record));
  EXPECT_TRUE(framer.HasPartial());
}

}  // namespace
}  // namespace fernwick::pipeline::input::kube::client
