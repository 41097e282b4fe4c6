/*
 * Drives the scrape input against a local HTTP server, mostly by calling Next until it stops and
 * comparing the messages, the fields and the error that ended the scrape. Most inputs share the
 * fixture's manual clock, so elapsed seconds and the expiry of counters depend on explicit
 * advances and not on the speed of the test. One test runs the input inside a pipeline whose pool
 * has a single thread, and the last feeds it oversized, malformed, truncated and failing answers
 * under small limits.
 */
#include "pipeline/input/prometheus/input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/http/gzip.h"
#include "core/log/log.h"
#include "pipeline/pipeline_builder.h"
#include "testing/pipeline_fakes.h"
#include "testing/http_server.h"
#include "testing/recording_output.h"

namespace fernwick::pipeline::input::prometheus {
namespace {

using namespace std::chrono_literals;
using fernwick::testing::HttpAnswer;
using fernwick::testing::HttpServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using pipeline::fakes::Eventually;

class ScrapeInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Result<std::shared_ptr<core::http::Client>> client = core::http::NewClient({});
    ASSERT_TRUE(client.ok());
    client_ = *client;
    base_.V.emplace("cluster", "c1");
  }

  std::shared_ptr<Input> NewInput(bool withHelp = false, ParserLimits limits = {},
                                  EventAnnotations annotations = {}) {
    core::http::URL url = core::http::URL::Parse(server_.url() + "/metrics").value();
    std::shared_ptr<Input> in =
        NewPrometheusInput(client_, url, std::move(annotations), 10s, base_, withHelp, limits, clock_);
    EXPECT_TRUE(in->Initialize(BackgroundCtx()).ok());
    return in;
  }

  // One scrape: its events, and what ended it.
  std::pair<std::vector<EventPtr>, core::Error> Scrape(Input& in) {
    std::vector<EventPtr> events;
    for (;;) {
      core::Result<EventPtr> r = in.Next(BackgroundCtx());
      // Any error ends the loop, be it "no data", "exhausted" or a failure; the caller has to
      // check which one it was.
      if (!r.ok()) return {std::move(events), r.error()};
      events.push_back(std::move(*r));
    }
  }

  std::vector<std::string> Messages(Input& in) {
    auto [events, end] = Scrape(in);
    // Messages is for scrapes that must end normally; a failed one is reported here even if its
    // events look right.
    EXPECT_TRUE(end.Is(core::ErrorKind::kNoData)) << end.message();
    std::vector<std::string> out;
    for (const EventPtr& e : events) out.emplace_back(e->Message.view());
    return out;
  }

  static std::string Field(const Event& e, std::string_view name) {
    const FieldValue* v = e.Fields.Find(name);
    // The marker tells a missing field from one with an empty value.
    return v == nullptr ? "<absent>" : v->String();
  }

  HttpServer server_;
  std::shared_ptr<core::http::Client> client_;
  core::ManualClock clock_;
  EventFields base_;
};

TEST_F(ScrapeInputTest, CountersBecomeIncreasesSinceTheLastScrape) {
  // One answer per scrape. What is left out matters as much as what is sent: z is missing from the
  // second and third, n from the third only.
  server_.AnswerSequence("/metrics", {
      HttpAnswer::Text(200, "# TYPE c counter\nc{a=\"x\"} 10\nc{a=\"y\"} 5\n"
                            "# TYPE t counter\nt 7 1700000000000\n# TYPE n counter\nn NaN\n"
                            "# TYPE z counter\nz 1\n"),
      HttpAnswer::Text(200, "# TYPE c counter\nc{a=\"x\"} 15.5\nc{a=\"y\"} 3\n"
                            "# TYPE t counter\nt 7 1700000000000\n# TYPE n counter\nn 4\n"),
      HttpAnswer::Text(200, "# TYPE c counter\nc{a=\"y\"} 4\n"),
      HttpAnswer::Text(200, "# TYPE z counter\nz 5\n# TYPE n counter\nn 6\n"),
  });
  std::shared_ptr<Input> in = NewInput();
  // With nothing to compare with, the first scrape gives plain values for every counter.
  EXPECT_THAT(Messages(*in), ElementsAre("v=10", "v=5", "v=7", "v=NaN", "v=1"));
  // This is longer than the two intervals, yet the old values are still there for the second
  // scrape, because expiry runs only at its end. By then the counters it saw are rewritten, while
  // z, written at 0 s, is older than 30 - 20 = 10 s and goes.
  clock_.Advance(30s);
  // A decrease, and an increase after NaN, give plain values; an unchanged sample with its own time gives
  // zero and zero.
  EXPECT_THAT(Messages(*in), ElementsAre("v=15.5 d=5.5 s=30", "v=3", "v=7 d=0 s=0", "v=4"));
  // Here y rises from 3, the value after its fall, to 4, and 12.5 s is reported as 12.
  clock_.Advance(12500ms);
  EXPECT_THAT(Messages(*in), ElementsAre("v=4 d=1 s=12"));
  // z was last seen more than two intervals ago and starts afresh; n was seen within them.
  clock_.Advance(1s);
  // n was stored as 4 at 30 s and is read at 43.5 s, hence an increase of 2 over 13 whole seconds.
  // The end of the third scrape, at 42.5 s, dropped only what was written before 22.5 s.
  EXPECT_THAT(Messages(*in), ElementsAre("v=5", "v=6 d=2 s=13"));
}

TEST_F(ScrapeInputTest, MessagesAndFieldsOfEachKind) {
  server_.Answer("/metrics", HttpAnswer::Text(200,
      "# HELP lat Latency.\n"
      "# TYPE lat histogram\n"
      "lat_bucket{le=\"0.5\"} 3 1700000000123\n"
      "lat_bucket{le=\"+Inf\"} 4\n"
      "lat_sum 1.25\n"
      "lat_count 4\n"
      "# TYPE open summary\n"
      "open{quantile=\"0.9\"} 2\n"
      "\n"
      "# TYPE big gauge\n"
      "big{x=\"1\",x=\"2\",path=\"a\\\\b\"} 1000000\n"
      "# TYPE plain untyped\n"
      "plain 123456\n"
      "\n"
      "bare 2.5e-05\n"));
  std::shared_ptr<Input> in = NewInput(/*withHelp=*/true, {}, {.Source = "node", .Index = "metrics"});
  // The line about a missing type is written only with debug logging on. The level goes back
  // before the first assertion that can leave the test, so that a failure here does not change the
  // logging of later tests.
  core::log::SetLevel("debug");
  ::testing::internal::CaptureStdout();
  auto [events, end] = Scrape(*in);
  const std::string debug = ::testing::internal::GetCapturedStdout();
  core::log::SetLevel("info");
  ASSERT_TRUE(end.Is(core::ErrorKind::kNoData));
  std::vector<std::string> messages;
  for (const EventPtr& e : events) messages.emplace_back(e->Message.view());
  // The buckets and the sum carry c=4 although "lat_count" comes last in the body, so the count of
  // a family must be known before its first sample is handed out. "lat_count" itself has no "c=",
  // and "open", which sends no count, gets c=0.
  EXPECT_THAT(messages, ElementsAre("v=3 c=4", "v=4 c=4", "v=1.25 c=4", "v=4", "v=2 c=0", "v=1e+06",
                                    "v=123456", "v=2.5e-05"));
  // Only the sample without any type is reported, once.
  EXPECT_THAT(debug, HasSubstr(server_.url() + "/metrics - metric type is null: { bare  bare [] 2.5e-05"));
  EXPECT_EQ(debug.find("metric type is null: { plain"), std::string::npos);
  EXPECT_THAT(debug, HasSubstr(server_.url() + "/metrics - forwarded 8 metrics"));

  const Event& bucket = *events[0];
  // The sample's own time is in milliseconds, here 1700000000123, and must keep its last three
  // digits.
  EXPECT_EQ(bucket.Time, core::FromUnixNanos(1'700'000'000'123'000'000));
  EXPECT_EQ(events[1]->Time, clock_.Now());  // the scrape's time
  EXPECT_EQ(Field(bucket, "metric_name"), "lat_bucket");
  EXPECT_EQ(Field(bucket, "metric_type"), "histogram");
  EXPECT_EQ(Field(bucket, "metric_help"), "Latency.");
  EXPECT_EQ(Field(bucket, "metric_label_le"), "0.5");
  // Name, type, help and one label. The base field "cluster" is not among them: it is reached
  // through BaseFields, checked below.
  EXPECT_EQ(bucket.Fields.V.size(), 4u);
  EXPECT_EQ(bucket.Annotations().Source, "node");
  EXPECT_EQ(bucket.Annotations().Type, "prometheus");
  EXPECT_EQ(bucket.Annotations().Index, "metrics");
  ASSERT_NE(bucket.BaseFields(), nullptr);
  EXPECT_EQ(bucket.BaseFields()->Find("cluster")->String(), "c1");
  EXPECT_FALSE(bucket.CanAck());

  const Event& big = *events[5];
  EXPECT_EQ(Field(big, "metric_label_x"), "2");  // a repeated label keeps its last value
  // The body holds two backslashes and so does the field: label values are passed on without
  // undoing escapes.
  EXPECT_EQ(Field(big, "metric_label_path"), "a\\\\b");
  // Help was asked for, but this metric has no HELP line, and the help of "lat" must not carry
  // over to it.
  EXPECT_EQ(Field(big, "metric_help"), "<absent>");
  EXPECT_EQ(Field(*events[7], "metric_type"), "<absent>");

  // Reads the same answer again with only the help switched off: all eight samples must still
  // come.
  std::shared_ptr<Input> without = NewInput(/*withHelp=*/false);
  auto [quiet, quiet_end] = Scrape(*without);
  ASSERT_EQ(quiet.size(), 8u);
  for (const EventPtr& e : quiet) EXPECT_EQ(e->Fields.Find("metric_help"), nullptr);
}

TEST_F(ScrapeInputTest, PacingAndClosing) {
  // Built without the fixture's helper to cover the default limits and clock, and the type that
  // empty annotations receive.
  std::shared_ptr<Input> in = NewPrometheusInput(client_, core::http::URL::Parse(server_.url()).value(), {}, 15s,
                                                 base_, false);
  EXPECT_EQ(in->Name(), "prometheus");
  core::Result<std::shared_ptr<const PipelineConfiguration>> conf = in->Initialize(BackgroundCtx());
  ASSERT_TRUE(conf.ok());
  EXPECT_EQ((*conf)->Polling, 15s);
  EXPECT_EQ((*conf)->MaxPolling, 15s);
  EXPECT_EQ((*conf)->Streaming, StreamingType::continuous);
  EXPECT_EQ((*conf)->Annotations->Type, "prometheus");

  // Closing in the middle of a scrape: the rest of the body is still handed out, then the input is done.
  server_.Answer("/", HttpAnswer::Text(200, "a 1\nb 2\nc 3\n"));
  // This call takes "a" and leaves the scrape open, so two samples remain after Close.
  ASSERT_TRUE(in->Next(BackgroundCtx()).ok());
  ASSERT_TRUE(in->Close().ok());
  auto [rest, end] = Scrape(*in);
  EXPECT_EQ(rest.size(), 2u);
  EXPECT_TRUE(end.Is(core::ErrorKind::kExhausted));
  // The end is lasting: a further call repeats "exhausted" and, as the request count shows,
  // fetches nothing.
  EXPECT_TRUE(in->Next(BackgroundCtx()).error().Is(core::ErrorKind::kExhausted));
  EXPECT_EQ(server_.request_count(), 1u);  // no scrape starts once closed
}

TEST_F(ScrapeInputTest, ATargetThatStallsHoldsNoThreadOfThePipelinePool) {
  // With one thread in the pool, a scrape that waited on it would keep the second pipeline from
  // running at all.
  fakes::PoolSize one(1);
  auto body = std::make_shared<fernwick::testing::ChunkStream>();
  server_.Answer("/metrics", HttpAnswer::Stream(body, "text/plain"));
  auto scraped = std::make_shared<fernwick::testing::RecordingOutput>();
  auto scraping = NewPipelineBuilder("prometheus").SetInput(NewInput()).SetOutput(scraped).Build();
  ASSERT_TRUE(scraping.ok());
  body->Send("a 1\n");
  // The first event proves that the scrape has begun and now waits in the middle of the body, the
  // state the test needs before it starts the other pipeline.
  ASSERT_TRUE(Eventually([&] { return scraped->published() == 1; }));

  // While the scrape waits for the rest of the body, the pool's only thread runs another pipeline.
  auto output = std::make_shared<fernwick::testing::RecordingOutput>();
  auto other = NewPipelineBuilder("other")
                   .SetInput(std::make_shared<fakes::ScriptedInput>(
                       PipelineConfiguration{.Polling = 1s},
                       [](const Context&, int call) -> core::Result<EventPtr> {
                         if (call == 0) return fakes::TextEvent("x");
                         return core::Error::Exhausted();
                       }))
                   .SetOutput(output)
                   .Build();
  ASSERT_TRUE(other.ok());
  // The final flush shows that the other pipeline ran to its end while the body was still open.
  EXPECT_TRUE(Eventually([&] { return output->final_flushes() == 1; }));

  body->Send("b 2\n");
  body->End();
  EXPECT_TRUE(Eventually([&] { return scraped->published() == 2; }));
  EXPECT_TRUE((*scraping)->Close().ok());
  EXPECT_TRUE((*other)->Close().ok());
}

TEST_F(ScrapeInputTest, BadTargetsCannotExhaustMemory) {
  ParserLimits limits;
  // 4 << 20 is 4194304, the number expected in the error texts below; a line may have 65536 bytes.
  limits.maxBodySize = 4 << 20;
  limits.maxLineSize = 64 << 10;

  // A compressed body that inflates far beyond the limit.
  std::string bomb;
  {
    core::http::GzipWriter gz(&bomb, 9);
    ASSERT_TRUE(gz.Write("before 1\n").ok());
    const std::string zeros(1 << 20, '\0');
    for (int i = 0; i < 64; i++) ASSERT_TRUE(gz.Write(zeros).ok());
    ASSERT_TRUE(gz.Close().ok());
  }
  // Guards the case itself: 64 MiB of zeros must shrink to less than a sixteenth of the body
  // limit, so that only a count taken after decompression can stop it.
  ASSERT_LT(bomb.size(), 256u << 10);
  // A plain body beyond the limit, of short blank lines.
  std::string huge = "before 1\n";
  while (huge.size() < (6u << 20)) huge += std::string(99, ' ') + "\n";
  // One endless line between two samples.
  std::string long_line = "before 1\nx{v=\"" + std::string(1 << 20, 'y') + "\"} 1\nafter 2\n";
  // Garbage, and a compressed body cut short.
  std::string garbage = "\x01\x02\xff{}}}\n\"\"\" 1\nname{a=\"\n=\n{}\n}{ 1\n  \n# TYPE\nafter 2\n";
  std::string gzipped = core::http::GzipCompress("before 1\nafter 2\n");
  // A gzip stream ends in eight bytes of checksum and length. Cutting six leaves the data whole,
  // so both samples come out before the error.
  std::string cut = gzipped.substr(0, gzipped.size() - 6);

  struct Case {
    std::string name;
    HttpAnswer answer;
    // What must be handed out before the scrape ends, also when it fails: samples ahead of the
    // failure are not held back.
    std::vector<std::string> messages;
    std::string error;  // empty: the scrape ends normally
  } cases[] = {
      {"bomb", HttpAnswer::Text(200, bomb).WithHeader("Content-Encoding", "gzip"), {"v=1"},
       "body is larger than 4194304 bytes"},
      {"huge", HttpAnswer::Text(200, huge), {"v=1"}, "body is larger than 4194304 bytes"},
      {"long line", HttpAnswer::Text(200, long_line), {"v=1", "v=2"}, ""},
      {"garbage", HttpAnswer::Text(200, garbage), {"v=2"}, ""},
      {"gzip", HttpAnswer::Text(200, gzipped).WithHeader("Content-Encoding", "gzip"), {"v=1", "v=2"}, ""},
      {"cut gzip", HttpAnswer::Text(200, cut).WithHeader("Content-Encoding", "gzip"), {"v=1", "v=2"}, "gzip"},
      {"not found", HttpAnswer::Text(404, "no such page"), {}, "404"},
  };
  for (Case& c : cases) {
    server_.Answer("/metrics", c.answer);
    // A new input for each case, so that no state of the previous one can influence it.
    std::shared_ptr<Input> in = NewInput(false, limits);
    ::testing::internal::CaptureStderr();
    auto [events, end] = Scrape(*in);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> messages;
    for (const EventPtr& e : events) messages.emplace_back(e->Message.view());
    EXPECT_EQ(messages, c.messages) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(end.Is(core::ErrorKind::kNoData)) << c.name << ": " << end.message();
    } else {
      // The failure must be an error of its own, not one of the markers such as "no data" that
      // tell of a normal end.
      EXPECT_FALSE(end.IsSentinel()) << c.name;
      EXPECT_THAT(std::string(end.message()), HasSubstr(c.error)) << c.name;
    }
    if (c.name == "bomb" || c.name == "huge") {
      EXPECT_THAT(warnings, HasSubstr("failed to read body of prometheus response. body is larger than"));
    }
    if (c.name == "long line") {
      // The 1048576 letters, five characters before them and four after make 1048585; the line
      // feed is not counted.
      EXPECT_THAT(warnings, HasSubstr("skipping a line of 1048585 bytes"));
    }
    // The next call starts a new scrape.
    const size_t before = server_.request_count();
    (void)in->Next(BackgroundCtx());
    // One more request shows that the ended scrape, failed or not, was cleared away. What the call
    // returns does not matter here.
    EXPECT_EQ(server_.request_count(), before + 1) << c.name;
  }
}

}  // namespace
}  // namespace fernwick::pipeline::input::prometheus
