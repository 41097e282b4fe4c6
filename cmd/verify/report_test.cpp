// The frame of the verify report, its Splunk output checks against the fake collector, and its Prometheus
// checks against scripted endpoints, all over loopback.
#include "cmd/verify/report.h"

#include <gmock/gmock.h>

#include <set>

#include "cmd/verify/report_testing.h"
#include "core/log/log.h"
#include "testing/fake_hec.h"
#include "testing/http_server.h"
#include "testing/net.h"

namespace fernwick::cmd::verify {
namespace {

using fernwick::testing::FakeHec;
using fernwick::testing::HecEvent;
using fernwick::testing::HttpAnswer;
using fernwick::testing::HttpRequest;
using fernwick::testing::HttpServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kToken[] = "00000000-0000-0000-0000-000000000001";

class ReportTest : public VerifyFixture {};

TEST_F(ReportTest, CountsEveryLineThatSaysFailed) {
  // The docker connect line for an empty URL is marked "x" but does not count; a missing path does, and the
  // mount line does.
  Load("[general.docker]\nurl =\ndockerRootFolder = " + dir_.Path("gone") + "\n[input.mount_stats]\nstatsInterval = 1s\n");
  verifyReport& report = Report();
  report.verifyDockerConfiguration("");
  report.verifyInputMount();
  EXPECT_EQ(report.failures(), 2);
  EXPECT_EQ(report.output(), report.text() + "\n\nErrors: 2\n");

  Load("[general.docker]\nurl =\n");
  verifyReport& clean = Report();
  clean.verifyGeneral();
  clean.verifyDockerClient();
  EXPECT_EQ(clean.failures(), 0);
  EXPECT_EQ(clean.output(), " \n  General:\n  + conf: OK\n  x connect: N/A (empty URL)\n\n");
}

TEST_F(ReportTest, ADetailQuotingAFailureCountsOnItsOwn) {
  // The collector's answer ends up in the detail, which then holds ": FAILED" itself.
  HttpServer server;
  server.Answer("/services/collector/event", HttpAnswer::Text(500, "upstream: FAILED"));
  Load("[output.splunk]\nurl = " + server.url() + "/services/collector/event\ntoken = t\n");
  verifyReport& report = Report();
  report.verifySplunkURLWithOptions(server.url() + "/services/collector/event", *conf_->OutputSplunk);
  EXPECT_THAT(report.text(), HasSubstr("upstream: FAILED)\n"));
  EXPECT_EQ(report.failures(), 2);
}

// The inputs of the Splunk tests: the index set is {"", "hosts", "main", "prom"}.
constexpr char kInputs[] =
    "[input.files::a]\npath = /var/log\nindex = main\npollingInterval = 1s\nwalkingInterval = 1s\n"
    "[input.files::b]\npath = /var/log\nindex = main\npollingInterval = 1s\nwalkingInterval = 1s\n"
    "[input.files::c]\npath = /var/log\npollingInterval = 1s\nwalkingInterval = 1s\n"
    "[input.files::off]\npath = /var/log\nindex = never\ndisabled = true\n"
    "[input.prometheus::p]\ndisabled = true\nindex = prom\ninterval = 1s\n"
    "[input.journald]\nindex = journal\n"
    "[input.mount_stats]\nindex = mounts\n"
    "[input.system_stats]\ndisabled.host = false\nindex.host = hosts\nindex.cgroup = cgroups\nstatsInterval = 1s\n";

TEST_F(ReportTest, SplunkOptionsEveryUrlAndPostsOnceForEachIndexInUse) {
  FakeHec hec;
  const std::string first = hec.event_url();
  const std::string second = hec.url() + std::string(FakeHec::kRawlessPath);
  const std::string third = hec.event_url() + "/1.0";
  Load(std::string(kInputs) + "[output.splunk]\nurl = " + first + "\ntoken = " + kToken + "\nurls.b = " + second +
       "\nurls.a = " + third + "\n");
  verifyReport& report = Report();
  report.verifySplunk("", *conf_->OutputSplunk);

  const std::string text = report.text();
  const std::string options = " \n  Splunk output:\n  + OPTIONS(url=" + first + "): OK\n  + OPTIONS(url=" + third +
                              "): OK\n  + OPTIONS(url=" + second + "): OK\n";
  ASSERT_THAT(text, StartsWith(options));
  std::set<std::string> posted;
  std::string_view rest = std::string_view(text).substr(options.size());
  while (!rest.empty()) {
    const std::string line(rest.substr(0, rest.find('\n')));
    rest.remove_prefix(line.size() + 1);
    const size_t comma = line.find(", index=");
    ASSERT_TRUE(line.starts_with("  + POST(url=") && line.ends_with("): OK") && comma != std::string::npos) << line;
    const std::string url = line.substr(sizeof("  + POST(url=") - 1, comma - (sizeof("  + POST(url=") - 1));
    EXPECT_TRUE(url == first || url == second || url == third) << url;
    posted.insert(line.substr(comma + 8, line.size() - comma - 8 - 5));
  }
  EXPECT_EQ(posted, (std::set<std::string>{"", "hosts", "main", "prom"}));

  ASSERT_TRUE(hec.WaitForEvents(4));
  std::set<std::string> indexes;
  for (const HecEvent& e : hec.events()) {
    EXPECT_EQ(e.event, "test");
    EXPECT_EQ(e.has_index, !e.index.empty());
    indexes.insert(e.index);
  }
  EXPECT_EQ(indexes, posted);

  std::set<std::string> channels;
  for (const HttpRequest& r : hec.server().requests()) {
    EXPECT_EQ(r.headers.Get("User-Agent"), "collector-test");
    EXPECT_EQ(r.headers.Get("Accept"), "application/json");
    EXPECT_EQ(r.headers.Get("Authorization"), std::string("Splunk ") + kToken);
    EXPECT_EQ(r.headers.Get("Content-Encoding"), r.method == "POST" ? "gzip" : "");
    channels.insert(std::string(r.headers.Get("X-Splunk-Request-Channel")));
  }
  EXPECT_EQ(hec.server().request_count(), 7u);
  EXPECT_EQ(channels.size(), 7u);
}

TEST_F(ReportTest, SplunkNamedSectionTakesTheMainTokenAndItsOwnCompression) {
  FakeHec hec;
  Load("[input.files::a]\npath = /var/log\nindex = main\npollingInterval = 1s\nwalkingInterval = 1s\n"
       "[output.splunk]\ntoken = " +
       std::string(kToken) + "\nurl = " + hec.event_url() + "\n[output.splunk::Second]\nurl = " + hec.event_url() +
       "\ncompressionLevel = nocompression\n[output.splunk::none]\nurl =\n");
  verifyReport& report = Report();
  report.verifySplunk("none", conf_->OutputSplunks.at("none"));
  report.verifySplunk("second", conf_->OutputSplunks.at("second"));
  // An empty URL gives the section its title only.
  EXPECT_EQ(report.text(), " \n  Splunk(none) output:\n \n  Splunk(second) output:\n  + OPTIONS(url=" +
                               hec.event_url() + "): OK\n  + POST(url=" + hec.event_url() + ", index=main): OK\n");
  const HttpRequest post = hec.server().requests().back();
  EXPECT_EQ(post.body, R"({"event":"test","index":"main"})");
  EXPECT_FALSE(post.headers.Has("Content-Encoding"));
}

TEST_F(ReportTest, SplunkTokenIsSentWithoutTheLineBreakItEndsWith) {
  // As an environment override holding a secret file's content gives it; the daemon sends it trimmed.
  FakeHec hec({.token = kToken});
  Load(
      "[input.files::a]\npath = /var/log\nindex = main\npollingInterval = 1s\nwalkingInterval = 1s\n"
      "[output.splunk]\ntoken = x\nurl = " +
      hec.event_url() + "\n");
  conf_->OutputSplunk->Token = std::string(kToken) + "\r\n";
  verifyReport& report = Report();
  report.verifySplunk("", *conf_->OutputSplunk);
  EXPECT_EQ(report.text(), " \n  Splunk output:\n  + OPTIONS(url=" + hec.event_url() +
                               "): OK\n  + POST(url=" + hec.event_url() + ", index=main): OK\n");
  EXPECT_EQ(hec.server().requests().back().headers.Get("Authorization"), std::string("Splunk ") + kToken);
  EXPECT_EQ(report.failures(), 0);
}

TEST_F(ReportTest, SplunkFailuresShowUrlsWithoutCredentials) {
  FakeHec hec;
  std::unique_ptr<fernwick::testing::Listener> closed = fernwick::testing::Listener::Refusing();
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed->port()) + "/services/collector/event";
  const std::string wrong = hec.event_url();
  const std::string with_user =
      "http://admin:s3cr3t@127.0.0.1:" + std::to_string(closed->port()) + "/services/collector/event";
  Load("[input.files::a]\npath = /var/log\nindex = main\npollingInterval = 1s\nwalkingInterval = 1s\n"
       "[output.splunk]\ntoken = wrong\nurl = " +
       wrong + "\n[output.splunk::down]\nurl = " + with_user + "\n[output.splunk::bad]\nurl = http://[::1/x\n");
  verifyReport& report = Report();
  ::testing::internal::CaptureStderr();
  report.verifySplunk("", *conf_->OutputSplunk);
  report.verifySplunk("down", conf_->OutputSplunks.at("down"));
  report.verifySplunk("bad", conf_->OutputSplunks.at("bad"));
  const std::string errors = ::testing::internal::GetCapturedStderr();

  const std::string refusal = "request failed (status = 403 Forbidden). response:\n"
                              R"({"text":"Invalid token","code":4})";
  const std::string text = report.text();
  EXPECT_THAT(text, StartsWith(" \n  Splunk output:\n  x OPTIONS(url=" + wrong + "): FAILED\n    verify URL and Token " +
                               wrong + " (err = " + refusal + ")\n  x POST(url=" + wrong +
                               ", index=main): FAILED\n    verify URL and Token " + wrong + " (err = " + refusal +
                               ")\n \n  Splunk(down) output:\n  x OPTIONS(url=" + refused +
                               "): FAILED\n    verify URL and Token " + refused + " (err = "));
  // A URL that does not parse only logs.
  EXPECT_THAT(text, ::testing::EndsWith(" \n  Splunk(bad) output:\n"));
  EXPECT_THAT(errors, HasSubstr("failed to parse splunk url http://[::1/x. "));
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(errors.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(report.failures(), 4);
}

class PrometheusTest : public VerifyFixture {
 protected:
  static constexpr const char* kBody = "# TYPE up gauge\nup 1\nnode_load1 0.5\nnode_load5{cpu=\"0\"} 0.25\n";

  std::string Section(const std::string& name, const std::string& settings) {
    return "[input.prometheus::" + name + "]\ninterval = 10s\n" + settings;
  }
  std::string Lines(pipeline::input::prometheus::AddressLister addresses = nullptr) {
    verifyReport& report = Report(std::move(addresses));
    // Every log line, debug ones included, to show what the check logs.
    core::log::SetLevel("debug");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    report.verifyPrometheusURL();
    log_ = ::testing::internal::GetCapturedStderr();
    log_ += ::testing::internal::GetCapturedStdout();
    core::log::SetLevel("info");
    return report.text();
  }
  std::string log_;
};

TEST_F(PrometheusTest, FirstEndpointThatAnswersIsCounted) {
  HttpServer server;
  server.Answer("/broken", HttpAnswer::Text(500, "oops"));
  server.Answer("/metrics", HttpAnswer::Text(200, kBody));
  server.Answer("/gzip", HttpAnswer{.status = 200, .body = kBody, .gzip = true});
  server.Answer("/empty", HttpAnswer::Text(200, ""));
  // A token file ends with a line break, as most tools write one.
  const std::string token = Write("token", "s3cr3t\n");
  Load(Section("two", "endpoint = " + server.url() + "/broken\nendpoint.2 = " + server.url() +
                          "/metrics\ntokenPath = " + token + "\ncertPath = " + dir_.Path("no-ca.pem") + "\n") +
       Section("gzip", "endpoint = " + server.url() + "/gzip\n") +
       Section("empty", "disabled = true\nendpoint = " + server.url() + "/empty\n"));
  EXPECT_EQ(Lines(), " \n  Prometheus input:\n  + input(empty): OK\n    0 metrics\n  + input(gzip): OK\n    3 metrics\n"
                     "  + input(two): OK\n    3 metrics\n");
  EXPECT_THAT(log_, HasSubstr("file does not exist " + dir_.Path("no-ca.pem") + ". ignoring"));

  std::vector<HttpRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  const HttpRequest& scrape = requests[3];
  EXPECT_EQ(scrape.path, "/metrics");
  EXPECT_EQ(scrape.headers.Get("Authorization"), "Bearer s3cr3t");
  EXPECT_EQ(scrape.headers.Get("User-Agent"), "fernwick-test/1.0");
  EXPECT_EQ(scrape.headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(scrape.headers.Get("Accept-Encoding"), "gzip");
}

TEST_F(PrometheusTest, EndpointsWithoutHostAreTriedAtThisHostsAddresses) {
  HttpServer server;
  server.Answer("/metrics", HttpAnswer::Text(200, kBody));
  const std::string port = std::to_string(server.port());
  ScopedEnv host("VERIFY_TEST_HOST_IP", "127.0.0.1");
  // Only loopback addresses: the first one has nothing listening, the second answers.
  auto addresses = [] { return core::Result<std::vector<std::string>>(std::vector<std::string>{"[::1]", "127.0.0.1"}); };
  Load(Section("empty", "endpoint = http://:" + port + "/metrics\n") +
       Section("unspecified", "endpoint = http://0.0.0.0:" + port + "/metrics\n") +
       Section("variable", "endpoint = http://${VERIFY_TEST_HOST_IP}:" + port + "/metrics\n"));
  EXPECT_EQ(Lines(addresses), " \n  Prometheus input:\n  + input(empty): OK\n    3 metrics\n  + input(unspecified): OK\n"
                              "    3 metrics\n  + input(variable): OK\n    3 metrics\n");
  EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(PrometheusTest, DynamicAndFailingSections) {
  HttpServer server;
  server.Answer("/metrics", HttpAnswer::Text(200, kBody));
  std::unique_ptr<fernwick::testing::Listener> closed = fernwick::testing::Listener::Refusing();
  const std::string down = "http://scraper:pa55@127.0.0.1:" + std::to_string(closed->port()) + "/metrics";
  Load(Section("dynamic", "endpoint.1 = " + server.url() + "/metrics\nendpoint.2 = service-http://kube-dns/metrics\n") +
       Section("none", "") + Section("down", "endpoint = " + down + "\n"));
  EXPECT_EQ(Lines(), " \n  Prometheus input:\n  x input(down): FAILED\n    failed to load metrics from specified "
                     "endpoints [http://127.0.0.1:" +
                         std::to_string(closed->port()) +
                         "/metrics]\n  - input(dynamic): N/A\n    cannot verify dynamic configurations\n"
                         "  x input(none): FAILED\n    failed to load metrics from specified endpoints []\n");
  EXPECT_EQ(log_.find("pa55"), std::string::npos);
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace fernwick::cmd::verify
