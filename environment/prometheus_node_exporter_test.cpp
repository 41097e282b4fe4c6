// A real prometheus-node-exporter scraped through the static Prometheus collection into a fake collector.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/http/client.h"
#include "environment/instance.h"
#include "testing/pipeline_fakes.h"
#include "testing/fake_hec.h"
#include "testing/node_exporter.h"
#include "testing/temp_dir.h"

namespace fernwick::environment {
namespace {

using namespace std::chrono_literals;
using fernwick::testing::HecEvent;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Bucket counts are cumulative: 3 observations up to 0.1, 5 up to 1 and 6 in all, so the +Inf
// bucket equals the count. The checks at the end of the test rely on these numbers. The text
// format requires the final line feed.
constexpr const char* kHistogram = R"(# HELP fernwick_test_latency_seconds A histogram of the test.
# TYPE fernwick_test_latency_seconds histogram
fernwick_test_latency_seconds_bucket{le="0.1"} 3
fernwick_test_latency_seconds_bucket{le="1"} 5
fernwick_test_latency_seconds_bucket{le="+Inf"} 6
fernwick_test_latency_seconds_sum 2.5
fernwick_test_latency_seconds_count 6
)";

// The events of one series, in the order they arrived.
std::vector<HecEvent> Series(const std::vector<HecEvent>& events, const std::string& name,
                             const std::map<std::string, std::string>& labels = {}) {
  // The labels act as a filter on a subset: an event may carry more labels than asked for, and an
  // empty map accepts every event of that name.
  std::vector<HecEvent> out;
  for (const HecEvent& e : events) {
    auto it = e.fields.find("metric_name");
    // Events without a metric name are passed over instead of failing the test.
    if (it == e.fields.end() || it->second != name) continue;
    bool match = true;
    for (const auto& [label, value] : labels) {
      // A label travels as a field with a prefix, so "le" is looked up as "metric_label_le".
      auto l = e.fields.find("metric_label_" + label);
      // Once one label is missing or differs, match stays false for the rest of the loop.
      match = match && l != e.fields.end() && l->second == value;
    }
    if (match) out.push_back(e);
  }
  return out;
}

TEST(NodeExporterScrape, ExporterMetricsReachTheCollector) {
  fernwick::testing::TempDir dir;
  std::filesystem::create_directory(dir.Path("textfiles"));
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the exporter starts.
  std::ofstream(dir.Path("textfiles/test.prom")) << kHistogram;
  // The default collectors are switched off and only those the checks need are named: loadavg
  // gives node_load1, stat gives the context switches, and textfile reads the histogram written
  // above.
  fernwick::testing::NodeExporter exporter(
      dir.path(), {"--collector.disable-defaults", "--collector.loadavg", "--collector.meminfo",
                   "--collector.stat", "--collector.textfile",
                   "--collector.textfile.directory=" + dir.Path("textfiles")});
  ASSERT_TRUE(exporter.ok()) << exporter.error();

  // Asked for gzip, as the watcher asks, the exporter compresses its answer.
  {
    core::http::ClientConfiguration conf;
    conf.Headers.Set("Accept-Encoding", "gzip");
    std::shared_ptr<core::http::Client> client = core::http::NewClient(conf).value();
    core::http::ClientRequest request;
    request.Url = core::http::URL::Parse(exporter.url()).value();
    auto response = client->Do(request);
    ASSERT_TRUE(response.ok()) << response.error().message();
    // The raw headers still show the compression, while BodyText below has to return readable
    // text, so this block also covers decoding in the client.
    EXPECT_EQ((*response)->Raw()->Headers.Get("Content-Encoding"), "gzip");
    core::Result<std::string> body = (*response)->BodyText();
    ASSERT_TRUE(body.ok());
    // The metrics of the Go runtime appear although the default collectors are off. The summary
    // checks further down depend on them.
    EXPECT_THAT(*body, ::testing::HasSubstr("# TYPE go_gc_duration_seconds summary"));
  }

  fernwick::testing::FakeHec hec;
  Instance instance;
  instance.Type = "docker";
  instance.HTTPClient = "fernwick-http-client/5.12.272.191107";
  instance.BaseFields.V.emplace("cluster", "c1");
  // General is optional and has to exist before the default output can be set in it.
  instance.Configuration.General.emplace();
  instance.Configuration.General->DefaultOutput = "splunk";
  configuration::Configuration_OutputSplunk splunk;
  splunk.Url = hec.event_url();
  splunk.Token = "00000000-0000-0000-0000-000000000001";
  splunk.Frequency = 50ms;
  instance.Configuration.OutputSplunk = splunk;
  // The output has to be ready before the collection starts, since the watchers publish into it.
  ASSERT_TRUE(instance.SetupOutput().ok());
  configuration::Configuration_Prometheus section;
  section.Endpoint = exporter.url();
  section.Interval = 1s;
  section.IncludeHelp = true;
  section.Index = "metrics";
  instance.Configuration.InputPrometheus = {{"node", section}};
  // The exporter is given as a plain URL, so no Kubernetes client is needed.
  ASSERT_TRUE(instance.InitPrometheusCollection(nullptr).ok());

  // Two scrapes at least: counters then carry their increase.
  ASSERT_TRUE(pipeline::fakes::Eventually(
      [&] { return Series(hec.events(), "node_context_switches_total").size() >= 2; }, 120s));
  // Closing the watchers first makes the copy taken next a settled set of events.
  instance.ShutdownAll();
  const std::vector<HecEvent> events = hec.events();

  // The wait above saw at least two events, so there is a first one; these fields do not depend on
  // which metric it is.
  const HecEvent& any = events.at(0);
  EXPECT_EQ(any.source, exporter.url());
  EXPECT_EQ(any.sourcetype, "prometheus");
  EXPECT_EQ(any.index, "metrics");
  EXPECT_EQ(any.fields.at("cluster"), "c1");
  EXPECT_EQ(any.fields.at("seed").size(), 13u);

  // Counters: a value, then the increase and the seconds since the previous scrape.
  std::vector<HecEvent> switches = Series(events, "node_context_switches_total");
  EXPECT_EQ(switches[0].fields.at("metric_type"), "counter");
  EXPECT_EQ(switches[0].fields.at("metric_help"), "Total number of context switches.");
  // MatchesRegex covers the whole text, so the first event fails here if it already carries an
  // increase. The character class admits exponents such as 1.2e+06.
  EXPECT_THAT(switches[0].event, MatchesRegex("v=[0-9.e+]+"));
  EXPECT_THAT(switches[1].event, MatchesRegex("v=[0-9.e+]+ d=[0-9.e+]+ s=[0-9]+"));

  // Gauges: the value alone.
  std::vector<HecEvent> load = Series(events, "node_load1");
  ASSERT_FALSE(load.empty());
  EXPECT_EQ(load[0].fields.at("metric_type"), "gauge");
  // Unlike the counter pattern, this one admits a minus sign, as in a small value written with a
  // negative exponent.
  EXPECT_THAT(load[0].event, MatchesRegex("v=[0-9.e+-]+"));

  // Summaries: every quantile and the sum carry the count of the same scrape.
  std::vector<HecEvent> counts = Series(events, "go_gc_duration_seconds_count");
  std::vector<HecEvent> medians = Series(events, "go_gc_duration_seconds", {{"quantile", "0.5"}});
  ASSERT_FALSE(counts.empty());
  ASSERT_FALSE(medians.empty());
  EXPECT_EQ(medians[0].fields.at("metric_type"), "summary");
  // Cutting two characters drops the "v=", so "v=12" leaves "12". Events are in arrival order, so
  // the first count and the first median belong to the same scrape and must agree.
  const std::string count = counts[0].event.substr(2);
  EXPECT_THAT(counts[0].event, MatchesRegex("v=[0-9.e+]+"));
  EXPECT_THAT(medians[0].event, MatchesRegex("v=[0-9.e+-]+ c=" + count));

  // The histogram of the textfile collector.
  std::vector<HecEvent> bucket = Series(events, "fernwick_test_latency_seconds_bucket", {{"le", "0.1"}});
  ASSERT_FALSE(bucket.empty());
  // The bucket for 0.1 holds 3 of the 6 observations, hence v=3 and c=6.
  EXPECT_EQ(bucket[0].event, "v=3 c=6");
  EXPECT_EQ(bucket[0].fields.at("metric_type"), "histogram");
  EXPECT_EQ(bucket[0].fields.at("metric_help"), "A histogram of the test.");
  EXPECT_EQ(Series(events, "fernwick_test_latency_seconds_bucket", {{"le", "+Inf"}}).at(0).event, "v=6 c=6");
  EXPECT_EQ(Series(events, "fernwick_test_latency_seconds_sum").at(0).event, "v=2.5 c=6");
  // The count series is itself the count, so its event has no c part, unlike the buckets and the
  // sum.
  EXPECT_EQ(Series(events, "fernwick_test_latency_seconds_count").at(0).event, "v=6");
}

}  // namespace
}  // namespace fernwick::environment
