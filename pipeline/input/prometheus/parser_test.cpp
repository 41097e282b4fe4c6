#include "pipeline/input/prometheus/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "testing/trickle_reader.h"

namespace fernwick::pipeline::input::prometheus {
namespace {

using ::testing::HasSubstr;

const core::Time kNow = core::FromUnixNanos(1'700'000'000'000'000'000);

using BodyReader = fernwick::testing::TrickleReader;

struct Parsed {
  std::vector<Metric> samples;
  core::Error end;  // success for the normal end
};

Parsed ParseAll(const std::string& body, ParserLimits limits = {}, core::Error end = {}) {
  BodyReader reader(body, 7, std::move(end));
  core::ManualClock clock(kNow);
  std::unique_ptr<parser> p = NewParser(reader, limits, clock);
  Parsed out;
  for (;;) {
    Metric m;
    core::Result<bool> more = p->Next(m);
    if (!more.ok()) {
      out.end = more.error();
      return out;
    }
    if (!*more) return out;
    out.samples.push_back(std::move(m));
  }
}

std::string TypeOf(const Metric& m) { return m.mType ? *m.mType : "<none>"; }
std::string HelpOf(const Metric& m) { return m.mHelp ? *m.mHelp : "<none>"; }

TEST(Parser, ScansSampleLines) {
  struct Case {
    std::string line;
    std::string name;
    std::string uniqueName;
    std::vector<metricLabel> labels;
    double val;
    core::Time ts = kNow;
  } cases[] = {
      {"up 1", "up", "up ", {}, 1},
      {"up    1", "up", "up ", {}, 1},
      {R"(a{x="1",y=""} 2)", "a", R"(a{x="1",y=""})", {{"x", "1"}, {"y", ""}}, 2},
      {R"(a{} 3)", "a", "a{}", {}, 3},
      {R"(a{x="1",} 4)", "a", R"(a{x="1",})", {{"x", "1"}}, 4},
      {R"(a{ x="1"} 5)", "a", R"(a{ x="1"})", {{"x", "1"}}, 5},
      {R"(a{x="1"}6)", "a", R"(a{x="1"})", {{"x", "1"}}, 6},
      {R"({x="1"} 7)", "", R"({x="1"})", {{"x", "1"}}, 7},
      {R"(a{p="C:\\dir \"q\" \n"} 8)", "a", R"(a{p="C:\\dir \"q\" \n"})", {{"p", R"(C:\\dir \"q\" \n)"}}, 8},
      {R"(a{x="1",x="2"} 9)", "a", R"(a{x="1",x="2"})", {{"x", "1"}, {"x", "2"}}, 9},
      {"t 1 1700000000123", "t", "t ", {}, 1, core::FromUnixNanos(1'700'000'000'123'000'000)},
      {"t 1 -5 extra tokens", "t", "t ", {}, 1, core::FromUnixNanos(-5'000'000)},
      {"h 0x1p4", "h", "h ", {}, 16},
      {"  padded 2.5e3  \r", "padded", "padded ", {}, 2500},
  };
  for (const Case& c : cases) {
    Parsed got = ParseAll(c.line + "\n");
    ASSERT_TRUE(got.end.ok()) << c.line;
    ASSERT_EQ(got.samples.size(), 1u) << c.line;
    const Metric& m = got.samples[0];
    EXPECT_EQ(m.name, c.name) << c.line;
    EXPECT_EQ(m.uniqueName, c.uniqueName) << c.line;
    EXPECT_EQ(m.labels, c.labels) << c.line;
    EXPECT_EQ(m.val, c.val) << c.line;
    EXPECT_EQ(m.ts, c.ts) << c.line;
    EXPECT_EQ(m.counter, 0) << c.line;
    EXPECT_EQ(m.host, "");
  }

  Parsed special = ParseAll("n NaN\ni +Inf\nm -inf\n");
  ASSERT_EQ(special.samples.size(), 3u);
  EXPECT_TRUE(std::isnan(special.samples[0].val));
  EXPECT_EQ(special.samples[1].val, INFINITY);
  EXPECT_EQ(special.samples[2].val, -INFINITY);
}

TEST(Parser, DropsLinesItCannotUse) {
  struct Case {
    std::string line;
    std::string warning;  // empty: dropped without a message
  } cases[] = {
      {R"(a{x="1" ,y="2"} 1)", ""},
      {R"(a{x="1" } 1)", ""},
      {R"(a{x ="1"} 1)", ""},
      {R"(a{x=1} 1)", ""},
      {"a:b 1", ""},
      {"a\t1", ""},
      {"a-b 1", ""},
      {R"(a{x="1"})", "failed to parse value as float from a{x=\"1\"} (val = )"},
      {R"(a{x="1)", "failed to parse value as float from a{x=\"1 (val = )"},
      {"a 1e400", "failed to parse value as float from a 1e400 (val = 1e400)"},
      {"a one", "failed to parse value as float from a one (val = one)"},
      {"a 1 17x", "failed to parse ts as int from a 1 17x"},
      {"a 1 99999999999999999999", "failed to parse ts as int from a 1 99999999999999999999"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    Parsed got = ParseAll(c.line + "\nok 1\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got.end.ok()) << c.line;
    ASSERT_EQ(got.samples.size(), 1u) << c.line;
    EXPECT_EQ(got.samples[0].name, "ok") << c.line;
    if (c.warning.empty()) {
      EXPECT_EQ(err, "") << c.line;
    } else {
      EXPECT_THAT(err, HasSubstr("WARN ")) << c.line;
      EXPECT_THAT(err, HasSubstr(c.warning)) << c.line;
    }
  }
}

TEST(Parser, AttachesHelpAndTypeOfTheFamily) {
  Parsed got = ParseAll(
      "# HELP http_requests_total Requests served.\n"
      "# TYPE http_requests_total counter\n"
      "http_requests_total{code=\"200\"} 10\n"
      "http_requests_total_extra 3\n"
      "other 1\n"
      "http_requests_total 2\n"
      "# HELP g A gauge\n"
      "#  TYPE   g   gauge  \n"
      "# a comment that changes nothing\n"
      "# TYPE\n"
      "g 5\n"
      "\n"
      "g 6\n");
  ASSERT_TRUE(got.end.ok());
  ASSERT_EQ(got.samples.size(), 6u);
  for (int i : {0, 1}) {
    EXPECT_EQ(HelpOf(got.samples[i]), "Requests served.") << i;
    EXPECT_EQ(TypeOf(got.samples[i]), "counter") << i;
  }
  // A name outside the family ends it: a later sample of the family has no texts any more.
  for (int i : {2, 3}) {
    EXPECT_EQ(HelpOf(got.samples[i]), "<none>") << i;
    EXPECT_EQ(TypeOf(got.samples[i]), "<none>") << i;
  }
  EXPECT_EQ(HelpOf(got.samples[4]), "A gauge");
  EXPECT_EQ(TypeOf(got.samples[4]), "gauge");
  // An empty line ends the texts in force.
  EXPECT_EQ(TypeOf(got.samples[5]), "<none>");
  EXPECT_EQ(HelpOf(got.samples[5]), "<none>");
}

TEST(Parser, SummariesAndHistogramsCarryTheCountOfTheirLabelSet) {
  Parsed got = ParseAll(
      "# TYPE rpc summary\n"
      "rpc{quantile=\"0.5\"} 0.1\n"
      "rpc_sum 1.5\n"
      "rpc_count 4\n"
      "# TYPE lat histogram\n"
      "lat_bucket{m=\"get\",le=\"1\"} 1\n"
      "lat_bucket{m=\"get\",le=\"+Inf\"} 2\n"
      "lat_count{m=\"get\"} 2\n"
      "lat_bucket{m=\"put\",le=\"+Inf\"} 7\n"
      "lat_sum{m=\"put\"} 3\n"
      "lat_count{m=\"put\"} 7\n"
      "# TYPE open summary\n"
      "open{quantile=\"0.9\"} 1\n"
      "open_sum 1\n"
      "# no _count before this comment\n"
      "g 1\n");
  ASSERT_TRUE(got.end.ok());
  std::vector<std::pair<std::string, double>> counters;
  for (const Metric& m : got.samples) counters.emplace_back(m.uniqueName, m.counter);
  EXPECT_EQ(counters, (std::vector<std::pair<std::string, double>>{
                          {"rpc{quantile=\"0.5\"}", 4},
                          {"rpc_sum ", 4},
                          {"rpc_count ", 4},
                          {"lat_bucket{m=\"get\",le=\"1\"}", 2},
                          {"lat_bucket{m=\"get\",le=\"+Inf\"}", 2},
                          {"lat_count{m=\"get\"}", 2},
                          {"lat_bucket{m=\"put\",le=\"+Inf\"}", 7},
                          {"lat_sum{m=\"put\"}", 7},
                          {"lat_count{m=\"put\"}", 7},
                          {"open{quantile=\"0.9\"}", 0},
                          {"open_sum ", 0},
                          {"g ", 0},
                      }));
}

// A sample waits for the line that ends its batch only when that line can still give it a count: the
// samples of a body without comment lines are not all held until its end.
TEST(Parser, HoldsOnlySamplesThatWaitForACount) {
  std::string gauges;
  for (int i = 0; i < 2000; i++) gauges += "gauge_" + std::to_string(i) + " 1\n";
  BodyReader plain(gauges, 4096);
  std::unique_ptr<parser> p = NewParser(plain);
  Metric m;
  ASSERT_TRUE(*p->Next(m));
  EXPECT_EQ(m.name, "gauge_0");
  EXPECT_EQ(plain.consumed(), 4096u);

  BodyReader summary("# TYPE s summary\ns{quantile=\"1\"} 1\ns_sum 1\ns_count 1\nafter 1\n", 1);
  p = NewParser(summary);
  ASSERT_TRUE(*p->Next(m));
  EXPECT_EQ(m.counter, 1);
  EXPECT_GE(summary.consumed(), std::string_view("# TYPE s summary\ns{quantile=\"1\"} 1\ns_sum 1\ns_count 1\n").size());
}

TEST(Parser, EndOfBody) {
  const char* rates[] = {"prometheus_total_read_bytes_rate", "prometheus_total_read_metrics_rate"};
  core::metrics::GetRate(rates[0])->Reset();
  core::metrics::GetRate(rates[1])->Reset();

  BodyReader reader("a 1\nb 2\nlast 3", 5);
  std::unique_ptr<parser> p = NewParser(reader);
  Metric m;
  std::vector<std::string> names;
  while (*p->Next(m)) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));  // a last line without line feed is dropped
  EXPECT_EQ(p->totalRead(), 8);
  core::Result<bool> again = p->Next(m);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  for (const char* rate : rates) {
    std::optional<core::metrics::RateReport> report = core::metrics::GetRate(rate)->Get();
    ASSERT_TRUE(report) << rate;
    EXPECT_EQ(report->Count, 2) << rate;
  }
  EXPECT_EQ(core::metrics::GetRate(rates[0])->Get()->Max, 8);
  EXPECT_EQ(core::metrics::GetRate(rates[1])->Get()->Max, 2);
}

TEST(Parser, ABodyThatBreaksOffHandsOutWhatCameBeforeTheError) {
  Parsed got = ParseAll("# TYPE s summary\ns_sum 1\na 1\nb 2\n", {},
                        core::Error("connection reset", core::ErrorKind::kIo));
  ASSERT_EQ(got.samples.size(), 3u);
  EXPECT_EQ(got.samples[2].name, "b");
  EXPECT_EQ(got.end.message(), "connection reset");
}

TEST(Parser, BoundsTheBodyAndEachLine) {
  ParserLimits limits;
  limits.maxBodySize = 64;
  limits.maxLineSize = 20;
  // A line of exactly the limit is kept; a longer one is skipped with a warning, across buffer reads.
  ::testing::internal::CaptureStderr();
  Parsed got = ParseAll("a 1\nlong_name_too_long 123\nexactly_twenty_chr 1\nb 2\n", limits);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("skipping a line of 22 bytes, longer than 20 bytes"));
  ASSERT_TRUE(got.end.ok());
  ASSERT_EQ(got.samples.size(), 3u);
  EXPECT_EQ(got.samples[1].name, "exactly_twenty_chr");

  std::string big;
  for (int i = 0; i < 20; i++) big += "m 1\n";
  got = ParseAll(big, limits);
  EXPECT_FALSE(got.end.ok());
  EXPECT_TRUE(got.end.Is(core::ErrorKind::kInvalid));
  EXPECT_EQ(got.end.message(), "body is larger than 64 bytes");
  EXPECT_GE(got.samples.size(), 14u);  // what was read before the limit is still handed out
  EXPECT_LE(got.samples.size(), 16u);
}

}  // namespace
}  // namespace fernwick::pipeline::input::prometheus
