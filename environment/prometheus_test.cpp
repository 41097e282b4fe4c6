/*
 * Runs the static Prometheus collection against in-process HTTP servers and a recording output. A
 * test fills the section map of the fixture's instance, starts the collection, waits until enough
 * events are published and reads them through Events(), which shuts the instance down first. Log
 * lines are checked too, debug text captured from stdout and warnings from stderr. Log level,
 * counters and environment variables belong to the whole process, so tests preset or restore the
 * ones they touch. The last test covers the choice of a credential file from a pattern on its own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "environment/instance.h"
#include "environment/resolve_file.h"
#include "pipeline/output/factory.h"
#include "pipeline/pipeline.h"
#include "testing/pipeline_fakes.h"
#include "testing/http_server.h"
#include "testing/recording_output.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace fernwick::environment {
namespace {

using namespace std::chrono_literals;
using configuration::Configuration_Prometheus;
using fernwick::testing::HttpAnswer;
using fernwick::testing::HttpServer;
using ::testing::HasSubstr;
using ::testing::Not;

// The output is declared before the instance, so the instance is destroyed first and its watchers
// never outlive the output they write to.
class PrometheusCollectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    instance_.Type = "docker";
    instance_.HTTPClient = "fernwick-http-client/5.12.272.191107";
    instance_.BaseFields.V.emplace("cluster", "c1");
    instance_.OutputFactory = pipeline::output::NewFactory({{"", output_}});
  }
  // For tests that call Events() this is the second shutdown, so ShutdownAll has to tolerate being
  // repeated.
  void TearDown() override { instance_.ShutdownAll(); }

  // The counter name starts with the instance type, so it must match the "docker" set in SetUp.
  static int64_t Enabled() { return core::metrics::GetCounter("docker_configuration_prometheus_enabled")->Get(); }

  // The events of the sections, once every watcher is closed.
  std::vector<pipeline::EventPtr>& Events() {
    instance_.ShutdownAll();
    return output_->events();
  }

  std::shared_ptr<fernwick::testing::RecordingOutput> output_ = fernwick::testing::RecordingOutput::Acknowledging();
  Instance instance_;
};

TEST_F(PrometheusCollectionTest, NoSectionsNoWatchers) {
  // The counter starts at 7 so that the zero expected below proves it was stored, not merely left
  // untouched.
  core::metrics::GetCounter("docker_configuration_prometheus_enabled")->Store(7);
  core::log::SetLevel("debug");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(instance_.InitPrometheusCollection(nullptr).ok());
  const std::string debug = ::testing::internal::GetCapturedStdout();
  core::log::SetLevel("info");
  EXPECT_THAT(debug, HasSubstr("not prometheus metrics"));
  EXPECT_EQ(Enabled(), 0);
}

TEST_F(PrometheusCollectionTest, OneWatcherPerSection) {
  HttpServer server;
  // The 404 answers make the first section move on from /e to /a and then to /b, the only one of
  // the three that yields a metric.
  server.Answer("/e", HttpAnswer::Text(404, "gone"));
  server.Answer("/a", HttpAnswer::Text(404, "gone"));
  server.Answer("/b", HttpAnswer::Text(200, "from_b 1\n"));
  server.Answer("/only-keys", HttpAnswer::Text(200, "from_keys 1\n"));
  server.Answer("/env", HttpAnswer::Text(200, "from_env 1\n"));
  // Both variables are set before the collection starts, because the c-env section refers to them.
  ASSERT_EQ(setenv("FERNWICK_PROM_TEST_PATH", "/env", 1), 0);
  ASSERT_EQ(setenv("FERNWICK_PROM_TEST_HOST", "node-7", 1), 0);

  Configuration_Prometheus ordered;
  // The interval is left unset on purpose, to draw the warning about the 60s default.
  ordered.Endpoint = server.url() + "/e";
  // The keys are listed as 2 then 1, so trying /a before /b shows that the order comes from the
  // keys and not from this list.
  ordered.Endpoints = {{"2", server.url() + "/b"}, {"1", server.url() + "/a"}};
  ordered.Type = "metrics";
  ordered.Index = "idx";
  Configuration_Prometheus only_keys;
  only_keys.Endpoints = {{"x", server.url() + "/only-keys"}};
  only_keys.Interval = 30s;
  Configuration_Prometheus with_env;
  with_env.Endpoint = server.url() + "${FERNWICK_PROM_TEST_PATH}";
  with_env.Host = "${FERNWICK_PROM_TEST_HOST}";
  with_env.Interval = 30s;
  // A copy of a working section that differs only in the flag, so the flag alone must keep it from
  // running.
  Configuration_Prometheus disabled = with_env;
  disabled.Disabled = true;
  Configuration_Prometheus no_urls;
  instance_.Configuration.InputPrometheus = {
      {"a-ordered", ordered}, {"b-keys", only_keys}, {"c-env", with_env}, {"d-off", disabled}, {"e-none", no_urls}};

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(instance_.InitPrometheusCollection(nullptr).ok());
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Enabled(), 5);  // disabled sections and those without URLs count too
  EXPECT_THAT(warnings, HasSubstr("interval is not set for [input.prometheus::a-ordered], using 60s by default"));
  EXPECT_THAT(warnings, Not(HasSubstr("[input.prometheus::b-keys]")));
  EXPECT_THAT(warnings, HasSubstr("skipping e-none as no urls"));
  // Three sections run and each has one metric, so three events are enough to see all of them.
  ASSERT_TRUE(pipeline::fakes::Eventually([&] { return output_->published() >= 3; }));

  core::log::SetLevel("debug");
  ::testing::internal::CaptureStdout();
  // Events() performs the shutdown, so the capture has to surround this call to catch the lines of
  // the closers.
  std::vector<pipeline::EventPtr>& events = Events();
  const std::string shutdown = ::testing::internal::GetCapturedStdout();
  core::log::SetLevel("info");
  // The closing order starts at 100 and rises by one with each running section, in the order of
  // the section names.
  for (const char* closer : {"(order 100) closing a-ordered", "(order 101) closing b-keys",
                             "(order 102) closing c-env"}) {
    EXPECT_THAT(shutdown, HasSubstr(closer));
  }
  EXPECT_THAT(shutdown, Not(HasSubstr("d-off")));
  EXPECT_THAT(shutdown, Not(HasSubstr("e-none")));

  // The endpoint texts were tried in order: endpoint, then endpoint.1, then endpoint.2.
  std::vector<std::string> order;
  // The other sections scrape the same server at the same time, so their requests are filtered out
  // before the order is compared.
  for (const auto& r : server.requests()) {
    if (r.path == "/e" || r.path == "/a" || r.path == "/b") order.push_back(r.path);
  }
  ASSERT_GE(order.size(), 3u);
  // Only the first three requests are compared, since a later tick may add more.
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
            (std::vector<std::string>{"/e", "/a", "/b"}));

  std::map<std::string, const pipeline::Event*> by_name;
  std::set<std::string> seeds;
  // The pointers stay valid because events refers to the list held by the output, not to a copy.
  for (const pipeline::EventPtr& e : events) {
    by_name[e->Fields.Find("metric_name")->String()] = e.get();
    const std::string seed = e->BaseFields()->Find("seed")->String();
    EXPECT_EQ(seed.size(), 13u);
    seeds.insert(seed);
    EXPECT_EQ(e->BaseFields()->Find("cluster")->String(), "c1");
  }
  EXPECT_EQ(seeds.size(), 3u);  // one seed per section
  ASSERT_EQ(by_name.size(), 3u);
  const pipeline::EventAnnotations& b = by_name["from_b"]->Annotations();
  EXPECT_EQ(b.Source, server.url() + "/e");  // the endpoint as written
  EXPECT_EQ(b.Type, "metrics");
  EXPECT_EQ(b.Index, "idx");
  // Without source and endpoint the watcher names the target.
  EXPECT_EQ(by_name["from_keys"]->Annotations().Source, server.url() + "/only-keys");
  EXPECT_EQ(by_name["from_keys"]->Annotations().Type, "prometheus");
  // References are filled in the URL and the host, not in the source.
  EXPECT_EQ(by_name["from_env"]->Annotations().Source, server.url() + "${FERNWICK_PROM_TEST_PATH}");
  EXPECT_EQ(by_name["from_env"]->Annotations().Host, "node-7");
  // The variables would otherwise remain visible to later tests in this process.
  unsetenv("FERNWICK_PROM_TEST_PATH");
  unsetenv("FERNWICK_PROM_TEST_HOST");
}

TEST_F(PrometheusCollectionTest, CredentialPathsArePatterns) {
  fernwick::testing::TempDir dir;
  std::filesystem::create_directory(dir.Path("ca"));
  std::filesystem::create_directory(dir.Path("other"));
  fernwick::testing::TestCA ca(dir.Path("ca"));
  // The server certificate comes from the first authority only. Were bundle-2 chosen for the
  // pattern, verification would fail and no event would arrive.
  fernwick::testing::TestCA other(dir.Path("other"), "another CA");
  std::filesystem::copy_file(ca.ca_file(), dir.Path("bundle-1.pem"));  // first in name order
  std::filesystem::copy_file(other.ca_file(), dir.Path("bundle-2.pem"));
  HttpServer server({.tls = ca.IssueServer("server")});
  server.Answer("/metrics", HttpAnswer::Text(200, "up 1\n"));

  Configuration_Prometheus section;
  section.Endpoint = server.url() + "/metrics";
  section.CertPath = dir.Path("bundle-*.pem");
  section.Interval = 30s;
  instance_.Configuration.InputPrometheus = {{"tls", section}};
  ASSERT_TRUE(instance_.InitPrometheusCollection(nullptr).ok());
  // One published event is proof enough, as it needs a completed TLS handshake.
  EXPECT_TRUE(pipeline::fakes::Eventually([&] { return output_->published() >= 1; }));
}

TEST(ResolveFileWithGlob, FirstMatchOrThePathAsWritten) {
  fernwick::testing::TempDir dir;
  // The files are created in reverse name order, so returning token-a cannot be a result of
  // creation order.
  for (const char* f : {"token-b", "token-a"}) std::ofstream(dir.Path(f)) << "t";
  EXPECT_EQ(resolveFileWithGlob(dir.Path("token-*")), dir.Path("token-a"));
  // A path without wildcards is a pattern that matches only itself.
  EXPECT_EQ(resolveFileWithGlob(dir.Path("token-b")), dir.Path("token-b"));
  EXPECT_EQ(resolveFileWithGlob(dir.Path("*.pem")), dir.Path("*.pem"));
  EXPECT_EQ(resolveFileWithGlob(""), "");
  core::log::SetLevel("debug");
  ::testing::internal::CaptureStdout();
  // The bracket is never closed, which makes the pattern invalid: the path comes back unchanged
  // and the reason appears only in the debug log.
  EXPECT_EQ(resolveFileWithGlob(dir.Path("[a")), dir.Path("[a"));
  const std::string debug = ::testing::internal::GetCapturedStdout();
  core::log::SetLevel("info");
  EXPECT_THAT(debug, HasSubstr("failed to run " + dir.Path("[a") + " as glob. syntax error in pattern"));
}

}  // namespace
}  // namespace fernwick::environment
