/*
 * Checks the pod's change detection, its stop rule, its cached settings and its identity, without
 * any API server. Most tests start from Pod(), which builds a new but identical pod at each call,
 * and then alter one aspect of it. The comparison and stop tests run tables of cases and put the
 * case into the failure message, since one loop serves them all.
 */
#include "pipeline/input/kube/client/pod_info.h"

#include <gtest/gtest.h>

#include <functional>

namespace fernwick::pipeline::input::kube::client {
namespace {

// Sets just the ID and the state, the two things about a container that Equal and IsStopped look
// at.
ContainerInfo Container(std::string id, std::string state) {
  ContainerInfo c;
  c.ID = std::move(id);
  c.State = std::move(state);
  return c;
}

// What a namespace with these labels gives its pods.
std::shared_ptr<const EventFields> NamespaceFields(std::vector<std::string> labels) {
  // A new object at each call, so two pods with the same labels hold different pointers to equal
  // fields. This is what shows that Equal compares content.
  auto fields = std::make_shared<EventFields>();
  fields->V.insert_or_assign("kubernetes_namespace", "shop");
  fields->V.insert_or_assign("kubernetes_namespace_labels", std::move(labels));
  return fields;
}

// A running pod of a namespace with one label, with two annotations, one container and one volume.
std::shared_ptr<PodInfo> Pod() {
  auto pod = std::make_shared<PodInfo>();
  pod->ID = "uid-1";
  pod->Name = "web-1";
  pod->IP = "10.0.0.1";
  pod->Phase = "Running";
  // One annotation is for the whole pod and one for the container "app"; the settings test relies
  // on having both kinds.
  pod->Metadata.Annotations = {{"fernwick.dev/index", "web"}, {"fernwick.dev/app--logs-index", "app"}};
  pod->Containers["c1"] = Container("c1", "Running");
  pod->Volumes["data"] = VolumeInfo{.Name = "data", .Type = "emptyDir"};
  pod->Namespace = "shop";
  pod->NamespaceFields = NamespaceFields({"team=blue"});
  return pod;
}

// Each case builds two identical pods, alters one or both, and asks the newer about the older.
TEST(PodInfoTest, EqualComparesOnlyWhatChangesCollection) {
  struct Case {
    std::string what;
    std::function<void(PodInfo&)> change;
    bool equal;
    // Does nothing by default, so that most cases start from the unaltered Pod(). It lets a case
    // put the older pod in a state that Pod() does not give, such as one without namespace fields.
    std::function<void(PodInfo&)> before = [](PodInfo&) {};  // what the pod was set up with, if other
  };
  const Case cases[] = {
      {"a new IP, resource version and restart count", [](PodInfo& p) {
         // All four are left out of the comparison, so changing them together must still give
         // equal pods.
         p.IP = "10.0.0.2";
         p.ResourceVersion = "99";
         p.Containers["c1"].RestartCount = 3;
         p.Containers["c1"].Pid = 42;
       }, true},
      {"annotations in another order", [](PodInfo& p) {
         // The map sorts its keys whatever the order of insertion, so filling it backwards gives
         // the same content.
         std::map<std::string, std::string> again(p.Metadata.Annotations.rbegin(), p.Metadata.Annotations.rend());
         p.Metadata.Annotations = again;
       }, true},
      {"another phase", [](PodInfo& p) { p.Phase = "Succeeded"; }, false},
      {"another ID", [](PodInfo& p) { p.ID = "uid-2"; }, false},
      {"a config hash earned", [](PodInfo& p) { p.ConfigHash = "0123456789abcdef0123456789abcdef"; }, false},
      {"an annotation more", [](PodInfo& p) { p.Metadata.Annotations["fernwick.dev/x"] = "1"; }, false},
      {"an annotation value", [](PodInfo& p) { p.Metadata.Annotations["fernwick.dev/index"] = "db"; }, false},
      {"an annotation renamed", [](PodInfo& p) {
         // One key goes and another comes, so the count stays at two and the size check passes.
         // The difference must be found by key.
         p.Metadata.Annotations.erase("fernwick.dev/index");
         p.Metadata.Annotations["fernwick.dev/source"] = "web";
       }, false},
      {"a new container ID", [](PodInfo& p) {
         // The count stays at one here too, which leaves the lookup by container ID to tell the
         // pods apart.
         p.Containers.clear();
         p.Containers["c2"] = Container("c2", "Running");
       }, false},
      {"a container state", [](PodInfo& p) { p.Containers["c1"].State = "Terminated"; }, false},
      {"a container more", [](PodInfo& p) { p.Containers["c2"] = Container("c2", "Running"); }, false},
      {"a volume renamed", [](PodInfo& p) {
         // Same type and same count, so the name is all that differs.
         p.Volumes.clear();
         p.Volumes["logs"] = VolumeInfo{.Name = "logs", .Type = "emptyDir"};
       }, false},
      // The namespace read again within its time to live or after it, alike.
      {"the namespace's fields read again",
       [](PodInfo& p) { p.NamespaceFields = NamespaceFields({"team=blue"}); }, true},
      {"the namespace's labels changed",
       [](PodInfo& p) { p.NamespaceFields = NamespaceFields({"team=red"}); }, false},
      {"the namespace reads where it could not before", [](PodInfo&) {}, false,
       [](PodInfo& p) { p.NamespaceFields = nullptr; }},
      // Not being able to read it tells nothing new of it: the pod keeps what it was set up with.
      {"the namespace cannot be read now", [](PodInfo& p) { p.NamespaceFields = nullptr; }, true},
  };
  for (const Case& c : cases) {
    std::shared_ptr<PodInfo> before = Pod();
    std::shared_ptr<PodInfo> after = Pod();
    c.before(*before);
    c.change(*after);
    // The newer pod is the one asked. Fields missing in `before` and present in `after` make a
    // difference, while the reverse does not, so swapping the two would break both of those cases.
    EXPECT_EQ(after->Equal(*before), c.equal) << c.what;
  }
}

TEST(PodInfoTest, IsStopped) {
  struct Case {
    std::string phase;
    std::vector<std::string> states;
    bool stopped;
  };
  // The first two cases show that a final phase wins over a container still running. The case with
  // no states covers a pod without containers, which counts as stopped, and the mixed one shows
  // that a single running container is enough to keep the pod going.
  const Case cases[] = {
      {"Failed", {"Running"}, true},      {"Succeeded", {"Running"}, true},
      {"Running", {"Terminated", "Terminated"}, true}, {"Running", {}, true},
      {"Running", {"Terminated", "Running"}, false},   {"Pending", {"Waiting"}, false},
  };
  for (const Case& c : cases) {
    PodInfo pod;
    pod.Phase = c.phase;
    // The index serves as the container ID, so that two containers in the same state stay separate
    // entries in the map.
    for (size_t i = 0; i < c.states.size(); i++) pod.Containers[std::to_string(i)] = Container(std::to_string(i), c.states[i]);
    EXPECT_EQ(pod.IsStopped(), c.stopped) << c.phase << " " << ::testing::PrintToString(c.states);
  }
}

TEST(PodInfoTest, SettingsAreParsedOnceAndContainersInheritThePods) {
  std::shared_ptr<PodInfo> pod = Pod();
  const Definition& app = pod->GetContainerConfiguration("app");
  const Definition& other = pod->GetContainerConfiguration("sidecar");
  // Addresses are compared, not values: "sidecar" has no annotation of its own, so it must get the
  // pod's very object and not a copy.
  EXPECT_EQ(&other, &pod->GetConfiguration().at(""));
  // Two calls returning the same address show that the map is a cached member; they do not count
  // the parses.
  EXPECT_EQ(&pod->GetConfiguration(), &pod->GetConfiguration());
  ASSERT_TRUE(app.Logs.Index.has_value());
  EXPECT_EQ(*app.Logs.Index, "app");
  // "sidecar" reads the pod-wide index "web", while "app" above has its own log index.
  ASSERT_TRUE(other.Index.has_value());
  EXPECT_EQ(*other.Index, "web");
}

TEST(PodInfoTest, GetIDIsTheConfigHashWhereThePodHoldsOne) {
  // No ConfigHash is set by Pod(), so the identity starts out as the uid.
  std::shared_ptr<PodInfo> pod = Pod();
  pod->Metadata.Annotations[std::string(kConfigHashAnnotation)] = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(pod->GetID(), "uid-1");  // an annotation alone earns nothing
  pod->ConfigHash = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(pod->GetID(), "0123456789abcdef0123456789abcdef");
}

}  // namespace
}  // namespace fernwick::pipeline::input::kube::client
