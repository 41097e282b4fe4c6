// FakeKubeApi: a Kubernetes API server for tests, on HTTPS over loopback with a certificate of its own test
// CA. It keeps objects in memory by API version, resource, namespace and name, serves gets, paged lists
// ("limit", "continue", simple "labelSelector" and "fieldSelector") and watches, checks the bearer token
// (401 with a v1 Status otherwise), and logs every request. A watch first replays every current object as
// ADDED and then streams the changes the test makes, one JSON record a line, each line one chunk.
//
//   testing::TempDir dir;
//   testing::FakeKubeApi api(dir.path());                  // dir/ca.pem, dir/token (with a line break)
//   api.Put(testing::kube::Pod({.name = "web-1"}));       // ADDED or MODIFIED to open watches
//   ... client over api.url(), api.ca_file(), api.token_file() ...
//   api.WaitWatches(1, "pods");
//   api.Put(changed_pod);                                  // MODIFIED
//   api.Delete("v1", "Pod", "default", "web-1");           // DELETED
//
// Faults are knobs: FailNext (any status with a Status body: 410, 403, 500, 503), StallNext (no answer until
// the server stops), EmptyWatches (200 and an empty body), ErrorWatches (200 and an ERROR record),
// EndWatches, CutNextChange (the next change goes out cut in the middle of its object and the connection
// drops), SplitChanges (every record in two chunks, split inside the object), SendToWatches (any bytes), and
// Options::gzip.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/http_server.h"
#include "testing/test_ca.h"

namespace fernwick::testing {

class FakeKubeApi {
 public:
  struct Options {
    std::string token = "fake-service-account-token";
    bool gzip = false;  // gzip answers to gets and lists when the client accepts gzip
  };

  explicit FakeKubeApi(const std::string& dir);
  FakeKubeApi(const std::string& dir, Options options);
  ~FakeKubeApi();
  FakeKubeApi(const FakeKubeApi&) = delete;
  FakeKubeApi& operator=(const FakeKubeApi&) = delete;

  std::string url() const { return server_->url(); }
  const std::string& ca_file() const { return ca_->ca_file(); }
  // The service-account token as the kubelet writes it: the token and a line break.
  const std::string& token_file() const { return token_file_; }
  TestCA& ca() { return *ca_; }
  HttpServer& server() { return *server_; }

  // Accepts only `token` from now on and, unless told not to, writes it to the token file (a rotation).
  void SetToken(const std::string& token, bool write_file = true);

  // Stores an object given as JSON (apiVersion, kind, metadata.name and, for namespaced kinds,
  // metadata.namespace), with a new resourceVersion, and streams ADDED or MODIFIED to the open watches of
  // its kind. Returns the resourceVersion.
  std::string Put(std::string_view object);
  // Removes an object and streams DELETED; false when there was none.
  bool Delete(std::string_view api_version, std::string_view kind, std::string_view namespace_,
              std::string_view name);
  // The stored object, with its resourceVersion.
  std::optional<std::string> Get(std::string_view api_version, std::string_view kind, std::string_view namespace_,
                                 std::string_view name) const;

  // The next `count` requests whose path begins with `path_prefix` answer `status` with a v1 Status body.
  void FailNext(int status, int count = 1, std::string path_prefix = "");
  // The next `count` requests whose path begins with `path_prefix` get no answer until the server stops.
  void StallNext(int count = 1, std::string path_prefix = "");
  // Forgets the failures and stalls not yet used up (requests already stalled stay so).
  void ClearFaults();
  // The next `count` watches answer 200 and end at once, without a record.
  void EmptyWatches(int count);
  // The next `count` watches answer 200 with one ERROR record (a Status of `status`, such as 410) and end.
  void ErrorWatches(int count, int status);

  // Open watches (of one resource, such as "pods", or of all).
  size_t OpenWatches(std::string_view resource = "") const;
  bool WaitWatches(size_t n, std::string_view resource = "",
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Watches opened so far, ended or not.
  size_t WatchesOpened(std::string_view resource = "") const;
  // Ends every open watch properly, as the server does after "timeoutSeconds".
  void EndWatches();
  // The next change is stored, but goes out to the open watches cut in the middle of its object, and
  // their connections drop.
  void CutNextChange();
  // Every later record goes out in two chunks, split inside the object.
  void SplitChanges(bool split);
  // Sends bytes as they are to every open watch (garbage, ERROR records).
  void SendToWatches(const std::string& bytes);

  std::vector<HttpRequest> requests() const { return server_->requests(); }
  // The requests whose path begins with `path_prefix`.
  std::vector<HttpRequest> RequestsTo(std::string_view path_prefix) const;

  // "ADDED Pod default/web-1" (or "ERROR Status 410") for a watch record; the record itself when it is not
  // one.
  static std::string Summary(std::string_view record);
  // The value at a JSON pointer ("/metadata/name") as text: strings bare, other values as JSON; empty when
  // missing or when the text is not JSON.
  static std::string At(std::string_view json, std::string_view pointer);

  // The resource name the fake files a kind under ("Pod" -> "pods", "Endpoints" -> "endpoints").
  static std::string Resource(std::string_view kind);

 private:
  struct State;
  HttpAnswer Serve(const HttpRequest& req);

  std::unique_ptr<TestCA> ca_;
  std::string token_file_;
  std::unique_ptr<State> state_;
  std::unique_ptr<HttpServer> server_;
};

// Objects shaped as the Kubernetes API writes them, small and made by hand. Every builder returns JSON text.
namespace kube {

struct Owner {
  std::string kind = "ReplicaSet";
  std::string name;
  std::string uid;
  std::string api_version = "apps/v1";
};

struct Container {
  std::string name = "app";
  std::string image = "registry.local/app:1.0";
  std::string id;  // "docker://<64 hex>" or "cri-o://<64 hex>"; empty: not started
  std::map<std::string, std::string> limits;    // {"cpu", "500m"}, {"memory", "128Mi"}
  std::map<std::string, std::string> requests;
  bool running = true;
};

struct PodSpec {
  std::string namespace_ = "default";
  std::string name = "pod";
  std::string uid;  // empty: made from namespace and name
  std::string node = "node-1";
  std::string phase = "Running";
  std::string pod_ip = "10.244.0.5";
  std::string host_ip = "192.168.0.10";
  bool host_network = false;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::vector<Owner> owners;
  std::vector<Container> containers = {Container{}};
};

std::string Pod(const PodSpec& spec);
std::string Node(const std::string& name, const std::map<std::string, std::string>& labels = {});
// A namespace with the label the API server gives every namespace ("kubernetes.io/metadata.name") and
// `labels`.
std::string Namespace(const std::string& name, const std::map<std::string, std::string>& annotations = {},
                      std::map<std::string, std::string> labels = {});
std::string Event(const std::string& namespace_, const std::string& name, const std::string& involved_kind,
                  const std::string& involved_name, const std::string& reason, const std::string& message);
// ReplicaSet, Deployment, Job, CronJob: an owner object of that kind, itself owned by `owners`.
std::string Workload(const std::string& kind, const std::string& namespace_, const std::string& name,
                     const std::vector<Owner>& owners = {},
                     const std::map<std::string, std::string>& annotations = {});
std::string PersistentVolumeClaim(const std::string& namespace_, const std::string& name, const std::string& volume);
struct ServicePort {
  int port = 80;
  std::string protocol = "TCP";
  std::string name;
};
std::string Service(const std::string& namespace_, const std::string& name, const std::string& cluster_ip,
                    const std::vector<ServicePort>& ports);
struct EndpointSubset {
  std::vector<std::string> addresses;
  std::vector<ServicePort> ports;
};
std::string Endpoints(const std::string& namespace_, const std::string& name,
                      const std::vector<EndpointSubset>& subsets);
// A v1 Status: {"kind":"Status", ..., "status":"Failure", "message", "reason", "code"}.
std::string Status(int code, const std::string& reason, const std::string& message);

}  // namespace kube
}  // namespace fernwick::testing
