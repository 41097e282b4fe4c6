/*
 * Keeps an IP resolver's names in step with the cluster's pods, services and nodes. Three watch
 * streams, each read by its own task, pass every record to the matching Apply function as their
 * decode callback. That function reads all the fields it needs, then stores or deletes names by
 * address in the resolver that the three tasks share. The values the streams yield carry nothing,
 * since the work is done inside the callback. Closing the streams is what lets the tasks end, and
 * the destructor then joins them.
 */
#include "pipeline/input/kube/global_watcher.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "core/strings.h"
#include "core/task.h"
#include "pipeline/input/json_member.h"
#include "pipeline/input/kube/client/watch_stream.h"

namespace fernwick::pipeline::input::kube {
namespace {

using nlohmann::json;
using system::netsockettable::IPResolver;

enum class Change { kStore, kDelete, kNone };

// Other types, such as BOOKMARK or ERROR, carry no address to learn or forget and map to kNone.
Change ChangeOf(const std::string& type) {
  if (type == "ADDED" || type == "MODIFIED") return Change::kStore;
  if (type == "DELETED") return Change::kDelete;
  return Change::kNone;
}

// A member that is absent or null reads as an empty object, as a missing record decodes.
const json& Object(const json& parent, std::string_view name) {
  // Static because callers keep the returned reference. It is const, so the watch tasks can share
  // it.
  static const json kEmpty = json::object();
  const json* v = Member(parent, name);
  return v != nullptr ? *v : kEmpty;
}

// An array under "spec", for example, gives "json: cannot unmarshal array into field spec of type
// object".
core::Error NotObject(std::string_view name, const json& v) {
  return core::Errorf(core::ErrorKind::kInvalid, "json: cannot unmarshal {} into field {} of type object",
                      v.type_name(), name);
}

// Decodes the record and its "type"; `object` is its "object" member.
core::Error Decode(std::string_view record, json* parsed, std::string* type, const json** object) {
  // `object` ends up pointing into `*parsed` or at the shared empty object, so the caller must
  // keep `parsed` alive and unchanged while using it.
  FW_RETURN_IF_ERROR(ParseJSON(record, parsed));
  if (!parsed->is_object()) return NotObject("record", *parsed);
  FW_RETURN_IF_ERROR(ReadString(*parsed, "type", type));
  *object = &Object(*parsed, "object");
  if (!(*object)->is_object()) return NotObject("object", **object);
  return core::Error();
}

// The object at `path` below `root`, every step an object.
core::Error Walk(const json& root, std::initializer_list<std::string_view> path, const json** out) {
  // For {"status", "loadBalancer"} a missing "status" reads as empty, and so does the step below
  // it, without an error. A number in place of "status" fails and leaves `out` unwritten.
  const json* at = &root;
  for (std::string_view step : path) {
    at = &Object(*at, step);
    if (!at->is_object()) return NotObject(step, *at);
  }
  *out = at;
  return core::Error();
}

// kNone does neither, so callers need not test for it first.
void Apply(Change change, IPResolver& resolver, const std::string& ip, const std::string& name) {
  if (change == Change::kStore) resolver.Store(ip, name);
  if (change == Change::kDelete) resolver.Delete(ip);
}

}  // namespace

// Every field is read before the resolver is touched, so a record with a member of the wrong type
// returns an error and changes nothing.
core::Error ApplyPodRecord(std::string_view record, IPResolver& resolver) {
  json parsed;
  std::string type;
  const json* object = nullptr;
  FW_RETURN_IF_ERROR(Decode(record, &parsed, &type, &object));
  const json *metadata = nullptr, *spec = nullptr, *status = nullptr;
  FW_RETURN_IF_ERROR(Walk(*object, {"metadata"}, &metadata));
  FW_RETURN_IF_ERROR(Walk(*object, {"spec"}, &spec));
  FW_RETURN_IF_ERROR(Walk(*object, {"status"}, &status));
  std::string name, namespace_, pod_ip, phase;
  bool host_network = false;
  FW_RETURN_IF_ERROR(ReadString(*metadata, "name", &name));
  FW_RETURN_IF_ERROR(ReadString(*metadata, "namespace", &namespace_));
  FW_RETURN_IF_ERROR(ReadBool(*spec, "hostNetwork", &host_network));
  FW_RETURN_IF_ERROR(ReadString(*status, "podIP", &pod_ip));
  FW_RETURN_IF_ERROR(ReadString(*status, "phase", &phase));

  // A pod has no address until one is assigned, and a later MODIFIED record brings it. A pod on
  // the host network has its node's address, so storing it would replace the node's name with the
  // pod's.
  if (pod_ip.empty() || host_network) return core::Error();
  const Change change = ChangeOf(type);
  // A finished pod's address may already belong to another pod: it is left as it is.
  if (change == Change::kStore && (phase == "Succeeded" || phase == "Failed")) return core::Error();
  Apply(change, resolver, pod_ip, fmt::format("Pod: {} ({})", name, namespace_));
  return core::Error();
}

// Gathers all addresses of the service in one map before applying them, so each address reaches
// the resolver once per record, however many of the service's fields name it.
core::Error ApplyServiceRecord(std::string_view record, IPResolver& resolver) {
  json parsed;
  std::string type;
  const json* object = nullptr;
  FW_RETURN_IF_ERROR(Decode(record, &parsed, &type, &object));
  const json *metadata = nullptr, *spec = nullptr, *load_balancer = nullptr;
  FW_RETURN_IF_ERROR(Walk(*object, {"metadata"}, &metadata));
  FW_RETURN_IF_ERROR(Walk(*object, {"spec"}, &spec));
  FW_RETURN_IF_ERROR(Walk(*object, {"status", "loadBalancer"}, &load_balancer));
  std::string name, namespace_, cluster_ip, load_balancer_ip;
  std::vector<std::string> external_ips;
  FW_RETURN_IF_ERROR(ReadString(*metadata, "name", &name));
  FW_RETURN_IF_ERROR(ReadString(*metadata, "namespace", &namespace_));
  FW_RETURN_IF_ERROR(ReadString(*spec, "clusterIP", &cluster_ip));
  FW_RETURN_IF_ERROR(ReadStringList(*spec, "externalIPs", &external_ips));
  FW_RETURN_IF_ERROR(ReadString(*spec, "loadBalancerIP", &load_balancer_ip));
  struct Ingress {
    std::string hostname, ip;
  };
  std::vector<Ingress> ingresses;
  if (const json* list = Member(*load_balancer, "ingress")) {
    if (!list->is_array()) return NotObject("ingress", *list);
    for (const json& entry : *list) {
      // A null entry counts as one with empty members, whereas a number or a text in its place
      // fails the whole record.
      if (entry.is_null()) {
        ingresses.emplace_back();
        continue;
      }
      if (!entry.is_object()) return NotObject("ingress", entry);
      // The reference is used only within this turn of the loop, because the next emplace_back may
      // move the elements.
      Ingress& ingress = ingresses.emplace_back();
      FW_RETURN_IF_ERROR(ReadString(entry, "hostname", &ingress.hostname));
      FW_RETURN_IF_ERROR(ReadString(entry, "ip", &ingress.ip));
    }
  }

  // Later kinds of address win over earlier ones for the same IP.
  std::map<std::string, std::string> names;
  // A headless service has the text "None" here instead of an address.
  if (!cluster_ip.empty() && cluster_ip != "None") {
    names[cluster_ip] = fmt::format("Service (ClusterIP): {} ({})", name, namespace_);
  }
  if (!load_balancer_ip.empty() && load_balancer_ip != "None") {
    names[load_balancer_ip] = fmt::format("Service (LoadBalancerIP): {} ({})", name, namespace_);
  }
  for (const std::string& ip : external_ips) names[ip] = fmt::format("Service (ExternalIP): {} ({})", name, namespace_);
  // If an address is both the loadBalancerIP and an ingress entry, this assignment replaces the
  // earlier text and only the "Ingress" name is stored.
  for (const Ingress& ingress : ingresses) {
    names[ingress.ip] = fmt::format("Service (Ingress - {}): {} ({})", ingress.hostname, name, namespace_);
  }
  const Change change = ChangeOf(type);
  // For a deleted service only the addresses count, and the texts go unused.
  for (const auto& [ip, text] : names) Apply(change, resolver, ip, text);
  return core::Error();
}

core::Error ApplyNodeRecord(std::string_view record, IPResolver& resolver) {
  json parsed;
  std::string type;
  const json* object = nullptr;
  FW_RETURN_IF_ERROR(Decode(record, &parsed, &type, &object));
  const json *metadata = nullptr, *status = nullptr;
  FW_RETURN_IF_ERROR(Walk(*object, {"metadata"}, &metadata));
  FW_RETURN_IF_ERROR(Walk(*object, {"status"}, &status));
  std::string name;
  std::vector<std::map<std::string, std::string>> addresses;
  FW_RETURN_IF_ERROR(ReadString(*metadata, "name", &name));
  FW_RETURN_IF_ERROR(ReadStringMapList(*status, "addresses", &addresses));
  const Change change = ChangeOf(type);
  for (const auto& address : addresses) {
    // The entries are plain text maps, so the case of their keys is folded here: "Type" matches
    // "type". If both are present, the one with the capital is found first, as the map sorts it
    // earlier. A missing key gives an empty text.
    auto field = [&address](std::string_view key) {
      for (const auto& [k, v] : address) {
        if (core::EqualFoldAscii(k, key)) return v;
      }
      return std::string();
    };
    const std::string address_type = field("type");
    // This entry's "address" is a host name, not an IP, so it cannot serve as a key. An entry of
    // type "InternalIP" on node "n1" is stored as "Node: n1 (InternalIP)".
    if (address_type == "Hostname") continue;
    Apply(change, resolver, field("address"), fmt::format("Node: {} ({})", name, address_type));
  }
  return core::Error();
}

namespace {

using Applier = core::Error (*)(std::string_view, IPResolver&);

class GlobalWatcherImpl final : public GlobalWatcher {
 public:
  GlobalWatcherImpl(std::shared_ptr<client::ListWatchClient> client, std::shared_ptr<IPResolver> resolver,
                    core::Clock& clock)
      : client_(std::move(client)), resolver_(std::move(resolver)) {
    // Called from the body, when all members exist, because the tasks it starts use them at once.
    Monitor(clock);
  }
  ~GlobalWatcherImpl() override {
    (void)Close();
    // Each task leaves its loop only at the end of its stream, so the streams must be closed
    // before joining.
    for (core::Task& task : tasks_) task.Join();
  }

  // Does not wait for the tasks, which may still be finishing a record when it returns. The
  // destructor calls it again after an explicit Close, and errors from the streams are dropped.
  core::Error Close() override {
    for (Watch& watch : watches_) (void)watch.stream->Close();
    return core::Error();
  }

 private:
  struct Watch {
    std::string name;
    std::unique_ptr<client::WatchStream<bool>> stream;
  };

  void Monitor(core::Clock& clock) {
    const struct {
      const char* kind;
      const char* name;
      Applier apply;
    } kinds[] = {{"pod", "pods", ApplyPodRecord}, {"service", "services", ApplyServiceRecord},
                 {"node", "nodes", ApplyNodeRecord}};
    // Every stream exists before any task starts: Close may then run at any time.
    for (const auto& kind : kinds) {
      // Local copies for the callback to capture: `kinds` is gone once Monitor returns, while the
      // streams go on calling the callback.
      std::shared_ptr<IPResolver> resolver = resolver_;
      Applier apply = kind.apply;
      watches_.push_back(Watch{
          kind.name, client::NewStream<bool>(
                         client_, "", kind.kind, "v1", {},
                         [resolver, apply](std::string_view record) -> core::Result<bool> {
                           FW_RETURN_IF_ERROR(apply(record, *resolver));
                           return true;
                         },
                         clock)});
    }
    // A separate loop also because each task holds a reference to its element of watches_, and a
    // later push_back could move the elements away from under it.
    for (Watch& watch : watches_) {
      tasks_.emplace_back("watch-" + watch.name, [&watch] {
        while (true) {
          core::Result<bool> next = watch.stream->Next();
          // Any other error, such as a record that does not decode, is passed over and the watch
          // goes on with the next one.
          if (!next.ok() && client::IsEndOfStream(next.error())) break;
        }
        core::log::Debug().Printf("done with {}", watch.name);
      });
    }
  }

  const std::shared_ptr<client::ListWatchClient> client_;
  const std::shared_ptr<IPResolver> resolver_;
  std::vector<Watch> watches_;    // written once, before the tasks start
  std::vector<core::Task> tasks_;  // joined before the watches go
};

}  // namespace

// The watches are already running when this returns. Destroying the result closes them and waits
// for their tasks.
std::unique_ptr<GlobalWatcher> NewGlobalWatcher(std::shared_ptr<client::ListWatchClient> client,
                                                std::shared_ptr<IPResolver> resolver, core::Clock& clock) {
  return std::make_unique<GlobalWatcherImpl>(std::move(client), std::move(resolver), clock);
}

}  // namespace fernwick::pipeline::input::kube
