/*
 * Drives the factory with a fake Kubernetes API, local HTTP servers as pod endpoints and an output
 * that records what is published. Tests write a pod's entries as annotations, create the handler,
 * wait until the effects of scraping can be seen, and close the handler before they compare
 * events. Requests, captured log lines and the live-entry rate show what the events can't. The
 * rate and the log level are shared by the whole process, so the fixture resets the one and
 * TraceLog puts back the other.
 */
#include "pipeline/input/prometheus/watcher_factory.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/http/client.h"
#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "pipeline/input/kube/client/http/client.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/output/factory.h"
#include "testing/fake_kube_api.h"
#include "testing/http_server.h"
#include "testing/occurrences.h"
#include "testing/pipeline_fakes.h"
#include "testing/recording_output.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace fernwick::pipeline::input::prometheus {
namespace {

using namespace std::chrono_literals;
using fakes::Eventually;
using fernwick::testing::HttpAnswer;
using fernwick::testing::HttpServer;
using kube::client::PodInfo;
using pipeline::watcher::Handler;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
namespace fake = fernwick::testing::kube;

// One gauge with its type line, for tests that ask whether a scrape arrives rather than what it
// holds.
constexpr char kMetrics[] = "# TYPE up gauge\nup 1\n";

// Debug and trace lines on, for one test.
class TraceLog {
 public:
  TraceLog() { core::log::SetLevel("trace"); }
  // Runs even when a failed ASSERT leaves the scope early, so later tests don't inherit trace
  // output. It sets info, not the level that was in force before.
  ~TraceLog() { core::log::SetLevel("info"); }
};

// Gives each test a Kubernetes client, a recording output and helpers to build a factory and a pod
// that match each other: both are host-network unless a test says otherwise.
class PrometheusAutoFactoryTest : public ::testing::Test {
 protected:
  PrometheusAutoFactoryTest() : api_(dir_.path()) {
    // The one node put into the fake API. Pod names it as its node, and its zone label is expected
    // back as zone=a.
    api_.Put(fake::Node("worker-1", {{"zone", "a"}}));
    kube::client::KubernetesAPIConfiguration conf;
    conf.NodeName = "worker-1";
    conf.ListLimit = 100;
    conf.Timeout = 10s;
    kube_ = *kube::client::http::NewKubernetesAPIClient(api_.url(), conf, api_.token_file(), api_.ca_file(),
                                                        "fernwick-test/1", 60s);
    // The rate is found by name and outlives the factories, so counts of an earlier test would
    // otherwise show up in Live. The name must be the one the factory's constructor uses.
    core::metrics::GetRate("kube_prometheus_auto_handlers_rate")->Reset();
  }
  // The factory closes just the cached client it made for itself; the client passed to it remains
  // the test's to close.
  ~PrometheusAutoFactoryTest() override { (void)kube_->Close(); }

  // The 50ms interval brings repeated scrapes within a short wait, while 5s is the limit of one
  // request.
  std::shared_ptr<pipeline::watcher::Factory> Make(bool hostNetwork = true) {
    EventAnnotations annotations;
    annotations.Type = "prom";
    annotations.Index = "metrics";
    EventFields fields;
    fields.V.insert_or_assign("cluster", std::string("c1"));
    return NewFactory(NewPipelineBuilder("prometheus-auto-metrics").SetOutputBuilder(outputs_->Get("")),
                      "kubernetes", kube_, 5s, annotations, 50ms, false, fields, hostNetwork);
  }

  // A running host-network pod on worker-1 at 127.0.0.1 with these annotations.
  static std::shared_ptr<PodInfo> Pod(std::map<std::string, std::string> annotations,
                                      std::string uid = "uid-1") {
    auto pod = std::make_shared<PodInfo>();
    pod->ID = std::move(uid);
    pod->Name = "exporter-1";
    pod->Namespace = "monitoring";
    pod->Path = "exporter-1/monitoring";
    pod->Phase = "Running";
    // The test servers answer on loopback, so this address together with a server's port leads to
    // them.
    pod->IP = "127.0.0.1";
    pod->HostNetwork = true;
    pod->NodeName = "worker-1";
    pod->Metadata.Annotations = std::move(annotations);
    pod->Metadata.Fields->V.insert_or_assign("kubernetes_pod_name", std::string("exporter-1"));
    // Clashes on purpose with the cluster field that Make sets to c1, to show which value wins.
    pod->Metadata.Fields->V.insert_or_assign("cluster", std::string("from-pod"));
    return pod;
  }

  // Builds the two annotations of a plain entry: name a and port 9100 give
  // fernwick.dev/prometheus.a-port with 9100 and fernwick.dev/prometheus.a-path with /metrics.
  // Tests add further settings by the same pattern.
  static std::map<std::string, std::string> Entry(const std::string& name, int port,
                                                  std::string path = "/metrics") {
    return {{"fernwick.dev/prometheus." + name + "-port", std::to_string(port)},
            {"fernwick.dev/prometheus." + name + "-path", std::move(path)}};
  }

  static std::map<std::string, std::string> Join(std::map<std::string, std::string> a,
                                                 const std::map<std::string, std::string>& b) {
    // insert keeps what is already there, so on a duplicate key the value of a stays.
    a.insert(b.begin(), b.end());
    return a;
  }

  // An error fails the test, but a null handler passes through, as it is the normal answer for a
  // pod that is not served; callers check for it themselves.
  std::unique_ptr<Handler> Create(pipeline::watcher::Factory& f, const std::shared_ptr<PodInfo>& pod) {
    core::Result<std::unique_ptr<Handler>> h = f.Create(pod);
    EXPECT_TRUE(h.ok()) << h.error().message();
    return h.ok() ? std::move(*h) : nullptr;
  }

  // An event's own field, else its base field.
  static const FieldValue* Find(const Event& e, const std::string& name) {
    const FieldValue* v = e.Fields.Find(name);
    return v != nullptr || e.BaseFields() == nullptr ? v : e.BaseFields()->Find(name);
  }
  static std::string Field(const Event& e, const std::string& name) {
    const FieldValue* v = Find(e, name);
    return v == nullptr || v->text() == nullptr ? "<none>" : *v->text();
  }

  // Max after Create tells how many entries went live, and Min after Close whether they were given
  // back.
  static std::optional<core::metrics::RateReport> Live() {
    return core::metrics::GetRate("kube_prometheus_auto_handlers_rate")->Get();
  }

  // The order of declaration matters: the directory must exist before the fake API that is given
  // its path, and on destruction the client goes before the API it talks to.
  fernwick::testing::TempDir dir_;
  fernwick::testing::FakeKubeApi api_;
  std::shared_ptr<kube::client::Client> kube_;
  std::shared_ptr<fernwick::testing::RecordingOutput> out_ =
      fernwick::testing::RecordingOutput::Acknowledging();
  std::shared_ptr<output::Factory> outputs_ = output::NewFactory({{"", out_}});
};

// Entry a relies on the defaults while b overrides source, index, type and host, so one handler
// shows both the inherited and the overridden annotations.
TEST_F(PrometheusAutoFactoryTest, EveryEntryOfAPodIsScrapedWithTheNodeAndPodFields) {
  HttpServer first, second;
  first.Answer("/metrics", HttpAnswer::Text(200, "first_metric 1\n"));
  second.Answer("/custom/path", HttpAnswer::Text(200, "second_metric 2\n"));
  auto annotations = Join(Entry("a", first.port()), Entry("b", second.port(), "/custom/path"));
  annotations["fernwick.dev/prometheus.b-source"] = "own-source";
  annotations["fernwick.dev/prometheus.b-index"] = "own-index";
  annotations["fernwick.dev/prometheus.b-type"] = "own-type";
  annotations["fernwick.dev/prometheus.b-host"] = "own-host";
  annotations["fernwick.dev/prometheus.b-includehelp"] = "true";
  auto factory = Make();
  EXPECT_EQ(factory->Name(), "prometheus_auto");

  std::unique_ptr<Handler> handler = Create(*factory, Pod(annotations));
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(Live()->Max, 2);
  // b no longer carries the pod's default source, so it is awaited under its own. Asking for two
  // messages from a goes beyond a single arrival.
  ASSERT_TRUE(Eventually([&] {
    return out_->messages_from("/kubernetes/uid-1").size() >= 2 && !out_->messages_from("own-source").empty();
  }));
  ASSERT_TRUE(handler->Close().ok());
  EXPECT_EQ(Live()->Min, 0) << "closing gives both entries back";
  EXPECT_EQ(first.requests().at(0).target, "/metrics");

  const Event* a = nullptr;
  const Event* b = nullptr;
  // Later events overwrite earlier ones, so a and b end up at the last event of each entry; any
  // source other than own-source counts as a.
  for (const EventPtr& e : out_->events()) (e->Annotations().Source == "own-source" ? b : a) = e.get();
  ASSERT_TRUE(a != nullptr && b != nullptr);
  EXPECT_EQ(Field(*a, "metric_name"), "first_metric");
  EXPECT_EQ(a->Annotations().Host, "worker-1");
  EXPECT_EQ(a->Annotations().Type, "prom");
  EXPECT_EQ(a->Annotations().Index, "metrics");
  EXPECT_EQ(Field(*a, "kubernetes_node_name"), "worker-1");
  EXPECT_EQ(Field(*a, "kubernetes_node_id"), "uid-node-worker-1");
  ASSERT_NE(Find(*a, "kubernetes_node_labels"), nullptr);
  // The zone label was set by the fixture; the other two come with the fake node. The order of the
  // list is left open.
  EXPECT_THAT(*Find(*a, "kubernetes_node_labels")->texts(),
              UnorderedElementsAre("kubernetes.io/hostname=worker-1", "kubernetes.io/os=linux", "zone=a"));
  EXPECT_EQ(Field(*a, "kubernetes_pod_name"), "exporter-1");
  EXPECT_EQ(Field(*a, "cluster"), "from-pod") << "the pod's own fields win";

  EXPECT_EQ(Field(*b, "metric_name"), "second_metric");
  EXPECT_EQ(b->Annotations().Host, "own-host");
  EXPECT_EQ(b->Annotations().Type, "own-type");
  EXPECT_EQ(b->Annotations().Index, "own-index");
}

TEST_F(PrometheusAutoFactoryTest, OnlyPodsWithEntriesAndOfTheFactorysNetworkGetAHandler) {
  HttpServer server;
  server.Answer("/metrics", HttpAnswer::Text(200, kMetrics));
  struct Case {
    bool factoryHostNetwork;
    bool podHostNetwork;
    bool withEntry;
    bool handler;
  };
  // The first four cases run through the combinations of the two flags with an entry present, and
  // just the equal pairs get a handler. The fifth has equal flags but no entry, which gives none
  // either.
  for (const Case& c :
       {Case{true, true, true, true}, Case{true, false, true, false}, Case{false, false, true, true},
        Case{false, true, true, false}, Case{true, true, false, false}}) {
    auto pod = Pod(c.withEntry ? Entry("m", server.port()) : std::map<std::string, std::string>{});
    pod->HostNetwork = c.podHostNetwork;
    std::unique_ptr<Handler> handler = Create(*Make(c.factoryHostNetwork), pod);
    EXPECT_EQ(handler != nullptr, c.handler) << c.factoryHostNetwork << c.podHostNetwork << c.withEntry;
    if (handler) {
      ASSERT_TRUE(handler->Close().ok());
    }
  }

  // Another kind of observed object: the cast to PodInfo gives null, and Create must answer with
  // an error rather than with the null handler used for pods it skips.
  class NotAPod final : public pipeline::watcher::ObservedObject {
    bool Equal(const ObservedObject&) const override { return false; }
    bool IsStopped() const override { return false; }
    bool NameMatch(const std::optional<core::Regexp>&) const override { return true; }
  };
  EXPECT_FALSE(Make()->Create(std::make_shared<NotAPod>()).ok());
}

// Each entry costs a client, a pipeline and a scrape each interval: a pod gets no more than the bound.
TEST_F(PrometheusAutoFactoryTest, APodsEntriesPastTheBoundAreNotScraped) {
  HttpServer server;
  std::map<std::string, std::string> annotations;
  // Each entry gets a path of its own, so the server's requests tell which entries were scraped.
  // The names are padded because entries are sorted as text: without the zero, e10 would come
  // before e2 and the cut would not fall between 31 and 32.
  for (int i = 0; i < 40; i++) {
    const std::string path = "/m" + std::to_string(i);
    server.Answer(path, HttpAnswer::Text(200, "m 1\n"));
    annotations = Join(std::move(annotations), Entry(fmt::format("e{:02}", i), server.port(), path));
  }
  ::testing::internal::CaptureStderr();
  // The factory is a temporary that is not kept past this statement, so the scrapes awaited below
  // also show that a handler works without it.
  std::unique_ptr<Handler> handler = Create(*Make(), Pod(annotations));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(Live()->Max, 32);
  // An entry may be scraped again before another's first scrape: wait for the paths, not the events.
  std::set<std::string> scraped;
  const auto scraped_paths = [&] {
    scraped.clear();
    for (const auto& r : server.requests()) scraped.insert(r.path);
    return scraped.size();
  };
  ASSERT_TRUE(Eventually([&] { return scraped_paths() >= 32; }));
  ASSERT_TRUE(handler->Close().ok());
  // The wait above proves at least 32 paths; after Close no new scrape can add one, so this proves
  // there are no more. /m31 is then the last path served and /m32 the first left out, which makes
  // 40 - 32 = 8 unread entries.
  EXPECT_EQ(scraped_paths(), 32u);
  EXPECT_EQ(scraped.count("/m31"), 1u);
  EXPECT_EQ(scraped.count("/m32"), 0u);
  EXPECT_THAT(
      log, HasSubstr("pod exporter-1/monitoring names 40 prometheus entries, more than 32; 8 of them, from "
                     "e32 on, are not read"));
}

TEST_F(PrometheusAutoFactoryTest, EntriesThatCannotBeScrapedAreSkippedButCountWhileTheHandlerLives) {
  HttpServer server;
  server.Answer("/metrics", HttpAnswer::Text(200, kMetrics));
  std::map<std::string, std::string> annotations = Entry("good", server.port());
  // From here on each entry breaks one rule of setup: no port, a port one above the highest, port
  // zero, a scheme other than http and https, and a negative interval.
  annotations["fernwick.dev/prometheus.noport-path"] = "/metrics";
  annotations["fernwick.dev/prometheus.bigport-port"] = "65536";
  annotations["fernwick.dev/prometheus.zeroport-port"] = "0";
  annotations["fernwick.dev/prometheus.file-port"] = "9100";
  annotations["fernwick.dev/prometheus.file-scheme"] = "file";
  annotations["fernwick.dev/prometheus.backwards-port"] = "9100";
  annotations["fernwick.dev/prometheus.backwards-interval"] = "-1s";
  auto factory = Make();
  ::testing::internal::CaptureStderr();
  std::unique_ptr<Handler> handler = Create(*factory, Pod(annotations));
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(handler, nullptr);
  // The good entry and the five refused ones: null places count as live as well.
  EXPECT_EQ(Live()->Max, 6);
  EXPECT_THAT(warnings, HasSubstr("port is not set for prometheus configuration, pod uid-1"));
  EXPECT_THAT(warnings, HasSubstr("port 65536 is not valid for prometheus configuration, pod uid-1"));
  EXPECT_THAT(warnings, HasSubstr("port 0 is not valid for prometheus configuration, pod uid-1"));
  EXPECT_THAT(warnings, HasSubstr("scheme file is not supported for prometheus configuration, pod uid-1"));
  EXPECT_THAT(warnings, HasSubstr("interval -1s is not valid for prometheus configuration, pod uid-1"));
  ASSERT_TRUE(Eventually([&] { return out_->published() >= 1; }));
  ASSERT_TRUE(handler->Close().ok());
  EXPECT_EQ(Live()->Min, 0);
  // The refused entries sent nothing here, so the first request is that of the good entry.
  EXPECT_EQ(server.requests().at(0).target, "/metrics");

  // A pod whose node is unknown is scraped all the same, without the node's fields; one without an address
  // yet is not scraped at all.
  out_->Clear();
  // A uid of its own gives these events another source than those of the pod before. No node named
  // gone was put into the fake API, so the lookup fails.
  auto elsewhere = Pod(Entry("good", server.port()), "uid-2");
  elsewhere->NodeName = "gone";
  ::testing::internal::CaptureStderr();
  handler = Create(*factory, elsewhere);
  auto pending = Pod(Entry("good", server.port()), "uid-3");
  pending->IP.clear();
  // The pod's single entry yields nothing, yet the handler is not null and can be closed below
  // like any other.
  std::unique_ptr<Handler> none = Create(*factory, pending);
  ASSERT_TRUE(Eventually([&] { return out_->published() >= 1; }));
  ASSERT_TRUE(handler->Close().ok());
  ASSERT_TRUE(none->Close().ok());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              AllOf(HasSubstr("failed to retrieve node gone for pod uid-2"),
                    HasSubstr("pod uid-3 has no IP address for prometheus configuration")));
  // The source on each event also shows that the pod without an address shipped nothing, as its
  // events would carry uid-3.
  for (const EventPtr& e : out_->events()) {
    EXPECT_EQ(e->Annotations().Source, "/kubernetes/uid-2");
    EXPECT_EQ(Find(*e, "kubernetes_node_name"), nullptr);
    EXPECT_EQ(Find(*e, "kubernetes_node_labels"), nullptr);
  }
}

// The pod chooses where its endpoint redirects: only its own address and port may answer for it. Anything
// else would have the daemon scrape whatever the pod's network reaches and ship it as the pod's metrics.
TEST_F(PrometheusAutoFactoryTest, RedirectsStayOnThePodsAddressAndCredentialsOutOfLogsAndEvents) {
  HttpServer elsewhere, pod_endpoint;  // another port of the same address counts as another host
  elsewhere.Answer("/metrics", HttpAnswer::Text(200, kMetrics));
  // The text of the redirect's body is a marker: it is searched for in the log lines below and
  // must not be there.
  pod_endpoint.Answer("/metrics", HttpAnswer::Text(302, "moved: private-body-text")
                                      .WithHeader("Location", elsewhere.url() + "/metrics"));
  // A relative Location stays on the same address and port, so this redirect is followed.
  pod_endpoint.Answer("/same-host", HttpAnswer::Text(302, "").WithHeader("Location", "/metrics-here"));
  pod_endpoint.Answer("/metrics-here", HttpAnswer::Text(200, "here 1\n"));
  // A scrape of away costs one request, since its redirect is refused, and one of home costs two.
  // Two scrapes of both make 2 + 4 = 6, the number of requests waited for below.
  auto annotations =
      Join(Entry("away", pod_endpoint.port()), Entry("home", pod_endpoint.port(), "/same-host"));
  // Both entries carry credentials, so the refused redirect and the followed one are both tested
  // for where these go.
  for (const char* entry : {"away", "home"}) {
    annotations[std::string("fernwick.dev/prometheus.") + entry + "-username"] = "scraper";
    annotations[std::string("fernwick.dev/prometheus.") + entry + "-password"] = "pa55word";
  }
  std::string lines;
  std::unique_ptr<Handler> handler;
  {
    // Trace is needed for the line that lists an entry's settings, the likeliest place for a
    // password to show. The inner scope ends it before the checks.
    TraceLog trace;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    handler = Create(*Make(), Pod(annotations));
    // Two scrapes of each entry: the first of each is over once the second has begun.
    ASSERT_TRUE(Eventually([&] { return pod_endpoint.request_count() >= 6 && out_->published() >= 1; }));
    ASSERT_TRUE(handler->Close().ok());
    lines = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
  const std::string basic = core::http::BasicAuthorization("scraper:pa55word");
  // Covers the request after the redirect too: on the same host the header is kept.
  for (const auto& r : pod_endpoint.requests()) EXPECT_EQ(r.headers.Get("Authorization"), basic) << r.target;

  EXPECT_THAT(lines, HasSubstr("failed to scrape prometheus metrics of pod exporter-1/monitoring. Get \"" +
                               pod_endpoint.url() + "/metrics\": redirect to another address 127.0.0.1:" +
                               std::to_string(elsewhere.port()) + " is not followed\n"));
  // Said once above the debug level, however many scrapes the redirect failed.
  size_t told = 0;
  // Visits each mention of the failure; at++ steps past the current hit so that the next search
  // doesn't find it again.
  for (size_t at = 0;
       (at = lines.find("failed to scrape prometheus metrics of pod", at)) != std::string::npos; at++) {
    // The start of the line that holds the hit. On the very first line rfind finds no line break
    // and returns npos, and adding 1 wraps that round to 0, which is right.
    const size_t line = lines.rfind('\n', at) + 1;
    if (lines.compare(line, 6, "ERROR ") == 0 || lines.compare(line, 5, "WARN ") == 0) told++;
  }
  EXPECT_EQ(told, 1u) << lines;
  EXPECT_THAT(lines, Not(HasSubstr("private-body-text")));
  EXPECT_THAT(lines, HasSubstr("Setting up collection for http://127.0.0.1:" +
                               std::to_string(pod_endpoint.port()) + "/metrics\n"));
  // The mask shows the length alone, 8 for pa55word, while the header check above proves that the
  // real password was still sent.
  EXPECT_THAT(lines, HasSubstr("Username:scraper Password:token-len-8}"));
  EXPECT_THAT(lines, Not(HasSubstr("pa55word")));
  // Leaves out the first six characters, the word Basic and its space, so the encoded credentials
  // are looked for on their own.
  EXPECT_THAT(lines, Not(HasSubstr(basic.substr(6))));
  // Without an event the loop below would check nothing and still pass.
  ASSERT_FALSE(out_->events().empty());
  for (const EventPtr& e : out_->events()) {
    EXPECT_EQ(Field(*e, "metric_name"), "here");
    EXPECT_EQ(e->Annotations().Source, "/kubernetes/uid-1");
    // An event's fields are split between its own and the shared base fields, so both sets are
    // searched.
    for (const EventFields* fields : std::initializer_list<const EventFields*>{&e->Fields, e->BaseFields()}) {
      ASSERT_NE(fields, nullptr);
      for (const auto& [name, value] : fields->V) {
        EXPECT_THAT(value.text() ? *value.text() : "", Not(HasSubstr("pa55word"))) << name;
      }
    }
  }
}

TEST_F(PrometheusAutoFactoryTest, ARedirectToAFileIsNotFollowed) {
  // Were the redirect followed, the file would be scraped.
  const std::string file = dir_.Path("metrics.prom");
  std::ofstream(file) << "from_file 1\n";
  HttpServer pod_endpoint;
  pod_endpoint.Answer("/metrics", HttpAnswer::Text(302, "").WithHeader("Location", "file://" + file));
  ::testing::internal::CaptureStderr();
  std::unique_ptr<Handler> handler = Create(*Make(), Pod(Entry("m", pod_endpoint.port())));
  // Scrapes run one after another: the first one is over once the second has begun.
  ASSERT_TRUE(pod_endpoint.WaitForRequests(2));
  ASSERT_TRUE(handler->Close().ok());
  // Another scheme is another address: refused before anything is opened.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("/metrics\": redirect to another address"));
  // The file holds a readable metric, so a followed redirect would have published an event. The
  // count is read after Close, when no scrape is left to change it.
  EXPECT_EQ(out_->published(), 0u);
}

TEST_F(PrometheusAutoFactoryTest, HttpsEndpointsAndIPv6Addresses) {
  fernwick::testing::TestCA ca(dir_.path());
  HttpServer::Options tls;
  tls.tls = ca.IssueServer("pod");
  HttpServer server(tls);
  server.Answer("/metrics", HttpAnswer::Text(200, kMetrics));
  // The test CA is not among the system's authorities: only an insecure entry gets an answer.
  auto annotations = Entry("m", server.port());
  // Written in capitals to show that the scheme's case doesn't matter.
  annotations["fernwick.dev/prometheus.m-scheme"] = "HTTPS";
  annotations["fernwick.dev/prometheus.m-insecure"] = "true";
  std::unique_ptr<Handler> handler = Create(*Make(), Pod(annotations));
  ASSERT_TRUE(Eventually([&] { return out_->published() >= 1; }));
  ASSERT_TRUE(handler->Close().ok());

  std::string lines;
  {
    TraceLog trace;
    // Loopback too, where nothing listens on that port.
    auto v6 = Pod(Entry("m", server.port()), "uid-6");
    // The colons in this address call for the bracketed form, which the expected line below shows
    // as [::1].
    v6->IP = "::1";
    ::testing::internal::CaptureStdout();
    // The line looked for is logged while Create sets up the entry, so the handler can be closed
    // at once without waiting for a scrape.
    std::unique_ptr<Handler> h = Create(*Make(), v6);
    ASSERT_TRUE(h->Close().ok());
    lines = ::testing::internal::GetCapturedStdout();
  }
  // The entry sets no scheme, hence http here although the server of that port number speaks TLS.
  EXPECT_THAT(lines, HasSubstr("Setting up collection for http://[::1]:" + std::to_string(server.port()) +
                               "/metrics\n"));
}

}  // namespace
}  // namespace fernwick::pipeline::input::prometheus
