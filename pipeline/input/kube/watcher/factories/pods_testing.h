// Pods as the pods stream builds them, for the tests of the per-pod statistics factories.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/input/kube/client/pod_info.h"

namespace fernwick::pipeline::input::kube::watcher::factories::testpods {

struct TestContainer {
  std::string id;
  std::string name;
  int32_t pid = 0;
  client::ResourceFigures limits;
  client::ResourceFigures requests;
};

// A running pod web-1 of namespace shop on a node of type kubernetes; each container carries the fields
// "kubernetes_container_name" and "kubernetes_container_id", the pod the field "kubernetes_pod_name".
inline std::shared_ptr<client::PodInfo> Pod(std::string uid, const std::vector<TestContainer>& containers,
                                            std::map<std::string, std::string> annotations = {}) {
  auto pod = std::make_shared<client::PodInfo>();
  pod->ID = std::move(uid);
  pod->Name = "web-1";
  pod->Namespace = "shop";
  pod->Phase = "Running";
  pod->Metadata.Annotations = std::move(annotations);
  pod->Metadata.Fields->V.insert_or_assign("kubernetes_pod_name", std::string("web-1"));
  for (const TestContainer& t : containers) {
    client::ContainerInfo c;
    c.Runtime = "docker";
    c.ID = t.id;
    c.Name = t.name;
    c.Pid = t.pid;
    c.State = "Running";
    c.Limits = t.limits;
    c.Requests = t.requests;
    auto fields = std::make_shared<EventFields>();
    fields->V.insert_or_assign("kubernetes_container_name", t.name);
    fields->V.insert_or_assign("kubernetes_container_id", t.id);
    c.StatFields = fields;
    auto own = std::make_shared<EventFields>(fields->Clone());
    c.Fields = std::move(own);
    pod->Containers.emplace(t.id, std::move(c));
  }
  return pod;
}

}  // namespace fernwick::pipeline::input::kube::watcher::factories::testpods
