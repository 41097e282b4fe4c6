#include "testing/fake_kube_api.h"

#include <gtest/gtest.h>

#include "core/http/client.h"
#include "core/http/reader.h"
#include "testing/temp_dir.h"

namespace fernwick::testing {
namespace {

struct ApiReply {
  int status = 0;
  std::string body;
};

class FakeKubeApiTest : public ::testing::Test {
 protected:
  FakeKubeApiTest() : api_(dir_.path()) {
    core::http::ClientConfiguration conf;
    conf.Url = core::http::URL::Parse(api_.url()).value();
    conf.CAPath = api_.ca_file();
    client_ = core::http::NewClient(conf).value();
  }

  ApiReply Get(const std::string& target, const std::string& token = "fake-service-account-token") {
    core::http::ClientRequest req;
    req.Url = core::http::URL::Parse(target).value();
    req.Headers.Set("Authorization", "Bearer " + token);
    req.SkipCheckStatus = true;
    auto resp = client_->Do(req).value();
    ApiReply r{resp->Raw()->StatusCode, resp->BodyText().value()};
    (void)resp->Close();
    return r;
  }

  TempDir dir_;
  FakeKubeApi api_;
  std::shared_ptr<core::http::Client> client_;
};

TEST_F(FakeKubeApiTest, AnswersAsTheAPIServerDoes) {
  api_.Put(kube::Pod({.namespace_ = "web", .name = "a", .labels = {{"app", "web"}}}));
  api_.Put(kube::Pod({.namespace_ = "web", .name = "b", .node = "node-2", .labels = {{"app", "db"}}}));
  api_.Put(kube::Node("node-1"));
  struct Case {
    std::string target;
    int status;
    std::string names;  // the names of the items, or of the object, or the Status reason
  };
  const Case cases[] = {
      {"/api/v1/namespaces/web/pods", 200, "a b"},
      {"/api/v1/pods?labelSelector=app%3Dweb", 200, "a"},
      {"/api/v1/pods?labelSelector=app%21%3Dweb", 200, "b"},
      {"/api/v1/pods?fieldSelector=spec.nodeName%3Dnode-2", 200, "b"},
      {"/api/v1/namespaces/web/pods/a", 200, "a"},
      {"/api/v1/nodes/node-1", 200, "node-1"},
      {"/api/v1/pods/a", 404, "NotFound"},               // a namespaced object has no path outside its namespace
      {"/api/v1/namespaces/web/nodes/node-1", 404, "NotFound"},
      {"/api/v1/namespaces/web/pods/c", 404, "NotFound"},
      {"/api/v1/namespaces/web/pods?limit=1&continue=bogus", 410, "Expired"},
  };
  for (const Case& c : cases) {
    ApiReply r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    std::string names;
    if (r.status != 200) {
      names = FakeKubeApi::At(r.body, "/reason");
      EXPECT_EQ(FakeKubeApi::At(r.body, "/kind"), "Status");
    } else if (!FakeKubeApi::At(r.body, "/items").empty()) {
      for (int i = 0; !FakeKubeApi::At(r.body, "/items/" + std::to_string(i)).empty(); i++) {
        names += (i > 0 ? " " : "") + FakeKubeApi::At(r.body, "/items/" + std::to_string(i) + "/metadata/name");
      }
    } else {
      names = FakeKubeApi::At(r.body, "/metadata/name");
    }
    EXPECT_EQ(names, c.names) << c.target;
  }
  ApiReply refused = Get("/api/v1/nodes/node-1", "wrong");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(FakeKubeApi::At(refused.body, "/code"), "401");
}

TEST_F(FakeKubeApiTest, AWatchFromAResourceVersionSendsOnlyLaterChanges) {
  api_.Put(kube::Pod({.name = "a"}));
  std::string version = api_.Put(kube::Pod({.name = "b"}));
  api_.Put(kube::Pod({.name = "a", .phase = "Failed"}));
  api_.Delete("v1", "Pod", "default", "b");

  core::http::ClientRequest req;
  req.Url = core::http::URL::Parse("/api/v1/namespaces/default/pods?watch=1&resourceVersion=" + version).value();
  req.Headers.Set("Authorization", "Bearer fake-service-account-token");
  auto resp = client_->Do(req).value();
  core::http::LineReader lines(*resp->BodyReader().value());
  std::vector<std::string> got;
  std::string_view line;
  for (int i = 0; i < 2 && lines.ReadLine(&line).value(); i++) got.push_back(FakeKubeApi::Summary(line));
  EXPECT_EQ(got, (std::vector<std::string>{"MODIFIED Pod default/a", "DELETED Pod default/b"}));
  (void)resp->Close();
}

}  // namespace
}  // namespace fernwick::testing
