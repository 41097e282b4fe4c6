#include "pipeline/input/kube/client/http/client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "testing/fake_kube_api.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::kube::client::http {
namespace {

using testing::FakeKubeApi;
namespace kube = testing::kube;

int64_t CounterValue(const std::string& name) { return core::metrics::GetCounter(name)->Get(); }

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

class KubeClientTest : public ::testing::Test {
 protected:
  explicit KubeClientTest(FakeKubeApi::Options options = {}) : api_(dir_.path(), std::move(options)) {
    conf_.NodeName = "node-1";
    conf_.Product = "kubetest";
    conf_.ListLimit = 100;
    conf_.Timeout = std::chrono::seconds(10);
  }

  std::shared_ptr<Client> NewClient(core::Duration ttl = std::chrono::minutes(5)) {
    core::Result<std::shared_ptr<Client>> client =
        NewKubernetesAPIClient(api_.url(), conf_, api_.token_file(), api_.ca_file(), "fernwick-test/1.0", ttl);
    EXPECT_TRUE(client.ok()) << client.error().message();
    return client.ok() ? *client : nullptr;
  }

  static std::vector<std::string> ListNames(ListWatchClient& client, std::string_view namespace_,
                                            std::string_view kind, Query& query) {
    std::vector<std::string> names;
    core::Error err = client.GetList(namespace_, kind, "v1", query, [&](std::string_view item) {
      names.push_back(FakeKubeApi::At(item, "/metadata/name"));
      return core::Error();
    });
    EXPECT_TRUE(err.ok()) << err.message();
    return names;
  }

  testing::TempDir dir_;
  FakeKubeApi api_;
  KubernetesAPIConfiguration conf_;
};

TEST_F(KubeClientTest, ReadsTheNodeOverTLSWithTheTokenAndUserAgent) {
  api_.Put(kube::Node("node-1", {{"zone", "a"}}));
  // Other tests fail on purpose: the error counter is read as a difference.
  const int64_t errors = CounterValue("kubetest_http_client_get_list_item_v1_node_error_1_counter");
  std::shared_ptr<Client> client = NewClient();
  core::Result<NodeInfo> node = client->Nodes()->GetNode();
  ASSERT_TRUE(node.ok()) << node.error().message();
  EXPECT_EQ(node->Metadata.Name, "node-1");
  EXPECT_EQ(node->Metadata.UID, "uid-node-node-1");
  EXPECT_EQ(node->Metadata.Labels.at("zone"), "a");
  EXPECT_EQ(node->Status.Allocatable.at("cpu"), "3920m");
  EXPECT_EQ(node->Status.Capacity.at("memory"), "16393216Ki");
  EXPECT_EQ(node->Status.NodeInfo.at("kernelVersion"), "6.1.0-18-amd64");
  ASSERT_EQ(node->Status.Conditions.size(), 1u);
  EXPECT_EQ(node->Status.Conditions[0].at("type"), "Ready");

  std::vector<testing::HttpRequest> requests = api_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/nodes/node-1");
  // The token file ends in a line break, which is no part of the token.
  EXPECT_EQ(requests[0].headers.Get("Authorization"), "Bearer fake-service-account-token");
  EXPECT_EQ(requests[0].headers.Get("User-Agent"), "fernwick-test/1.0");
  EXPECT_EQ(requests[0].headers.Get("Accept-Encoding"), "gzip");
  EXPECT_EQ(CounterValue("kubetest_http_client_get_list_item_v1_node_error_1_counter"), errors);
}

TEST_F(KubeClientTest, RefusesAServerItsCAHasNotSigned) {
  testing::TempDir other_dir;
  testing::TestCA other(other_dir.path(), "another CA");
  core::Result<std::shared_ptr<Client>> client =
      NewKubernetesAPIClient(api_.url(), conf_, api_.token_file(), other.ca_file(), "agent", std::chrono::minutes(1));
  ASSERT_TRUE(client.ok());
  core::Result<NodeInfo> node = (*client)->Nodes()->GetNode();
  EXPECT_FALSE(node.ok());
  EXPECT_EQ(node.error().http_status(), 0);  // no answer at all
  EXPECT_EQ(api_.requests().size(), 0u);
}

TEST_F(KubeClientTest, ConstructionFailsOnUnusableSettings) {
  WriteFile(dir_.Path("two-lines"), "token\nsecond\n");
  WriteFile(dir_.Path("carriage"), "tok\ren\n");
  struct Case {
    std::string url, token, ca;
  };
  const Case cases[] = {
      {api_.url(), dir_.Path("missing-token"), api_.ca_file()},
      {api_.url(), dir_.Path("two-lines"), api_.ca_file()},
      {api_.url(), dir_.Path("carriage"), api_.ca_file()},
      {"http://[::1", api_.token_file(), api_.ca_file()},
      {api_.url(), api_.token_file(), dir_.Path("missing-ca.pem")},
  };
  for (const Case& c : cases) {
    core::Result<std::shared_ptr<Client>> client =
        NewKubernetesAPIClient(c.url, conf_, c.token, c.ca, "agent", std::chrono::minutes(1));
    EXPECT_FALSE(client.ok()) << c.url << " " << c.token << " " << c.ca;
    // Errors about the token never quote it.
    if (!client.ok()) {
      EXPECT_EQ(client.error().message().find("second"), std::string_view::npos);
    }
  }
}

TEST_F(KubeClientTest, ReadsARotatedTokenAfterA401AndNeverLogsIt) {
  api_.Put(kube::Node("node-1"));
  std::shared_ptr<Client> client = NewClient();
  ASSERT_TRUE(client->Nodes()->GetNode().ok());

  core::log::SetLevel("trace");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  api_.SetToken("rotated-token-4711");
  core::Result<NodeInfo> node = client->Nodes()->GetNode();
  // A token the server refuses and the file still holds: the 401 comes back, with its Status.
  api_.SetToken("only-the-server-knows", /*write_file=*/false);
  core::Result<NodeInfo> refused = client->Nodes()->GetNode();
  std::string logged = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  core::log::SetLevel("info");

  ASSERT_TRUE(node.ok()) << node.error().message();
  std::vector<testing::HttpRequest> requests = api_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].headers.Get("Authorization"), "Bearer fake-service-account-token");
  EXPECT_EQ(requests[2].headers.Get("Authorization"), "Bearer rotated-token-4711");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().http_status(), 401);
  EXPECT_NE(refused.error().http_body().find("\"reason\":\"Unauthorized\""), std::string_view::npos);
  EXPECT_FALSE(logged.empty());
  EXPECT_EQ(logged.find("rotated-token-4711"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("fake-service-account-token"), std::string::npos) << logged;
}

TEST_F(KubeClientTest, CountsFailuresOfGetListItemByKind) {
  api_.server().Answer("/api/v1/nodes/garbled", testing::HttpAnswer::Json(200, "{\"metadata\":"));
  std::shared_ptr<Client> client = NewClient();
  const std::string stem = "kubetest_http_client_get_list_item_v1_node_error_";
  struct Case {
    std::string name;
    int fail_status;  // 0: none
    std::vector<int> counted;
  };
  const Case cases[] = {
      {"absent", 0, {1, 4}},
      {"busy", 503, {1, 3}},
      {"garbled", 0, {2}},
      {"..", 0, {1, 4}},
  };
  for (const Case& c : cases) {
    int64_t before[5];
    for (int i = 1; i <= 4; i++) before[i] = CounterValue(stem + std::to_string(i) + "_counter");
    if (c.fail_status != 0) api_.FailNext(c.fail_status);
    core::Result<NodeInfo> node = client->Nodes()->GetNodeByName(c.name);
    EXPECT_FALSE(node.ok()) << c.name;
    for (int i = 1; i <= 4; i++) {
      bool want = std::find(c.counted.begin(), c.counted.end(), i) != c.counted.end();
      EXPECT_EQ(CounterValue(stem + std::to_string(i) + "_counter") - before[i], want ? 1 : 0)
          << c.name << " error " << i;
    }
  }
  // The refused name never reached the server.
  EXPECT_TRUE(api_.RequestsTo("/api/v1/nodes/..").empty());
}

TEST_F(KubeClientTest, ListsPageByPageWithTheContinueToken) {
  for (int i = 0; i < 5; i++) api_.Put(kube::Pod({.namespace_ = "web", .name = "pod-" + std::to_string(i)}));
  api_.Put(kube::Pod({.namespace_ = "other", .name = "elsewhere"}));
  conf_.ListLimit = 2;
  std::shared_ptr<Client> client = NewClient();

  Query query;
  std::vector<size_t> requests_seen;
  core::Error err = client->GetList("web", "Pod", "v1", query, [&](std::string_view) {
    requests_seen.push_back(api_.requests().size());
    return core::Error();
  });
  ASSERT_TRUE(err.ok()) << err.message();
  // Every item of a page is handed over before the next page is asked for.
  EXPECT_EQ(requests_seen, (std::vector<size_t>{1, 1, 2, 2, 3}));
  std::vector<testing::HttpRequest> requests = api_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/api/v1/namespaces/web/pods?limit=2");
  EXPECT_EQ(requests[1].target, "/api/v1/namespaces/web/pods?continue=page%3A2&limit=2");
  EXPECT_EQ(requests[2].target, "/api/v1/namespaces/web/pods?continue=page%3A4&limit=2");
  EXPECT_EQ(FirstValue(query, "limit"), "2");

  // A limit of the caller's own stays; all namespaces with an empty one.
  Query own{{"limit", {"10"}}};
  EXPECT_EQ(ListNames(*client, "", "Pod", own).size(), 6u);
  EXPECT_EQ(api_.requests().back().target, "/api/v1/pods?limit=10");
  // Selectors pass through.
  Query selected{{"fieldSelector", {"metadata.name=pod-3"}}};
  EXPECT_EQ(ListNames(*client, "web", "Pod", selected), (std::vector<std::string>{"pod-3"}));
}

TEST_F(KubeClientTest, StopsAListAtTheFirstFailure) {
  for (int i = 0; i < 3; i++) api_.Put(kube::Pod({.name = "pod-" + std::to_string(i)}));
  conf_.ListLimit = 1;
  std::shared_ptr<Client> client = NewClient();
  const std::string stem = "kubetest_http_client_get_list_v1_Pod_error_";
  auto counts = [&] {
    std::vector<int64_t> v;
    for (int i = 1; i <= 4; i++) v.push_back(CounterValue(stem + std::to_string(i) + "_counter"));
    return v;
  };

  std::vector<int64_t> before = counts();
  Query query;
  int calls = 0;
  core::Error err = client->GetList("default", "Pod", "v1", query, [&](std::string_view) {
    calls++;
    return core::Error("enough");
  });
  EXPECT_EQ(err.message(), "enough");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(api_.requests().size(), 1u);
  EXPECT_EQ(counts(), (std::vector<int64_t>{before[0], before[1], before[2], before[3] + 1}));

  // An expired continuation ends the list with the server's answer; a body that is no list counts 2 and 3.
  before = counts();
  api_.FailNext(410, 1, "/api/v1/namespaces/default/pods");
  Query again;
  EXPECT_EQ(client->GetList("default", "Pod", "v1", again, [](std::string_view) { return core::Error(); })
                .http_status(),
            410);
  api_.server().Answer("/api/v1/namespaces/broken/pods", testing::HttpAnswer::Json(200, "[garbage"));
  Query broken;
  EXPECT_FALSE(client->GetList("broken", "Pod", "v1", broken, [](std::string_view) { return core::Error(); }).ok());
  EXPECT_EQ(counts(), (std::vector<int64_t>{before[0] + 1, before[1] + 1, before[2] + 1, before[3]}));
}

class GzipKubeClientTest : public KubeClientTest {
 protected:
  GzipKubeClientTest() : KubeClientTest(FakeKubeApi::Options{.gzip = true}) {}
};

TEST_F(GzipKubeClientTest, DecodesGzipAnswersAndCachesThem) {
  api_.Put(kube::Namespace("web", {{"fernwick.dev/index", "web-logs"}}));
  api_.Put(kube::Pod({.namespace_ = "web", .name = "pod-a"}));
  std::shared_ptr<Client> client = NewClient();
  Query query;
  EXPECT_EQ(ListNames(*client, "web", "Pod", query), (std::vector<std::string>{"pod-a"}));

  std::shared_ptr<ListWatchClient> cached = client->WithCache();
  std::string first, second;
  auto get = [&](std::string* out) {
    return cached->GetListItem("", "Namespace", "v1", "web", [&](std::string_view body) {
      *out = FakeKubeApi::At(body, "/metadata/annotations/fernwick.dev~1index");
      return core::Error();
    });
  };
  ASSERT_TRUE(get(&first).ok());
  size_t sent = api_.requests().size();
  ASSERT_TRUE(get(&second).ok());
  EXPECT_EQ(first, "web-logs");
  EXPECT_EQ(second, "web-logs");
  EXPECT_EQ(api_.requests().size(), sent);  // from memory

  // A watch through the cached lister streams as ever instead of waiting for the end of its body.
  Query watch_query;
  core::Result<std::unique_ptr<WatchResponse>> watch = cached->WatchList("web", "Pod", "v1", watch_query);
  ASSERT_TRUE(watch.ok()) << watch.error().message();
  core::Result<WatchRecord> record = (*watch)->Next();
  ASSERT_TRUE(record.ok()) << record.error().message();
  EXPECT_EQ(FakeKubeApi::Summary(record->text), "ADDED Pod web/pod-a");
  EXPECT_TRUE((*watch)->Close().ok());
  EXPECT_TRUE(cached->Close().ok());
}

TEST_F(KubeClientTest, LooksUpServicesAndEndpointsInTheirNamespace) {
  WriteFile(dir_.Path("namespace"), "monitoring\n");
  api_.Put(kube::Service("monitoring", "metrics", "10.96.0.20", {{53, "UDP"}, {9100, "TCP"}, {9200, "TCP"}}));
  api_.Put(kube::Service("monitoring", "headless", "None", {{80, "TCP"}}));
  api_.Put(kube::Service("monitoring", "dns", "10.96.0.10", {{53, "UDP"}}));
  api_.Put(kube::Service("default", "elsewhere", "10.96.0.30", {{80, "TCP"}}));
  api_.Put(kube::Endpoints("monitoring", "metrics",
                           {{{"10.244.0.5", "10.244.1.7"}, {{80, "TCP"}, {53, "UDP"}, {443, "TCP"}}},
                            {{"10.244.2.9"}, {{8080, "TCP", "web"}}}}));
  std::shared_ptr<Client> client = NewClient();
  std::shared_ptr<ListService> services = client->Services();
  EXPECT_EQ(services->GetService("metrics"), "10.96.0.20:9100");
  EXPECT_EQ(services->GetService("headless"), "");
  EXPECT_EQ(services->GetService("dns"), "");
  EXPECT_EQ(services->GetService("elsewhere"), "");
  EXPECT_EQ(services->GetService("absent"), "");
  EXPECT_EQ(services->GetService("../../secrets"), "");
  EXPECT_EQ(api_.requests()[0].path, "/api/v1/namespaces/monitoring/services/metrics");

  std::shared_ptr<ListEndpoint> endpoints = client->Endpoints();
  EXPECT_EQ(endpoints->GetEndpoint("metrics", ""),
            (std::vector<std::string>{"10.244.0.5:80", "10.244.1.7:80", "10.244.0.5:443", "10.244.1.7:443",
                                      "10.244.2.9:8080"}));
  EXPECT_EQ(endpoints->GetEndpoint("metrics", "443"), (std::vector<std::string>{"10.244.0.5:443", "10.244.1.7:443"}));
  EXPECT_EQ(endpoints->GetEndpoint("metrics", "web"), std::vector<std::string>{});
  EXPECT_EQ(api_.requests().back().path, "/api/v1/namespaces/monitoring/endpoints/metrics");

  int64_t warnings = CounterValue("logger_warn_counter");
  EXPECT_EQ(endpoints->GetEndpoint("absent", ""), std::vector<std::string>{});
  EXPECT_EQ(CounterValue("logger_warn_counter"), warnings);
  api_.FailNext(500);
  EXPECT_EQ(endpoints->GetEndpoint("metrics", ""), std::vector<std::string>{});
  EXPECT_EQ(CounterValue("logger_warn_counter"), warnings + 1);
}

TEST_F(KubeClientTest, LooksUpServicesInTheDefaultNamespaceWithoutANamespaceFile) {
  api_.Put(kube::Service("default", "web", "10.96.0.30", {{8080, "TCP"}}));
  EXPECT_EQ(NewClient()->Services()->GetService("web"), "10.96.0.30:8080");
  conf_.Namespace = "No Namespace";
  EXPECT_FALSE(NewKubernetesAPIClient(api_.url(), conf_, api_.token_file(), api_.ca_file(), "a", {}).ok());
}

TEST_F(KubeClientTest, WatchesAskTheServerToEndBeforeTheClientWould) {
  api_.Put(kube::Pod({.name = "pod-a"}));
  struct Case {
    core::Duration timeout;
    Query query;
    std::string want;
  };
  std::vector<Case> cases = {
      {std::chrono::seconds(10), {}, "timeoutSeconds=8&watch=1"},
      {std::chrono::seconds(90), {}, "timeoutSeconds=72&watch=1"},
      {std::chrono::seconds(1), {}, "timeoutSeconds=1&watch=1"},
      {core::Duration::zero(), {}, "timeoutSeconds=24&watch=1"},
      {std::chrono::seconds(10), {{"timeoutSeconds", {"600"}}, {"watch", {"0"}}}, "timeoutSeconds=600&watch=1"},
  };
  for (Case& c : cases) {
    conf_.Timeout = c.timeout;
    std::shared_ptr<Client> client = NewClient();
    core::Result<std::unique_ptr<WatchResponse>> watch = client->WatchList("default", "Pod", "v1", c.query);
    ASSERT_TRUE(watch.ok()) << watch.error().message();
    EXPECT_EQ(api_.requests().back().query, c.want);
    EXPECT_EQ(EncodeQuery(c.query), c.want);
    EXPECT_TRUE((*watch)->Close().ok());
  }
}

TEST_F(KubeClientTest, AWatchOutlivesTheRequestTimeout) {
  conf_.Timeout = std::chrono::seconds(1);
  std::shared_ptr<Client> client = NewClient();
  Query query{{"timeoutSeconds", {"10"}}};
  core::Result<std::unique_ptr<WatchResponse>> watch = client->WatchList("default", "Pod", "v1", query);
  ASSERT_TRUE(watch.ok());
  ASSERT_TRUE(api_.WaitWatches(1, "pods"));
  // Past the one-second limit of ordinary requests, the watch still delivers.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  api_.Put(kube::Pod({.name = "late"}));
  core::Result<WatchRecord> record = (*watch)->Next();
  ASSERT_TRUE(record.ok()) << record.error().message();
  EXPECT_EQ(FakeKubeApi::Summary(record->text), "ADDED Pod default/late");
}

TEST_F(KubeClientTest, WatchRecordsAreFramedAndAClosedWatchEnds) {
  api_.Put(kube::Pod({.name = "pod-a"}));
  std::shared_ptr<Client> client = NewClient();
  Query query;
  core::Result<std::unique_ptr<WatchResponse>> opened = client->WatchList("default", "Pod", "v1", query);
  ASSERT_TRUE(opened.ok());
  std::unique_ptr<WatchResponse> watch = std::move(*opened);
  core::Result<WatchRecord> first = watch->Next();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(FakeKubeApi::Summary(first->text), "ADDED Pod default/pod-a");
  // What the stream reads of a record before anyone decodes it.
  EXPECT_EQ(first->head.type, "ADDED");
  EXPECT_EQ(DescribeObject(first->head),
            "Pod default/pod-a (uid " + FakeKubeApi::At(first->text, "/object/metadata/uid") + ")");
  api_.SplitChanges(true);
  api_.Put(kube::Pod({.name = "pod-b"}));
  EXPECT_EQ(FakeKubeApi::Summary(watch->Next()->text), "ADDED Pod default/pod-b");

  // Close from another task wakes the Next blocked on the idle stream.
  std::future<core::Result<WatchRecord>> blocked =
      std::async(std::launch::async, [&] { return watch->Next(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // most likely blocked by now
  EXPECT_TRUE(watch->Close().ok());
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(blocked.get().ok());
  EXPECT_FALSE(watch->Next().ok());

  // The end of the body is the end-of-stream error, from then on.
  Query again;
  opened = client->WatchList("default", "Pod", "v1", again);
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE((*opened)->Next().ok());
  ASSERT_TRUE((*opened)->Next().ok());
  api_.EndWatches();
  EXPECT_TRUE(IsEndOfStream((*opened)->Next().error()));
  EXPECT_TRUE(IsEndOfStream((*opened)->Next().error()));
}

TEST_F(KubeClientTest, AFailedWatchIsCounted) {
  std::shared_ptr<Client> client = NewClient();
  const std::string stem = "kubetest_http_client_watch_list_v1_Pod_";
  int64_t opened = CounterValue(stem + "counter");
  int64_t failed = CounterValue(stem + "error_1_counter");
  api_.FailNext(403);
  Query query;
  core::Result<std::unique_ptr<WatchResponse>> watch = client->WatchList("default", "Pod", "v1", query);
  ASSERT_FALSE(watch.ok());
  EXPECT_EQ(watch.error().http_status(), 403);
  EXPECT_EQ(CounterValue(stem + "counter"), opened + 1);
  EXPECT_EQ(CounterValue(stem + "error_1_counter"), failed + 1);
}

}  // namespace
}  // namespace fernwick::pipeline::input::kube::client::http
