/*
 * Tests the path builders with two tables, one of inputs with the exact path expected and one of
 * inputs that must fail with kInvalid. The checks are not called directly but exercised through
 * ListPath and ObjectPath.
 */
#include "pipeline/input/kube/client/http/rest_path.h"

#include <gtest/gtest.h>

namespace fernwick::pipeline::input::kube::client::http {
namespace {

TEST(RestPathTest, BuildsPathsOfListsAndObjects) {
  struct Case {
    std::string namespace_, kind, version, name, want;
  };
  // The rows cover kinds in lower and mixed case, plurals such as "ingresses" and
  // "networkpolicies", versions with and without a group, and a name whose space becomes "%20".
  const Case cases[] = {
      {"", "node", "v1", "", "/api/v1/nodes"},
      {"kube-system", "Pod", "v1", "", "/api/v1/namespaces/kube-system/pods"},
      {"", "Ingress", "extensions/v1beta1", "", "/apis/extensions/v1beta1/ingresses"},
      {"", "Namespace", "v1", "", "/api/v1/namespaces"},
      {"", "endpoint", "v1", "", "/api/v1/endpoints"},
      {"", "Deployment", "apps/v1", "", "/apis/apps/v1/deployments"},
      {"", "NetworkPolicy", "networking.k8s.io/v1", "", "/apis/networking.k8s.io/v1/networkpolicies"},
      {"", "Gateway", "gateway.networking.k8s.io/v1", "", "/apis/gateway.networking.k8s.io/v1/gateways"},
      {"", "configuration", "fernwick.dev/v1", "", "/apis/fernwick.dev/v1/configurations"},
      {"", "node", "v1", "node-1", "/api/v1/nodes/node-1"},
      {"web", "service", "v1", "front end", "/api/v1/namespaces/web/services/front%20end"},
      {"default", "Event", "v1", "web-1.17a8c0f2e5d4b3a1", "/api/v1/namespaces/default/events/web-1.17a8c0f2e5d4b3a1"},
  };
  for (const Case& c : cases) {
    // An empty name marks a row for ListPath, since ObjectPath would refuse it.
    core::Result<std::string> got =
        c.name.empty() ? ListPath(c.namespace_, c.kind, c.version) : ObjectPath(c.namespace_, c.kind, c.version, c.name);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(got.ok()) << c.want << ": " << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RestPathTest, RefusesSegmentsThatWouldLeaveTheirPlace) {
  struct Case {
    std::string namespace_, kind, version, name;
  };
  // Each row has one bad part and is otherwise valid, so a failure points at a single check. For
  // example, "apps/../v1" splits into the valid group "apps" and the version "../v1", which is no
  // label.
  const Case cases[] = {
      {"", "node", "v1", ".."},
      {"", "node", "v1", "."},
      {"", "node", "v1", "a/b"},
      {"", "node", "v1", "a%2Fb"},
      {"", "node", "v1", "a\nb"},
      {"..", "Pod", "v1", "x"},
      {"kube-system/secrets", "Pod", "v1", "x"},
      {"Default", "Pod", "v1", "x"},
      {"", "", "v1", "x"},
      {"", "pods/../secrets", "v1", "x"},
      {"", "Pod", "../v1", "x"},
      {"", "Pod", "apps/../v1", "x"},
      {"", "Pod", "apps/v1/x", "x"},
      {"", "Pod", "", "x"},
  };
  for (const Case& c : cases) {
    core::Result<std::string> got = ObjectPath(c.namespace_, c.kind, c.version, c.name);
    // If a row is accepted by mistake, the message shows the path that was built.
    EXPECT_TRUE(got.error().Is(core::ErrorKind::kInvalid))
        << c.namespace_ << "|" << c.kind << "|" << c.version << "|" << c.name << " gave " << got.value_or("");
  }
}

}  // namespace
}  // namespace fernwick::pipeline::input::kube::client::http
