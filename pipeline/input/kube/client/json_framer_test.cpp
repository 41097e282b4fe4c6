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
      core::Result<JsonFramer::Framed> next = framer.Next(&record);
      if (!next.ok()) {
        if (failure != nullptr) *failure = next.error();
        return out;
      }
      if (*next == JsonFramer::kNeedMore) break;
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
}

TEST(JsonFramerTest, ARecordOverTheLimitIsSkippedKeepingItsHeadAndTheNextComes) {
  const std::string big = R"({"type":"ADDED","object":{"metadata":{"name":"big"},"blob":")" +
                          std::string(100, 'x') + R"(\"]}"}})";
  const std::string next = R"({"type":"ADDED","object":{"metadata":{"name":"next"}}})";
  const std::string body = big + "\n" + next + "\n";
  // Whatever the chunks: the oversized record is reported once with its length and first bytes, and the
  // record after it comes whole.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, body.size()}) {
    JsonFramer framer(64);
    std::vector<std::string> got;
    for (size_t at = 0; at < body.size(); at += chunk) {
      framer.Feed(body.substr(at, chunk));
      std::string_view record;
      while (true) {
        core::Result<JsonFramer::Framed> framed = framer.Next(&record);
        ASSERT_TRUE(framed.ok()) << framed.error().message();
        if (*framed == JsonFramer::kNeedMore) break;
        if (*framed == JsonFramer::kOversized) {
          EXPECT_EQ(framer.oversized_size(), big.size()) << "chunks of " << chunk;
          EXPECT_TRUE(big.starts_with(record)) << record;
          EXPECT_GE(record.size(), 64u);
          got.push_back("oversized");
        } else {
          got.emplace_back(record);
        }
      }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"oversized", next})) << "chunks of " << chunk;
    EXPECT_FALSE(framer.HasPartial());
  }
}

TEST(JsonFramerTest, TellsAPartialRecordFromBlanks) {
  JsonFramer framer;
  std::string_view record;
  framer.Feed(" \n ");
  EXPECT_EQ(*framer.Next(&record), JsonFramer::kNeedMore);
  EXPECT_FALSE(framer.HasPartial());
  framer.Feed("{\"a\":");
  EXPECT_EQ(*framer.Next(&record), JsonFramer::kNeedMore);
  EXPECT_TRUE(framer.HasPartial());
}

}  // namespace
}  // namespace fernwick::pipeline::input::kube::client
