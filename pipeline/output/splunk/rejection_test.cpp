/*
 * Checks how a rejected batch is rebuilt and how concatenated JSON is split. The fixture's Post
 * builds and finishes a batch, Reject hands it to HandleRejection with a made-up 400 answer, and
 * Left parses what the batch then holds. Post has to come before Reject, since it creates the
 * batch and records the message count that Reject passes on as `posted`. A rebuild does not update
 * that count, so a test that goes on to another rejection posts afresh.
 */
#include "pipeline/output/splunk/rejection.h"

#include <gtest/gtest.h>

#include "core/http/gzip.h"
#include "testing/json.h"

namespace fernwick::pipeline::output::splunk {
namespace {

using fernwick::testing::Json;

const core::log::Logger kLog = core::log::WithPrefix("test ");

// The messages of a batch body, each parsed.
std::vector<Json> Messages(std::string_view body) {
  std::vector<Json> out;
  std::string_view value;
  while (NextJsonValue(&body, &value)) out.push_back(Json::Parse(value));
  EXPECT_TRUE(body.empty());
  return out;
}

class RejectionTest : public ::testing::Test {
 protected:
  // A posted batch of the given messages.
  void Post(const std::vector<std::string>& messages, int level = 0) {
    batch_ = std::make_unique<Batch>(level, &kLog);
    for (const std::string& m : messages) {
      batch_->Target() += m;
      batch_->Wrote();
    }
    batch_->Finish();
    posted_ = messages.size();
  }
  RejectionResult Reject(int64_t code, std::optional<int64_t> n,
                         IncorrectIndexBehavior behavior = IncorrectIndexBehavior::kRedirectToDefault) {
    SplunkResponseData answer{.Text = "rejected", .Code = code, .InvalidEventNumber = n, .HasCode = true};
    return HandleRejection(400, answer, posted_, {&kLog, behavior, "main", "metrics"}, *batch_);
  }
  std::vector<Json> Left() { return Messages(batch_->Plain().value()); }

  std::unique_ptr<Batch> batch_;
  size_t posted_ = 0;
};

std::vector<std::string> Numbered(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(R"({"event":"e)" + std::to_string(i) + R"(","time":"1"})");
  return out;
}

// Number 3 of e0 to e4: e0 to e2 count as taken, e3 is skipped and e4 alone is written back.
// Number 4 leaves nothing, so the batch is finished.
TEST_F(RejectionTest, SkipsTheRejectedMessageAndKeepsOnlyThoseAfterIt) {
  Post(Numbered(5));
  RejectionResult r = Reject(6, 3);
  EXPECT_EQ(r.outcome, RejectionOutcome::kRebuilt);
  EXPECT_EQ(r.written, 1u);
  EXPECT_EQ(Left(), std::vector<Json>{Json::Parse(R"({"event":"e4","time":"1"})")});

  Post(Numbered(5));
  EXPECT_EQ(Reject(6, 4).outcome, RejectionOutcome::kFinished) << "nothing after the last message";
}

// No number, -1 and 5 in a batch of 5 all select e0, so four messages remain, starting with e1.
// Code 14 with number 1 of 3 leaves only e2.
TEST_F(RejectionTest, NumbersOutsideTheBatchNameTheFirstMessageAndUnknownCodesSkipToo) {
  for (std::optional<int64_t> n :
       {std::optional<int64_t>(), std::optional<int64_t>(-1), std::optional<int64_t>(5)}) {
    Post(Numbered(5));
    EXPECT_EQ(Reject(13, n).written, 4u);
    EXPECT_EQ(Left().front()["event"], "e1");
  }
  Post(Numbered(3));
  EXPECT_EQ(Reject(14, 1).written, 1u) << "an unexpected code is handled like a skip";
}

// With message a already taken, b loses its index, c gets the event default, the metric gets the
// metric default and d, of another index, is copied as it was.
TEST_F(RejectionTest, IncorrectIndexRedirectsThatIndexToTheDefaults) {
  Post({R"({"event":"a","index":"ok"})", R"({"event":"b","index":"bad"})", R"({"event":"c","index":"bad"})",
        R"({"event":"metric","index":"bad","fields":{"_value":0.500000}})", R"({"event":"d","index":"ok"})"});
  RejectionResult r = Reject(7, 2);  // the collector counts this code from 1: message 1 is the rejected one
  EXPECT_EQ(r.outcome, RejectionOutcome::kRebuilt);
  EXPECT_EQ(r.written, 4u);
  std::vector<Json> left = Left();
  ASSERT_EQ(left.size(), 4u);
  EXPECT_EQ(left[0], Json::Parse(R"({"event":"b"})")) << "sent without index: the token's default applies";
  EXPECT_EQ(left[1]["index"], "main");
  EXPECT_EQ(left[2]["index"], "metrics");
  EXPECT_EQ(left[2]["fields"]["_value"], 0.5);
  EXPECT_EQ(left[3]["index"], "ok");
}

TEST_F(RejectionTest, IncorrectIndexDropsOrRetriesByBehaviour) {
  const std::vector<std::string> batch = {R"({"event":"a","index":"bad"})", R"({"event":"b","index":"ok"})",
                                          R"({"event":"c","index":"bad"})"};
  Post(batch);
  // Number 1 means message 0 here: it goes, c goes with it for sharing its index, and b is left.
  RejectionResult r = Reject(7, 1, IncorrectIndexBehavior::kDrop);
  EXPECT_EQ(r.outcome, RejectionOutcome::kRebuilt);
  EXPECT_EQ(Left(), std::vector<Json>{Json::Parse(batch[1])});

  Post(batch);
  const std::string before = batch_->body();
  EXPECT_EQ(Reject(7, 1, IncorrectIndexBehavior::kRetry).outcome, RejectionOutcome::kRetry);
  EXPECT_EQ(batch_->body(), before) << "the batch is posted again unchanged";
}

TEST_F(RejectionTest, ARejectionThatTakesNothingOutIsReportedUnchanged) {
  // The token's own default index is refused: a message without index cannot be redirected anywhere.
  Post({R"({"event":"a"})", R"({"event":"b"})"});
  // At number 0 nothing precedes the rejected message, and it has no index to remove, so both
  // messages are written back and nothing counts as changed.
  RejectionResult r = Reject(7, 0);
  EXPECT_EQ(r.outcome, RejectionOutcome::kUnchanged);
  EXPECT_EQ(r.written, 2u);
}

TEST_F(RejectionTest, ACompressedBatchIsReadBackAndRebuiltAsOneGzipMember) {
  Post(Numbered(4), 1);
  EXPECT_EQ(Reject(5, 1).written, 2u);
  const std::string& body = batch_->body();
  ASSERT_GE(body.size(), 2u);
  EXPECT_EQ(body.substr(0, 2), "\x1f\x8b");
  // The search starts past the first header, so a hit would mean a second gzip header inside the
  // body.
  EXPECT_EQ(body.find("\x1f\x8b\x08", 3), std::string::npos) << "one member";
  EXPECT_EQ(Left().front()["event"], "e2");
}

TEST(NextJsonValue, SplitsConcatenatedValues) {
  // The first value holds braces and an escaped quote inside a string, none of which may split it;
  // the other values touch or are parted by blanks.
  std::string_view text = R"( {"a":"}{\"","b":[1,{"c":2}]}{"x":1}  [1,2]"s\"" 12 true )";
  std::vector<std::string_view> values;
  std::string_view v;
  while (NextJsonValue(&text, &v)) values.push_back(v);
  EXPECT_EQ(values, (std::vector<std::string_view>{R"({"a":"}{\"","b":[1,{"c":2}]})", R"({"x":1})", "[1,2]",
                                                   R"("s\"")", "12", "true"}));
  std::string_view cut = R"({"a":1}{"b":)";
  EXPECT_TRUE(NextJsonValue(&cut, &v));
  EXPECT_FALSE(NextJsonValue(&cut, &v));
  EXPECT_EQ(v, R"({"b":)") << "an incomplete value is handed back for the log";
}

}  // namespace
}  // namespace fernwick::pipeline::output::splunk
