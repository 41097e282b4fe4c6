// The typed lookups: nodes, namespaces, services and endpoints.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "pipeline/input/kube/client/http/annotations.h"
#include "pipeline/input/kube/client/http/list_client.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/input/json_member.h"

namespace fernwick::pipeline::input::kube::client::http {
namespace {

// The lookup holds a shared pointer to the client, so it stays usable after the caller has dropped
// its own handle. Nodes belong to no namespace in Kubernetes, hence the empty first argument to
// GetListItem.
class ListNodeImpl final : public ListNode {
 public:
  explicit ListNodeImpl(std::shared_ptr<ListClientImpl> client) : client_(std::move(client)) {}

  // NodeName is not checked here: an empty one is passed on as it is.
  core::Result<NodeInfo> GetNode() override { return GetNodeByName(client_->configuration().NodeName); }

  core::Result<NodeInfo> GetNodeByName(std::string_view name) override {
    NodeInfo node;
    // The callback fills `node` by reference while GetListItem runs; a body that does not decode
    // comes back as the callback's error, so `node` is read only after `err` has been checked.
    core::Error err = client_->GetListItem("", "node", "v1", name, [&](std::string_view body) {
      FW_ASSIGN_OR_RETURN(node, NodeInfo::Decode(body));
      return core::Error();
    });
    if (!err.ok()) return err;
    return node;
  }

 private:
  std::shared_ptr<ListClientImpl> client_;
};

class listNamespace final : public ListNamespace {
 public:
  explicit listNamespace(std::shared_ptr<ListClientImpl> client) : client_(std::move(client)) {}

  core::Result<std::shared_ptr<const NamespaceInfo>> GetNamespace(std::string_view name) override {
    // These outlive the callback on purpose: it only copies the wanted members out of the JSON
    // document, which is gone when the callback returns, and the NamespaceInfo is built from them
    // afterwards.
    std::string object_name;
    StringMap labels, annotations;
    core::Error err = client_->GetListItem("", "Namespace", "v1", name, [&](std::string_view body) {
      nlohmann::json doc;
      FW_RETURN_IF_ERROR(ParseJSON(body, &doc));
      const nlohmann::json* metadata = Member(doc, "metadata");
      // An object without metadata is not an error. The result then has an empty Name and no
      // labels or annotations, but still carries the namespace field set below from the name asked
      // for.
      if (metadata == nullptr) return core::Error();
      FW_RETURN_IF_ERROR(ReadString(*metadata, "name", &object_name));
      FW_RETURN_IF_ERROR(ReadStringMap(*metadata, "labels", &labels));
      return ReadStringMap(*metadata, "annotations", &annotations);
    });
    if (!err.ok()) return err;
    const KubernetesAPIConfiguration& conf = client_->configuration();
    auto info = std::make_shared<NamespaceInfo>();
    info->Name = std::move(object_name);
    info->AnnotationsSubdomain = conf.AnnotationsSubdomain;
    // The name asked for, which is the one the pods name.
    info->Metadata->Fields->V.insert_or_assign(conf.Prefix + "namespace", std::string(name));
    // Annotations go two ways: the subdomain selects those kept in Metadata->Annotations, while
    // AnnotationsFilters governs those added to the fields below. Both calls read the full map, so
    // neither narrows what the other sees.
    info->Metadata->Annotations = FilterAnnotations(annotations, conf.AnnotationsSubdomain);
    // One budget serves both calls below, with the labels drawing on it before the annotations. A
    // budget for each would let a namespace add more in total.
    LabelBudget budget;
    addLabels(conf.Prefix + "namespace_labels", labels, *info->Metadata->Fields, budget);
    addAnnotations(conf.Prefix + "namespace_annotations", annotations, *info->Metadata->Fields,
                   conf.AnnotationsFilters, budget);
    // `object_name` has been moved from by now, so the warning takes the name from `info`.
    budget.WarnIfCut("namespace " + info->Name);
    return std::shared_ptr<const NamespaceInfo>(std::move(info));
  }

 private:
  std::shared_ptr<ListClientImpl> client_;
};

// A port as both services and endpoints list it. A missing protocol stays empty, which is not
// "TCP", so both lookups pass over such a port.
struct Port {
  int64_t number = 0;
  std::string protocol;
};

// Appends to `*out`, and no "ports" member means no ports. Ports read before a malformed one are
// already in `*out` when the error returns; both callers discard them in that case.
core::Error ReadPorts(const nlohmann::json& object, std::vector<Port>* out) {
  const nlohmann::json* ports = Member(object, "ports");
  if (ports == nullptr) return core::Error();
  if (!ports->is_array()) return core::Error("json: cannot unmarshal ports", core::ErrorKind::kInvalid);
  for (const nlohmann::json& item : *ports) {
    Port port;
    FW_RETURN_IF_ERROR(ReadInt(item, "port", &port.number));
    FW_RETURN_IF_ERROR(ReadString(item, "protocol", &port.protocol));
    out->push_back(std::move(port));
  }
  return core::Error();
}

class ListServiceImpl final : public ListService {
 public:
  explicit ListServiceImpl(std::shared_ptr<ListClientImpl> client) : client_(std::move(client)) {}

  // Gives "clusterIP:port" for the first TCP port in the order the service lists them: with
  // 53/UDP, 9200/TCP and 9300/TCP it picks 9200. A failed lookup, a headless service and one with
  // no TCP port all give an empty string, and nothing is logged, so the caller cannot tell them
  // apart.
  std::string GetService(std::string_view name) override {
    std::string cluster_ip;
    std::vector<Port> ports;
    core::Error err = client_->GetListItem(
        client_->configuration().Namespace, "service", "v1", name, [&](std::string_view body) {
          nlohmann::json doc;
          FW_RETURN_IF_ERROR(ParseJSON(body, &doc));
          if (const nlohmann::json* spec = Member(doc, "spec")) {
            FW_RETURN_IF_ERROR(ReadString(*spec, "clusterIP", &cluster_ip));
            FW_RETURN_IF_ERROR(ReadPorts(*spec, &ports));
          }
          return core::Error();
        });
    // Kubernetes writes the text "None" as the clusterIP of a headless service, which has no
    // single address to join a port to.
    if (!err.ok() || cluster_ip == "None") return "";
    for (const Port& port : ports) {
      if (port.protocol == "TCP") return fmt::format("{}:{}", cluster_ip, port.number);
    }
    return "";
  }

 private:
  std::shared_ptr<ListClientImpl> client_;
};

class ListEndpointImpl final : public ListEndpoint {
 public:
  explicit ListEndpointImpl(std::shared_ptr<ListClientImpl> client) : client_(std::move(client)) {}

  // Gives "ip:port" for each address of a subset under each of its matching TCP ports; an empty
  // `port` matches them all. With ports 9200 and 9300 and addresses a and b, the result is a:9200,
  // b:9200, a:9300, b:9300, and asking for "9300" leaves the last two.
  std::vector<std::string> GetEndpoint(std::string_view name, std::string_view port) override {
    // Ports and addresses belong together only within one subset. Flattening them into two lists
    // would pair addresses with ports they do not serve.
    struct Subset {
      std::vector<Port> ports;
      std::vector<std::string> addresses;
    };
    std::vector<Subset> subsets;
    core::Error err = client_->GetListItem(
        client_->configuration().Namespace, "endpoint", "v1", name, [&](std::string_view body) {
          nlohmann::json doc;
          FW_RETURN_IF_ERROR(ParseJSON(body, &doc));
          const nlohmann::json* list = Member(doc, "subsets");
          if (list == nullptr) return core::Error();
          if (!list->is_array()) return core::Error("json: cannot unmarshal subsets", core::ErrorKind::kInvalid);
          for (const nlohmann::json& item : *list) {
            Subset subset;
            FW_RETURN_IF_ERROR(ReadPorts(item, &subset.ports));
            // Only "addresses" is read. Kubernetes lists endpoints that are not ready under
            // another member, so a subset with none ready adds nothing to the result.
            if (const nlohmann::json* addresses = Member(item, "addresses")) {
              if (!addresses->is_array()) return core::Error("json: cannot unmarshal addresses", core::ErrorKind::kInvalid);
              for (const nlohmann::json& address : *addresses) {
                std::string ip;
                FW_RETURN_IF_ERROR(ReadString(address, "ip", &ip));
                subset.addresses.push_back(std::move(ip));
              }
            }
            subsets.push_back(std::move(subset));
          }
          return core::Error();
        });
    std::vector<std::string> out;
    if (!err.ok()) {
      // Only a server-side failure is logged: a 503 warns, while a 404 or an error that is no HTTP
      // response gives the same empty list silently.
      if (core::http::IsResponseError(err) && err.http_status() >= 500) {
        core::log::Warn().Printf("failed to get response. {}", err);
      }
      return out;
    }
    for (const Subset& subset : subsets) {
      for (const Port& p : subset.ports) {
        // The port is compared as decimal text, so "9200" matches 9200 but a port name such as
        // "http" matches nothing.
        if (p.protocol != "TCP" || (!port.empty() && std::to_string(p.number) != port)) continue;
        for (const std::string& ip : subset.addresses) out.push_back(fmt::format("{}:{}", ip, p.number));
      }
    }
    return out;
  }

 private:
  std::shared_ptr<ListClientImpl> client_;
};

}  // namespace

// shared_from_this needs the client to be owned by a shared_ptr already, and throws
// std::bad_weak_ptr otherwise; the three methods below rely on the same. Each call makes a new
// lookup object over the same client.
std::shared_ptr<ListNode> ListClientImpl::Nodes() { return std::make_shared<ListNodeImpl>(shared_from_this()); }

std::shared_ptr<ListNamespace> ListClientImpl::Namespaces() {
  return std::make_shared<listNamespace>(shared_from_this());
}

std::shared_ptr<ListService> ListClientImpl::Services() {
  return std::make_shared<ListServiceImpl>(shared_from_this());
}

std::shared_ptr<ListEndpoint> ListClientImpl::Endpoints() {
  return std::make_shared<ListEndpointImpl>(shared_from_this());
}

}  // namespace fernwick::pipeline::input::kube::client::http
