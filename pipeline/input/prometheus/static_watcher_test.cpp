#include "pipeline/input/prometheus/static_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "pipeline/pipeline.h"
#include "testing/pipeline_fakes.h"
#include "testing/http_server.h"
#include "testing/recording_output.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace fernwick::pipeline::input::prometheus {
namespace {

using namespace std::chrono_literals;
using fakes::Eventually;
using fernwick::testing::HttpAnswer;
using fernwick::testing::HttpServer;
using ::testing::HasSubstr;
using ::testing::Not;

// The list client of a cluster whose services and endpoints the test changes at will.
class FakeCluster final : public kube::client::ListClient,
                          public kube::client::ListService,
                          public kube::client::ListEndpoint,
                          public std::enable_shared_from_this<FakeCluster> {
 public:
  std::shared_ptr<kube::client::ListEndpoint> Endpoints() override { return shared_from_this(); }
  std::shared_ptr<kube::client::ListService> Services() override { return shared_from_this(); }

  std::string GetService(std::string_view name) override {
    std::lock_guard<std::mutex> lock(mu_);
    lookups_.push_back("service " + std::string(name));
    auto it = services_.find(std::string(name));
    return it == services_.end() ? "" : it->second;
  }
  std::vector<std::string> GetEndpoint(std::string_view name, std::string_view port) override {
    std::lock_guard<std::mutex> lock(mu_);
    lookups_.push_back("endpoints " + std::string(name) + " port=" + std::string(port));
    auto it = endpoints_.find(std::string(name));
    return it == endpoints_.end() ? std::vector<std::string>{} : it->second;
  }

  void SetService(const std::string& name, std::string answer) {
    std::lock_guard<std::mutex> lock(mu_);
    services_[name] = std::move(answer);
  }
  void SetEndpoints(const std::string& name, std::vector<std::string> answer) {
    std::lock_guard<std::mutex> lock(mu_);
    endpoints_[name] = std::move(answer);
  }
  std::vector<std::string> lookups() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lookups_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> services_;
  std::map<std::string, std::vector<std::string>> endpoints_;
  std::vector<std::string> lookups_;
};

std::string Address(const HttpServer& server) { return "127.0.0.1:" + std::to_string(server.port()); }

class StaticWatcherTest : public ::testing::Test {
 protected:
  struct Options {
    std::vector<std::string> urls;
    std::string token;
    std::string ca;
    std::shared_ptr<kube::client::ListClient> kube;
    AddressLister addresses = GetAllIpAddresses;
    EventAnnotations annotations = {.Host = "node-1"};
  };

  void TearDown() override {
    if (watcher_) {
      EXPECT_TRUE(watcher_->Close().ok());
    }
  }

  void Start(Options o) {
    PipelineBuilder builder = NewPipelineBuilder("prometheus-collector").SetOutputBuilder(output_).WithClock(clock_);
    EventFields fields;
    fields.V.emplace("seed", "s1");
    core::Result<std::shared_ptr<staticWatcher>> w = NewStaticWatcher(
        "sec", o.token, o.ca, "", "", false, 5s, "fernwick-test/1", o.urls, o.annotations, kInterval, fields,
        false, o.kube, builder, {}, clock_, o.addresses);
    ASSERT_TRUE(w.ok()) << w.error().message();
    watcher_ = *w;
  }

  // Waits until the watcher has made `n` passes.
  bool AwaitPasses(int64_t n) {
    return Eventually([&] { return watcher_->passes() >= n; });
  }
  // The next tick, once the watcher and `pipelines` target pipelines wait for it.
  void Tick(int64_t passes_done, size_t pipelines) {
    ASSERT_TRUE(clock_.AwaitWaiters(1 + pipelines));
    clock_.Advance(kInterval);
    ASSERT_TRUE(AwaitPasses(passes_done + 1));
  }
  bool AwaitEvents(size_t n) {
    return Eventually([&] { return output_->published() >= n; });
  }
  // The events kept so far; call once the watcher is closed.
  std::vector<EventPtr>& Events() {
    EXPECT_TRUE(watcher_->Close().ok());
    return output_->events();
  }

  static constexpr core::Duration kInterval = 60s;
  fernwick::testing::TempDir dir_;
  core::ManualClock clock_;
  std::shared_ptr<fernwick::testing::RecordingOutput> output_ = fernwick::testing::RecordingOutput::Acknowledging();
  std::shared_ptr<staticWatcher> watcher_;
};

TEST_F(StaticWatcherTest, TheFirstEndpointThatAnswersIsChosenAndKept) {
  HttpServer server;
  server.AnswerSequence("/a", {HttpAnswer::Text(404, "not yet"), HttpAnswer::Text(200, "from_a 1\n")});
  server.Answer("/b", HttpAnswer::Text(200, "from_b 1\n"));
  Start({.urls = {server.url() + "/a", server.url() + "/b"}});
  ASSERT_TRUE(AwaitPasses(1));
  ASSERT_TRUE(AwaitEvents(1));
  Tick(1, 1);
  ASSERT_TRUE(AwaitEvents(2));  // the target pipeline scraped again after its interval
  std::vector<EventPtr>& events = Events();
  for (const EventPtr& e : events) {
    EXPECT_EQ(e->Fields.Find("metric_name")->String(), "from_b");
    EXPECT_EQ(e->Annotations().Source, server.url() + "/b");  // no source configured: the target URL
    EXPECT_EQ(e->Annotations().Type, "prometheus");
    EXPECT_EQ(e->Annotations().Host, "node-1");
    EXPECT_EQ(e->BaseFields()->Find("seed")->String(), "s1");
  }
  size_t asked_a = 0;
  for (const auto& r : server.requests()) {
    if (r.path == "/a") asked_a++;
    EXPECT_EQ(r.headers.Get("User-Agent"), "fernwick-test/1");
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(r.headers.Get("Accept-Encoding"), "gzip");
    EXPECT_EQ(r.headers.Get("Authorization"), "");
  }
  EXPECT_EQ(asked_a, 1u);  // answering later changes nothing
}

TEST_F(StaticWatcherTest, AnEndpointWithoutHostTakesTheFirstLocalAddressThatAnswers) {
  HttpServer server;
  server.Answer("/metrics", HttpAnswer::Text(200, "up 1\n"));
  Start({.urls = {"http://:" + std::to_string(server.port()) + "/metrics"},
         .addresses = [] { return core::Result<std::vector<std::string>>(
                               std::vector<std::string>{"127.0.0.2", "127.0.0.1"}); }});
  ASSERT_TRUE(AwaitEvents(1));
  EXPECT_EQ(Events()[0]->Annotations().Source, "http://" + Address(server) + "/metrics");
}

TEST_F(StaticWatcherTest, EndpointTargetsFollowTheCluster) {
  HttpServer first, second;
  first.Answer("/metrics", HttpAnswer::Text(200, "from_first 1\n"));
  second.Answer("/metrics", HttpAnswer::Text(200, "from_second 1\n"));
  auto cluster = std::make_shared<FakeCluster>();
  cluster->SetEndpoints("exporter", {Address(first)});
  core::metrics::GetRate("prometheus_url_resolved_endpoint_url_counts")->Reset();
  const int64_t running = RunningPipelines();
  Start({.urls = {"endpoint-http://exporter/metrics?x=1"}, .kube = cluster});
  ASSERT_TRUE(AwaitEvents(1));
  EXPECT_EQ(RunningPipelines(), running + 1);

  cluster->SetEndpoints("exporter", {Address(second)});
  Tick(1, 1);
  EXPECT_EQ(watcher_->targets(), 1u);
  // The resolver stays chosen: the new target is scraped without being verified first.
  ASSERT_TRUE(Eventually([&] { return second.request_count() >= 1; }));
  EXPECT_EQ(RunningPipelines(), running + 1);

  cluster->SetEndpoints("exporter", {});  // a failed lookup gives no targets: every pipeline closes
  Tick(2, 1);
  EXPECT_EQ(watcher_->targets(), 0u);
  EXPECT_EQ(RunningPipelines(), running);

  EXPECT_EQ(first.requests().back().target, "/metrics?x=1");
  bool seen_second = false;
  for (const EventPtr& e : Events()) {
    const std::string name = e->Fields.Find("metric_name")->String();
    const HttpServer& from = name == "from_first" ? first : second;
    // The address replaces the configured host.
    EXPECT_EQ(e->Annotations().Host, Address(from));
    EXPECT_EQ(e->Annotations().Source, "http://" + Address(from) + "/metrics?x=1");
    seen_second = seen_second || name == "from_second";
  }
  EXPECT_TRUE(seen_second);
  EXPECT_EQ(cluster->lookups()[0], "endpoints exporter port=");
  EXPECT_EQ(core::metrics::GetRate("prometheus_url_resolved_endpoint_url_counts")->Get()->Max, 1);
}

TEST_F(StaticWatcherTest, AServiceTargetKeepsOnlyThePath) {
  HttpServer server;
  server.Answer("/metrics", HttpAnswer::Text(200, "up 1\n"));
  auto cluster = std::make_shared<FakeCluster>();
  cluster->SetService("kube-state", Address(server));
  Start({.urls = {"service-http://kube-state:8080/metrics?q=1#top"}, .kube = cluster});
  ASSERT_TRUE(AwaitEvents(1));
  EXPECT_EQ(server.requests()[0].target, "/metrics");
  EXPECT_EQ(cluster->lookups()[0], "service kube-state");
  std::vector<EventPtr>& events = Events();
  EXPECT_EQ(events[0]->Annotations().Source, "http://" + Address(server) + "/metrics");
  EXPECT_EQ(events[0]->Annotations().Host, "node-1");
}

TEST_F(StaticWatcherTest, DiscoveryNeedsTheKubernetesClient) {
  ::testing::internal::CaptureStderr();
  Start({.urls = {"service-http://kube-state/metrics", "endpoint-https://exporter:9100/metrics"}});
  ASSERT_TRUE(AwaitPasses(1));
  Tick(1, 0);
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(watcher_->targets(), 0u);
  const std::string service =
      "sec - cannot use service-http://kube-state/metrics as a prometheus source. cannot use service-http "
      "discovery when Kubernetes client is not configured";
  const std::string endpoint =
      "sec - cannot use endpoint-https://exporter:9100/metrics as a prometheus source. cannot use service-http "
      "discovery when Kubernetes client is not configured";
  // Every pass tries every text again.
  for (const std::string& line : {service, endpoint}) {
    size_t first = warnings.find(line);
    ASSERT_NE(first, std::string::npos) << warnings;
    EXPECT_NE(warnings.find(line, first + 1), std::string::npos) << warnings;
  }
}

TEST_F(StaticWatcherTest, TheTokenGoesOnlyOverHttpsOrToTheConfiguredHost) {
  fernwick::testing::TestCA ca(dir_.path());
  HttpServer plain, secure({.tls = ca.IssueServer("server")});
  for (HttpServer* s : {&plain, &secure}) s->Answer("/metrics", HttpAnswer::Text(200, "up 1\n"));
  {
    // As a service-account token or a file written by an editor: with a line break at its end.
    std::ofstream(dir_.Path("token")) << "s3cr3t\r\n";
  }
  auto cluster = std::make_shared<FakeCluster>();
  cluster->SetEndpoints("plain", {Address(plain)});
  cluster->SetEndpoints("secure", {Address(secure)});
  struct Case {
    std::string url;
    HttpServer* server;
    std::string authorization;
  } cases[] = {
      {plain.url() + "/metrics", &plain, "Bearer s3cr3t"},            // the configured host itself
      {"endpoint-http://plain/metrics", &plain, ""},                  // a cluster address over http
      {"endpoint-https://secure/metrics", &secure, "Bearer s3cr3t"},  // over https
  };
  for (const Case& c : cases) {
    const size_t before = c.server->request_count();
    Start({.urls = {c.url}, .token = dir_.Path("token"), .ca = ca.ca_file(), .kube = cluster});
    ASSERT_TRUE(AwaitEvents(1)) << c.url;
    ASSERT_TRUE(watcher_->Close().ok());
    std::vector<fernwick::testing::HttpRequest> requests = c.server->requests();
    ASSERT_GT(requests.size(), before) << c.url;
    for (size_t i = before; i < requests.size(); i++) {
      EXPECT_EQ(requests[i].headers.Get("Authorization"), c.authorization) << c.url;
    }
    output_->Clear();
  }
}

TEST_F(StaticWatcherTest, UnusableCredentialFilesAreLeftOut) {
  HttpServer server;
  server.Answer("/metrics", HttpAnswer::Text(200, "up 1\n"));
  ::testing::internal::CaptureStderr();
  Start({.urls = {server.url() + "/metrics"}, .token = dir_.Path("no-token"), .ca = dir_.Path("no-ca.pem")});
  ASSERT_TRUE(AwaitEvents(1));
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(warnings, HasSubstr("failed to read token from " + dir_.Path("no-token") + ". open " +
                                  dir_.Path("no-token") + ": No such file or directory"));
  EXPECT_THAT(warnings, HasSubstr("file does not exist " + dir_.Path("no-ca.pem") + ". ignoring"));
  EXPECT_EQ(server.requests()[0].headers.Get("Authorization"), "");
}

TEST_F(StaticWatcherTest, CloseWaitsForEveryPipeline) {
  std::vector<std::unique_ptr<HttpServer>> servers;
  std::vector<std::string> addresses;
  for (int i = 0; i < 3; i++) {
    servers.push_back(std::make_unique<HttpServer>());
    servers.back()->Answer("/metrics", HttpAnswer::Text(200, "up 1\n"));
    addresses.push_back(Address(*servers.back()));
  }
  auto cluster = std::make_shared<FakeCluster>();
  cluster->SetEndpoints("exporter", addresses);
  const int64_t running = RunningPipelines();
  core::log::SetLevel("debug");  // the watcher's logger keeps the level it was made with
  Start({.urls = {"endpoint-http://exporter/metrics"}, .kube = cluster});
  core::log::SetLevel("info");
  ASSERT_TRUE(AwaitEvents(3));
  EXPECT_EQ(RunningPipelines(), running + 3);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(watcher_->Close().ok());
  const std::string debug = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(RunningPipelines(), running);
  EXPECT_EQ(watcher_->targets(), 0u);
  // The closer's lines and the watcher task's lines each come in order; the two tasks interleave freely
  // between the request and the end.
  for (const auto& lines : std::vector<std::vector<const char*>>{
           {"sec - received closing request", "sec - waiting till watcher be closed", "sec - closed\n"},
           {"sec - received closing request", "sec - closing all inputs", "sec - waiting all inputs to close",
            "sec - closed all inputs", "sec - closed\n"}}) {
    size_t at = 0;
    for (const char* line : lines) {
      at = debug.find(line, at);
      ASSERT_NE(at, std::string::npos) << line << "\n" << debug;
    }
  }
}

TEST_F(StaticWatcherTest, PasswordsInEndpointsStayOutOfLogsAndEvents) {
  HttpServer server;
  server.Answer("/metrics", HttpAnswer::Text(200, "# TYPE up gauge\nup 1\n"));
  core::log::SetLevel("debug");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Start({.urls = {"http://admin:hunter2@%zz/metrics", "http://admin:hunter2@127.0.0.1:1/metrics",
                  "http://admin:hunter2@" + Address(server) + "/metrics"}});
  ASSERT_TRUE(AwaitEvents(1));
  std::vector<EventPtr>& events = Events();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  core::log::SetLevel("info");
  EXPECT_THAT(out + err, Not(HasSubstr("hunter2")));
  EXPECT_THAT(err, HasSubstr("cannot use http://%zz/metrics as a prometheus source. parse "
                             "\"http://%zz/metrics\": invalid URL"));
  EXPECT_THAT(out, HasSubstr("cannot use http://127.0.0.1:1/metrics as prometheus source. failed to execute "
                             "request."));
  EXPECT_THAT(out, HasSubstr("creating new prometheus input for http://" + Address(server) + "/metrics"));
  EXPECT_EQ(events[0]->Annotations().Source, "http://" + Address(server) + "/metrics");
  // The password still serves as the target's credentials.
  EXPECT_EQ(server.requests()[0].headers.Get("Authorization"), "Basic YWRtaW46aHVudGVyMg==");
}

TEST_F(StaticWatcherTest, IntervalMustBePositive) {
  core::Result<std::shared_ptr<staticWatcher>> w =
      NewStaticWatcher("zero", "", "", "", "", false, 5s, "", {"http://127.0.0.1:1/"}, {}, 0s, EventFields(),
                       false, nullptr, NewPipelineBuilder("p").SetOutputBuilder(output_), {}, clock_);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "interval of zero must be positive");
}

TEST(LocalAddresses, ListsThisHostsAddressesAsUrlHosts) {
  core::Result<std::vector<std::string>> addresses = GetAllIpAddresses();
  ASSERT_TRUE(addresses.ok()) << addresses.error().message();
  EXPECT_THAT(*addresses, ::testing::Contains("127.0.0.1"));
  for (const std::string& a : *addresses) {
    EXPECT_NE(a, "0.0.0.0");
    EXPECT_NE(a, "[::]");
    if (a.find(':') != std::string::npos) {
      EXPECT_TRUE(a.front() == '[' && a.back() == ']') << a;
    }
    EXPECT_TRUE(core::http::URL::Parse("http://" + a + ":9100/metrics").ok()) << a;
  }
}

}  // namespace
}  // namespace fernwick::pipeline::input::prometheus
