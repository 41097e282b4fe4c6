// The Kubernetes API client: single objects, paged lists and watches of any kind, and typed node lookups.
// Everything that talks to the API server goes through these interfaces; the REST implementation lives in
// pipeline/input/kube/client/http.
//
//   FW_ASSIGN_OR_RETURN(std::shared_ptr<Client> kube, http::NewKubernetesAPIClient(url, conf, token, ca,
//                                                                               agent, ttl));
//   Query query;
//   Error err = kube->GetList("kube-system", "Pod", "v1", query, [](std::string_view item) { ...; return
//   Error(); });
//
// Items, objects and watch records are handed out as raw JSON text; callers decode what they need.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/http/canceler.h"
#include "core/regexp.h"
#include "core/result.h"
#include "pipeline/input/kube/client/list_client.h"
#include "pipeline/input/kube/client/watch_record.h"

namespace fernwick::pipeline::input::kube::client {

// The settings every lister keeps a copy of.
struct KubernetesAPIConfiguration {
  std::string NodeName;  // the node this daemon runs on; GetNode looks it up
  std::string Product;   // "kubernetes" or "openshift": the first word of the client's metric names
  std::string Prefix;    // the configured field prefix
  int ListLimit = 0;     // page size of list requests
  core::Duration Timeout{};  // overall request limit; watches ask the server to end them within 80 % of it
  std::vector<core::Regexp> AnnotationsFilters;  // which annotations become event fields
  std::string AnnotationsSubdomain;
  // Where services and endpoints are looked up (the API server knows them only inside a namespace). Empty:
  // the namespace file beside the service-account token, else "default".
  std::string Namespace;
};

// A multi-valued query (the keys sorted, as they are sent).
using Query = std::map<std::string, std::vector<std::string>>;

// "a=1&b=2&b=3": keys in order, keys and values escaped for a query.
std::string EncodeQuery(const Query& query);
// The first value of key, empty when it has none.
std::string_view FirstValue(const Query& query, std::string_view key);

// The part of a v1 Node that the daemon reads.
struct NodeInfo {
  struct MetadataInfo {
    std::string Name;
    std::string UID;
    std::map<std::string, std::string> Labels;
  };
  struct StatusInfo {
    std::map<std::string, std::string> NodeInfo;
    std::map<std::string, std::string> Capacity;  // resource name to quantity text
    std::map<std::string, std::string> Allocatable;
    std::vector<std::map<std::string, std::string>> Conditions;
  };
  MetadataInfo Metadata;
  StatusInfo Status;

  // Decodes a Node object; member names match without regard to case and unknown members are ignored.
  static core::Result<NodeInfo> Decode(std::string_view json);
};

class NamespaceInfo;

class ListNamespace {
 public:
  virtual ~ListNamespace() = default;
  // The namespace's fields and kept annotations.
  virtual core::Result<std::shared_ptr<const NamespaceInfo>> GetNamespace(std::string_view name) = 0;
};

class ListNode {
 public:
  virtual ~ListNode() = default;
  // The node named in the configuration.
  virtual core::Result<NodeInfo> GetNode() = 0;
  virtual core::Result<NodeInfo> GetNodeByName(std::string_view name) = 0;
};

// One open watch: the records the server streams, one JSON object ("type" and "object") at a time.
class WatchResponse {
 public:
  virtual ~WatchResponse() = default;
  // Releases the connection. Safe from another task while Next blocks there: that Next returns at once.
  virtual core::Error Close() = 0;
  // The next record, or one that was skipped (its `unreadable` says why: over the size limit, or not valid
  // JSON); ErrEndOfStream() at the end of the body (and ever after), another error when the body breaks off
  // or cannot be framed into records.
  virtual core::Result<WatchRecord> Next() = 0;
};

// Gets, lists and watches of any kind. Safe to use from many tasks at once.
class ListWatchClient : public ListClient {
 public:
  // Called with each item of a list as raw JSON; an error stops the list.
  using ItemFunc = std::function<core::Error(std::string_view item)>;
  // Decodes the body of one object.
  using DecodeFunc = std::function<core::Error(std::string_view body)>;

  // Releases the HTTP base: a cached lister stops its cleaner task. A second call does nothing.
  virtual core::Error Close() = 0;
  virtual KubernetesAPIConfiguration GetConfiguration() const = 0;
  // Reads every item page by page (ListLimit items a page unless the query holds "limit"). The query gets
  // "limit" and "continue" written into it.
  virtual core::Error GetList(std::string_view namespace_, std::string_view kind, std::string_view api_version,
                              Query& query, const ItemFunc& callback) = 0;
  // One object, decoded by `out`.
  virtual core::Error GetListItem(std::string_view namespace_, std::string_view kind,
                                  std::string_view api_version, std::string_view name, const DecodeFunc& out) = 0;
  virtual std::shared_ptr<ListNode> Nodes() = 0;
  virtual std::shared_ptr<ListNamespace> Namespaces() = 0;
  // Opens a watch; the query gets "timeoutSeconds" (when it has no usable one) and "watch" written into it.
  virtual core::Result<std::unique_ptr<WatchResponse>> WatchList(std::string_view namespace_,
                                                                 std::string_view kind,
                                                                 std::string_view api_version, Query& query) = 0;
  // The same lister (and cache) whose every request `canceler` can abandon, also while it waits for an
  // answer: what a stream's Close uses so that a server that never answers cannot hold up a shutdown.
  virtual std::shared_ptr<ListWatchClient> WithCanceler(std::shared_ptr<core::http::Canceler> canceler) = 0;
};

class Client : public ListWatchClient {
 public:
  // A lister whose gets and lists are answered from memory for the metadata time to live; watches pass
  // through. Each call makes a separate cache; the caller closes it.
  virtual std::shared_ptr<ListWatchClient> WithCache() = 0;
  // How long those caches keep an answer: zero or less, not at all.
  virtual core::Duration MetadataTTL() const = 0;
};

// The error a watch or a stream ends with: "EOF", of kind kExhausted.
core::Error ErrEndOfStream();
bool IsEndOfStream(const core::Error& err);

}  // namespace fernwick::pipeline::input::kube::client
