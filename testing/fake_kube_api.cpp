#include "testing/fake_kube_api.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "core/strconv.h"

namespace fernwick::testing {
namespace {

using nlohmann::json;

constexpr std::chrono::hours kStall{1};  // "forever": the server's Stop ends it

// Put and Serve both decide by this set. A resource that is not in it counts as namespaced, so Put
// files it under "default" when it names no namespace, and Serve refuses to fetch it by name
// without one.
const std::set<std::string, std::less<>>& ClusterScoped() {
  static const std::set<std::string, std::less<>> kinds = {
      "nodes", "namespaces", "persistentvolumes", "clusterroles", "clusterrolebindings", "storageclasses",
      "customresourcedefinitions"};
  return kinds;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keeps empty parts: "a//b" gives "a", "" and "b", and an empty input gives one empty part, so the
// result has at least one element.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    out.emplace_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Decodes form encoding: "app%3Dweb+x" becomes "app=web x". A '%' that two hex digits do not
// follow stays as it is, and the characters after it are read as plain text.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      auto v = core::ParseUint(s.substr(i + 1, 2), 16);
      out += v.ok() ? static_cast<char>(*v) : '%';
      // Skips the two digits just decoded; the loop's own step passes the '%'.
      if (v.ok()) i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits on '&' and '=' before decoding, so that an encoded separator inside a value survives:
// "labelSelector=app%3Dweb" gives the value "app=web". A key without '=' maps to an empty string.
std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  if (query.empty()) return out;
  for (const std::string& pair : Split(query, '&')) {
    size_t eq = pair.find('=');
    std::string key = Unescape(std::string_view(pair).substr(0, eq));
    if (out.count(key)) continue;  // the first value counts
    out[key] = eq == std::string::npos ? "" : Unescape(std::string_view(pair).substr(eq + 1));
  }
  return out;
}

std::string StatusBody(int code, const std::string& reason, const std::string& message) {
  return kube::Status(code, reason, message);
}

// The reason is the word that goes with the code in a Status body. Any code outside this list
// still gets a valid body, with "Unknown".
std::string ReasonOf(int code) {
  switch (code) {
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 409: return "Conflict";
    case 410: return "Expired";
    case 429: return "TooManyRequests";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    case 504: return "Timeout";
    default: return "Unknown";
  }
}

HttpAnswer StatusAnswer(int code, const std::string& message) {
  return HttpAnswer::Json(code, StatusBody(code, ReasonOf(code), message));
}

// The value at a dotted path ("spec.nodeName") as text.
std::string FieldText(const json& object, std::string_view path) {
  const json* v = &object;
  for (const std::string& part : Split(path, '.')) {
    if (!v->is_object() || !v->contains(part)) return "";
    v = &(*v)[part];
  }
  return v->is_string() ? v->get<std::string>() : v->dump();
}

// "a=b,c!=d": equality and inequality terms, all of which must hold.
bool Selects(const json& object, std::string_view selector, bool labels) {
  // Terms are joined by "and", and the loop leaves at the first that fails. With labels set, a key
  // is looked up whole in metadata.labels, since label keys may contain dots; otherwise it is a
  // dotted path into the object.
  if (selector.empty()) return true;
  for (const std::string& term : Split(selector, ',')) {
    if (term.empty()) continue;
    bool negate = false;
    // The two-character operators are tried before the single '=', which they both contain.
    // Otherwise "a!=b" would split into the key "a!" and the value "b".
    size_t op = term.find("!=");
    size_t value_at = 0;
    if (op != std::string::npos) {
      negate = true;
      value_at = op + 2;
    } else if ((op = term.find("==")) != std::string::npos) {
      value_at = op + 2;
    } else if ((op = term.find('=')) != std::string::npos) {
      value_at = op + 1;
    } else {
      op = term.size();  // existence of a label
      value_at = term.size();
    }
    std::string key = term.substr(0, op);
    std::string want = term.substr(value_at);
    std::string have;
    bool present = false;
    if (labels) {
      const json& l = object.contains("metadata") ? object["metadata"].value("labels", json::object()) : json::object();
      present = l.is_object() && l.contains(key);
      if (present) have = l[key].is_string() ? l[key].get<std::string>() : l[key].dump();
      // A bare label name, as in "app", asks just that the label exists, whatever its value.
      if (op == term.size()) {
        if (!present) return false;
        continue;
      }
    } else {
      have = FieldText(object, key);
      // A missing field counts as present and empty, so "spec.nodeName=" selects pods that have no
      // node yet.
      present = true;
    }
    // An object without the label is not equal to any wanted value, not even an empty one. So
    // "app=web" rejects it and "app!=web" accepts it.
    bool equal = present && have == want;
    if (negate ? equal : !equal) return false;
  }
  return true;
}

// Identifies an object in the store. The defaulted comparison goes through the fields in this
// order, so the objects of one resource lie together in the map and a list comes out sorted by
// namespace, then name.
struct Key {
  std::string group_version, resource, namespace_, name;
  auto operator<=>(const Key&) const = default;
};

// A watch record of `object_text`, as the server's JSON writer would put it (keys in order).
std::string WatchRecord(std::string_view type, std::string_view object_text) {
  return fmt::format("{{\"object\":{},\"type\":\"{}\"}}\n", object_text, type);
}

}  // namespace

// All that the tests and the server's handler share. The member functions that use these fields
// take no lock themselves: the caller must already hold mu.
struct FakeKubeApi::State {
  // One open watch with the scope and selectors it asked for. An empty namespace_ means all
  // namespaces. The stream is shared with the HTTP answer that feeds the client.
  struct Watch {
    std::string group_version, resource, namespace_;
    std::string label_selector, field_selector;
    std::shared_ptr<ChunkStream> stream;
  };
  // An object as stored, with its text written once: a replay sends the text of every object, and writing
  // a large one anew each time costs more than the daemon's reading of it.
  struct Stored {
    json object;
    std::string text;
  };
  // Keeps the object as it was at that version, so that a later replay can test the selectors
  // against it, even if the object has since changed or gone.
  struct Change {
    uint64_t version;
    Key key;
    json object;
    std::string record;  // the watch record that told the change
  };
  struct Fault {
    int status;  // 0: stall
    int count;
    std::string prefix;
  };

  mutable std::mutex mu;
  // Notified when a watch opens and after each change; WaitWatches sleeps on it.
  mutable std::condition_variable changed;
  Options options;
  std::map<Key, Stored> objects;
  // In rising order of version, because the version is raised and the change appended under the
  // same lock. Nothing is dropped from it, so a watch may resume from any earlier version.
  std::vector<Change> history;
  // The first change gets 1001. Versions stay above 0, which Serve takes as a watch with no
  // starting point.
  uint64_t version = 1000;
  std::vector<Watch> watches;
  std::map<std::string, size_t> opened;  // by resource
  // Searched in the order they were added; the first whose prefix fits the request is used.
  std::vector<Fault> faults;
  int empty_watches = 0;
  std::string empty_watch_body;  // what those watches send before they end
  bool cut_next = false;
  bool split = false;

  // Drops the watches whose client has left. The zero timeout makes this a poll, so it does not
  // hold up the caller, who has the lock.
  void Prune() {
    watches.erase(std::remove_if(watches.begin(), watches.end(),
                                 [](const Watch& w) { return w.stream->WaitClientGone(std::chrono::milliseconds(0)); }),
                  watches.end());
  }

  static bool Matches(const Watch& w, const Key& key, const json& object) {
    return w.group_version == key.group_version && w.resource == key.resource &&
           (w.namespace_.empty() || w.namespace_ == key.namespace_) && Selects(object, w.label_selector, true) &&
           Selects(object, w.field_selector, false);
  }

  // In split mode a record goes out as two chunks, so the client has to join them before it can
  // parse: a line of 101 bytes is sent as 50 and then 51.
  void Send(const std::shared_ptr<ChunkStream>& stream, const std::string& line) const {
    if (split && line.size() > 2) {
      size_t half = line.size() / 2;
      stream->Send(line.substr(0, half));
      stream->Send(line.substr(half));
    } else {
      stream->Send(line);
    }
  }

  // Records a change and streams it to every watch that sees it.
  void Broadcast(const Key& key, const std::string& type, const json& object, const std::string& text) {
    std::string line = WatchRecord(type, text);
    // Recorded before any sending, so a client whose stream is cut below can open a new watch from
    // its last version and get this change in full.
    history.push_back(Change{version, key, object, line});
    Prune();
    // The flag is used up by this change even when no watch matches it. When several match, all of
    // them are cut.
    bool cut = cut_next;
    cut_next = false;
    for (auto it = watches.begin(); it != watches.end();) {
      if (!Matches(*it, key, object)) {
        ++it;
        continue;
      }
      if (cut) {
        // Half a record without its newline, then a dropped connection: the client sees a broken
        // line in place of an orderly end.
        it->stream->Send(line.substr(0, line.size() / 2));
        it->stream->Drop();
        it = watches.erase(it);
        continue;
      }
      Send(it->stream, line);
      ++it;
    }
    changed.notify_all();
  }
};

FakeKubeApi::FakeKubeApi(const std::string& dir) : FakeKubeApi(dir, Options()) {}

FakeKubeApi::FakeKubeApi(const std::string& dir, Options options)
    : ca_(std::make_unique<TestCA>(dir, "fake kubernetes CA")),
      token_file_(dir + "/token"),
      state_(std::make_unique<State>()) {
  // The options must be in place before SetToken runs, which stores the token there and also works
  // on the token file.
  state_->options = std::move(options);
  SetToken(state_->options.token);
  HttpServer::Options server;
  server.tls = ca_->IssueServer("kube-apiserver");
  server_ = std::make_unique<HttpServer>(server);
  server_->Handle("/", [this](const HttpRequest& req) { return Serve(req); });
}

FakeKubeApi::~FakeKubeApi() {
  // Watches end before the server stops, so that no connection waits on a stream.
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Each open stream is ended under the lock, and the list is emptied so that no later change is
    // sent to an ended stream.
    for (auto& w : state_->watches) w.stream->End();
    state_->watches.clear();
  }
  server_->Stop();
}

// Without write_file the server expects a new token while the file keeps the old one, so a client
// that reads the file gets 401 until the two agree again.
void FakeKubeApi::SetToken(const std::string& token, bool write_file) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->options.token = token;
  }
  if (write_file) {
    std::ofstream out(token_file_, std::ios::trunc);
    out << token << "\n";
  }
}

// Turns a kind into the resource name used in URLs: "Pod" gives "pods" and "NetworkPolicy" gives
// "networkpolicies". A kind whose plural is not formed by adding "s" needs an entry in the table,
// or its objects will be filed under a name that clients don't ask for.
std::string FakeKubeApi::Resource(std::string_view kind) {
  static const std::map<std::string, std::string, std::less<>> irregular = {
      {"endpoints", "endpoints"}, {"ingress", "ingresses"}, {"networkpolicy", "networkpolicies"},
      {"storageclass", "storageclasses"}, {"podsecuritypolicy", "podsecuritypolicies"}};
  std::string lower = Lower(kind);
  auto it = irregular.find(lower);
  if (it != irregular.end()) return it->second;
  return lower + "s";
}

// Creates or replaces an object and returns its new resourceVersion. Text that is not JSON, or
// that has no metadata object, makes the JSON library throw before the store is touched.
std::string FakeKubeApi::Put(std::string_view text) {
  json object = json::parse(text);
  std::string api_version = object.value("apiVersion", "");
  std::string kind = object.value("kind", "");
  json& metadata = object["metadata"];
  Key key{api_version, Resource(kind), "", metadata.value("name", "")};
  // Cluster-scoped objects keep an empty namespace in their key, which is how Serve looks them up.
  if (!ClusterScoped().count(key.resource)) {
    if (!metadata.contains("namespace")) metadata["namespace"] = "default";
    key.namespace_ = metadata["namespace"].get<std::string>();
  }
  // The generated uid depends on the key alone, so it stays the same over repeated calls for one
  // object, for example "uid-configmaps-default-settings".
  if (!metadata.contains("uid")) metadata["uid"] = fmt::format("uid-{}-{}-{}", key.resource, key.namespace_, key.name);
  std::lock_guard<std::mutex> lock(state_->mu);
  // One counter serves all resources, as a list reports a single version for the whole store. From
  // here to Broadcast the lock is held, so changes reach history and watches in version order.
  std::string version = std::to_string(++state_->version);
  metadata["resourceVersion"] = version;
  // Must be asked before the next line, whose operator[] creates the entry and would make each
  // object look like an existing one.
  bool existed = state_->objects.count(key) > 0;
  State::Stored& stored = state_->objects[key];
  // Serialized after resourceVersion was set, so the text, the stored object and the watch record
  // agree.
  stored = State::Stored{object, object.dump()};
  state_->Broadcast(key, existed ? "MODIFIED" : "ADDED", stored.object, stored.text);
  return version;
}

// The namespace is taken as given, with no default: pass "default" for an object that Put placed
// there, and an empty string for a cluster-scoped one. Returns false, with no change recorded,
// when the object is not there.
bool FakeKubeApi::Delete(std::string_view api_version, std::string_view kind, std::string_view namespace_,
                         std::string_view name) {
  Key key{std::string(api_version), Resource(kind), std::string(namespace_), std::string(name)};
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->objects.find(key);
  if (it == state_->objects.end()) return false;
  json object = std::move(it->second.object);
  state_->objects.erase(it);
  // A deletion is a change with a version of its own, so that a watch resuming from the version
  // before it is told. The object must be written out anew here, because its stored text carries
  // the older version.
  object["metadata"]["resourceVersion"] = std::to_string(++state_->version);
  state_->Broadcast(key, "DELETED", object, object.dump());
  return true;
}

std::optional<std::string> FakeKubeApi::Get(std::string_view api_version, std::string_view kind,
                                            std::string_view namespace_, std::string_view name) const {
  Key key{std::string(api_version), Resource(kind), std::string(namespace_), std::string(name)};
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->objects.find(key);
  if (it == state_->objects.end()) return std::nullopt;
  return it->second.text;
}

// Plans an error for the next count requests whose path begins with path_prefix; an empty prefix
// fits all paths. Calls add up, and an earlier plan is used before a later one that fits the same
// path.
void FakeKubeApi::FailNext(int status, int count, std::string path_prefix) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->faults.push_back({status, count, std::move(path_prefix)});
}

void FakeKubeApi::StallNext(int count, std::string path_prefix) { FailNext(0, count, std::move(path_prefix)); }

void FakeKubeApi::ClearFaults() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->faults.clear();
}

// The next count watches get a complete, empty 200 answer in place of a stream. This replaces what
// an earlier call here or to ErrorWatches had planned, since both use the same counter and body.
void FakeKubeApi::EmptyWatches(int count) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->empty_watches = count;
  state_->empty_watch_body.clear();
}

// The HTTP status of these watches is still 200; the error travels in the body, as one ERROR
// record with a Status object. With status 410 the client reads code 410 and reason "Expired".
void FakeKubeApi::ErrorWatches(int count, int status) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->empty_watches = count;
  state_->empty_watch_body =
      json{{"type", "ERROR"},
           {"object", json::parse(StatusBody(status, ReasonOf(status), "the fake ends the watch"))}}
          .dump() +
      "\n";
}

size_t FakeKubeApi::OpenWatches(std::string_view resource) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->Prune();
  return std::count_if(state_->watches.begin(), state_->watches.end(),
                       [&](const State::Watch& w) { return resource.empty() || w.resource == resource; });
}

// Waits until at least n watches are open and tells whether that happened in time. The count is
// taken before the deadline is tested, so a limit of zero still checks once.
bool FakeKubeApi::WaitWatches(size_t n, std::string_view resource, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lock(state_->mu);
  while (true) {
    state_->Prune();
    size_t open = std::count_if(state_->watches.begin(), state_->watches.end(),
                                [&](const State::Watch& w) { return resource.empty() || w.resource == resource; });
    if (open >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A client that leaves shows only when its stream is polled: look again shortly.
    state_->changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10)));
  }
}

// Counts watch requests since the start, including those that have ended and those answered
// without a stream. OpenWatches counts just those still connected, so the difference shows how
// often a client came back.
size_t FakeKubeApi::WatchesOpened(std::string_view resource) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (!resource.empty()) {
    auto it = state_->opened.find(std::string(resource));
    return it == state_->opened.end() ? 0 : it->second;
  }
  size_t total = 0;
  for (const auto& [r, n] : state_->opened) total += n;
  return total;
}

void FakeKubeApi::EndWatches() {
  std::lock_guard<std::mutex> lock(state_->mu);
  for (auto& w : state_->watches) w.stream->End();
  state_->watches.clear();
}

void FakeKubeApi::CutNextChange() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->cut_next = true;
}

void FakeKubeApi::SplitChanges(bool split) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->split = split;
}

// Sends raw bytes, such as a malformed record, as they are: they are not split, get no version and
// do not enter the history, so a replay will not repeat them.
void FakeKubeApi::SendToWatches(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->Prune();
  for (auto& w : state_->watches) w.stream->Send(bytes);
}

std::vector<HttpRequest> FakeKubeApi::RequestsTo(std::string_view path_prefix) const {
  std::vector<HttpRequest> out;
  for (HttpRequest& r : server_->requests()) {
    // A path shorter than the prefix compares as unequal; it does not throw.
    if (r.path.compare(0, path_prefix.size(), path_prefix) == 0) out.push_back(std::move(r));
  }
  return out;
}

// Shortens a watch record for comparison in tests, for example "ADDED Pod default/web", or "ADDED
// Node /"-free "ADDED Node node-1" for an object without a namespace. Text that is not a record
// comes back unchanged.
std::string FakeKubeApi::Summary(std::string_view record) {
  json doc = json::parse(record, nullptr, false);
  if (!doc.is_object() || !doc.contains("type")) return std::string(record);
  const json& object = doc.value("object", json::object());
  std::string type = doc.value("type", "");
  if (type == "ERROR") return fmt::format("ERROR Status {}", object.value("code", 0));
  const json& metadata = object.value("metadata", json::object());
  std::string ns = metadata.value("namespace", "");
  return fmt::format("{} {} {}{}{}", type, object.value("kind", ""), ns, ns.empty() ? "" : "/",
                     metadata.value("name", ""));
}

// Reads one value by JSON pointer: "/metadata/name" gives the bare string and "/spec/replicas"
// gives "1". Invalid JSON, a malformed pointer and a missing value all give an empty string.
std::string FakeKubeApi::At(std::string_view text, std::string_view pointer) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return "";
  try {
    const json& v = doc.at(json::json_pointer(std::string(pointer)));
    return v.is_string() ? v.get<std::string>() : v.dump();
  } catch (const json::exception&) {
    return "";
  }
}

HttpAnswer FakeKubeApi::Serve(const HttpRequest& req) {
  State& s = *state_;
  // Held until the answer is built, so the methods that lock mu themselves must not be called from
  // here.
  std::unique_lock<std::mutex> lock(s.mu);

  // Comes before the faults, so a request with a wrong token does not use one up.
  if (req.headers.Get("Authorization") != "Bearer " + s.options.token) {
    return StatusAnswer(401, "Unauthorized");
  }
  for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
    if (req.path.compare(0, it->prefix.size(), it->prefix) != 0) continue;
    // Copied first, because the next line may erase the fault. With a count of 2 the first request
    // leaves 1 and the second removes the entry.
    int status = it->status;
    if (--it->count <= 0) s.faults.erase(it);
    if (status == 0) {
      HttpAnswer stall = HttpAnswer::Json(200, "{}");
      // The wait is handed to the server as a delay. Sleeping here would keep the mutex and block
      // the test's own calls.
      stall.delay = kStall;
      return stall;
    }
    return StatusAnswer(status, fmt::format("the fake answers {}", status));
  }

  // /api/v1/... or /apis/<group>/<version>/...
  std::vector<std::string> parts = Split(std::string_view(req.path).substr(1), '/');
  Key key;
  size_t rest = 0;
  if (parts.size() >= 2 && parts[0] == "api") {
    key.group_version = parts[1];
    rest = 2;
  } else if (parts.size() >= 3 && parts[0] == "apis") {
    key.group_version = parts[1] + "/" + parts[2];
    rest = 3;
  } else {
    return StatusAnswer(404, "the server could not find the requested resource");
  }
  std::vector<std::string> segs(parts.begin() + static_cast<long>(rest), parts.end());
  // At least three segments are needed, so that "namespaces/default" remains a request for the
  // Namespace object itself, while "namespaces/default/pods/web" becomes the namespace "default"
  // and the segments "pods" and "web".
  if (segs.size() >= 3 && segs[0] == "namespaces") {
    key.namespace_ = Unescape(segs[1]);
    segs.erase(segs.begin(), segs.begin() + 2);
  }
  // One segment means a list or a watch, two mean a named object. Longer paths, such as a pod's
  // "log", get 404.
  if (segs.empty() || segs.size() > 2 || segs[0].empty()) {
    return StatusAnswer(404, "the server could not find the requested resource");
  }
  key.resource = segs[0];
  bool cluster_scoped = ClusterScoped().count(key.resource) > 0;
  // A cluster-scoped resource may not be asked for inside a namespace, and a namespaced object
  // can't be named without one. Listing a namespaced resource with no namespace is allowed and
  // covers all of them.
  if ((cluster_scoped && !key.namespace_.empty()) ||
      (!cluster_scoped && key.namespace_.empty() && segs.size() == 2)) {
    return StatusAnswer(404, "the server could not find the requested resource");
  }
  std::map<std::string, std::string> query = ParseQuery(req.query);
  bool accepts_gzip = req.headers.Get("Accept-Encoding").find("gzip") != std::string_view::npos;

  if (segs.size() == 2) {
    key.name = Unescape(segs[1]);
    auto it = s.objects.find(key);
    if (it == s.objects.end()) {
      return StatusAnswer(404, fmt::format("{} \"{}\" not found", key.resource, key.name));
    }
    HttpAnswer answer = HttpAnswer::Json(200, it->second.text);
    answer.gzip = s.options.gzip && accepts_gzip;
    return answer;
  }

  // The same tests as State::Matches, applied to stored objects. A parameter that is absent from
  // the query reads as an empty string, which selects everything.
  auto in_scope = [&](const std::pair<const Key, State::Stored>& entry) {
    const Key& k = entry.first;
    const json& object = entry.second.object;
    return k.group_version == key.group_version && k.resource == key.resource &&
           (key.namespace_.empty() || k.namespace_ == key.namespace_) &&
           Selects(object, query["labelSelector"], true) && Selects(object, query["fieldSelector"], false);
  };

  if (query["watch"] == "1" || query["watch"] == "true") {
    // Counted before the planned empty answers, so WatchesOpened includes them.
    s.opened[key.resource]++;
    if (s.empty_watches > 0) {
      s.empty_watches--;
      return HttpAnswer::Json(200, s.empty_watch_body);
    }
    State::Watch w{key.group_version, key.resource, key.namespace_, query["labelSelector"], query["fieldSelector"],
                   std::make_shared<ChunkStream>()};
    auto since = core::ParseUint(query["resourceVersion"]);
    // With a version the watch resumes: a client that listed at 1003 gets the changes from 1004
    // on. With none, or 0, it starts with an ADDED record for each object that exists now.
    if (since.ok() && *since > 0) {
      for (const State::Change& c : s.history) {
        if (c.version > *since && State::Matches(w, c.key, c.object)) s.Send(w.stream, c.record);
      }
    } else {
      for (const auto& entry : s.objects) {
        if (in_scope(entry)) s.Send(w.stream, WatchRecord("ADDED", entry.second.text));
      }
    }
    // Replay and registration happen under one lock, so no change can fall between them or be sent
    // twice.
    s.watches.push_back(w);
    s.changed.notify_all();
    return HttpAnswer::Stream(w.stream);
  }

  // A page of the list: the items after the offset that "continue" carries.
  size_t offset = 0;
  if (!query["continue"].empty()) {
    // Without a colon, find returns npos and adding 1 wraps to 0, so substr stays in range; the
    // "page:" test below then refuses the token.
    auto parsed = core::ParseUint(query["continue"].substr(query["continue"].find(':') + 1));
    if (query["continue"].rfind("page:", 0) != 0 || !parsed.ok()) {
      return StatusAnswer(410, "The provided continue parameter is too old to display a consistent list result.");
    }
    offset = *parsed;
  }
  size_t limit = 0;
  // A missing or unreadable limit leaves 0, which means no limit.
  if (auto l = core::ParseUint(query["limit"]); l.ok()) limit = *l;
  json items = json::array();
  size_t index = 0;
  bool more = false;
  for (const auto& entry : s.objects) {
    if (!in_scope(entry)) continue;
    if (index++ < offset) continue;
    // Set only when one more matching object exists, so a list that just fills its last page
    // carries no token. Five objects with a limit of 2 give "page:2", then "page:4", then a final
    // page of one.
    if (limit > 0 && items.size() == limit) {
      more = true;
      break;
    }
    items.push_back(entry.second.object);
  }
  // The version is that of the whole store at this moment, not of the newest item, so a watch
  // started from it misses nothing and repeats nothing.
  json list = {{"kind", "List"},
               {"apiVersion", key.group_version},
               {"metadata", {{"resourceVersion", std::to_string(s.version)}}},
               {"items", items}};
  if (more) list["metadata"]["continue"] = fmt::format("page:{}", offset + items.size());
  HttpAnswer answer = HttpAnswer::Json(200, list.dump());
  answer.gzip = s.options.gzip && accepts_gzip;
  return answer;
}

namespace kube {
namespace {

// Optional parts are left out when empty, not written as empty objects.
json Metadata(const std::string& namespace_, const std::string& name, const std::string& uid,
              const std::map<std::string, std::string>& labels = {},
              const std::map<std::string, std::string>& annotations = {}, const std::vector<Owner>& owners = {}) {
  json m = {{"name", name}, {"uid", uid}, {"creationTimestamp", "2024-05-01T10:00:00Z"}};
  if (!namespace_.empty()) m["namespace"] = namespace_;
  if (!labels.empty()) m["labels"] = labels;
  if (!annotations.empty()) m["annotations"] = annotations;
  if (!owners.empty()) {
    json refs = json::array();
    for (const Owner& o : owners) {
      // The default uid has the form that Workload and Node give their objects, such as
      // "uid-replicaset-web", so an owner reference matches its target without the test spelling
      // it out.
      refs.push_back({{"apiVersion", o.api_version}, {"kind", o.kind}, {"name", o.name},
                      {"uid", o.uid.empty() ? "uid-" + Lower(o.kind) + "-" + o.name : o.uid},
                      {"controller", true}, {"blockOwnerDeletion", true}});
    }
    m["ownerReferences"] = refs;
  }
  return m;
}

json Ports(const std::vector<ServicePort>& ports) {
  // Starts as an explicit array, so that no ports gives [] and not null.
  json out = json::array();
  for (const ServicePort& p : ports) {
    json port = {{"port", p.port}, {"protocol", p.protocol}};
    if (!p.name.empty()) port["name"] = p.name;
    out.push_back(port);
  }
  return out;
}

}  // namespace

// The pod's phase comes from the spec and is not derived from the containers, so a test can
// combine them freely. A container that is not running is reported as terminated with exit code 0.
std::string Pod(const PodSpec& spec) {
  json containers = json::array();
  json statuses = json::array();
  for (const Container& c : spec.containers) {
    json resources = json::object();
    if (!c.limits.empty()) resources["limits"] = c.limits;
    if (!c.requests.empty()) resources["requests"] = c.requests;
    containers.push_back({{"name", c.name}, {"image", c.image}, {"resources", resources},
                          {"terminationMessagePath", "/dev/termination-log"}, {"imagePullPolicy", "IfNotPresent"}});
    json status = {{"name", c.name}, {"image", c.image}, {"imageID", c.image}, {"ready", c.running},
                   {"restartCount", 0}, {"started", c.running}};
    // Left out when empty, like a container that the runtime has not created yet.
    if (!c.id.empty()) status["containerID"] = c.id;
    status["state"] = c.running ? json{{"running", {{"startedAt", "2024-05-01T10:00:05Z"}}}}
                                : json{{"terminated", {{"exitCode", 0}, {"reason", "Completed"}}}};
    statuses.push_back(status);
  }
  json pod = {
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata", Metadata(spec.namespace_, spec.name,
                            spec.uid.empty() ? "uid-pod-" + spec.namespace_ + "-" + spec.name : spec.uid, spec.labels,
                            spec.annotations, spec.owners)},
      {"spec", {{"nodeName", spec.node}, {"containers", containers}, {"restartPolicy", "Always"}}},
      {"status",
       {{"phase", spec.phase}, {"hostIP", spec.host_ip}, {"podIP", spec.pod_ip}, {"containerStatuses", statuses}}}};
  if (spec.host_network) pod["spec"]["hostNetwork"] = true;
  return pod.dump();
}

std::string Node(const std::string& name, const std::map<std::string, std::string>& labels) {
  std::map<std::string, std::string> all = {{"kubernetes.io/hostname", name}, {"kubernetes.io/os", "linux"}};
  // Applied after the defaults, so a caller's label replaces a default with the same key.
  for (const auto& [k, v] : labels) all[k] = v;
  json node = {
      {"apiVersion", "v1"},
      {"kind", "Node"},
      {"metadata", Metadata("", name, "uid-node-" + name, all)},
      {"spec", {{"podCIDR", "10.244.0.0/24"}}},
      {"status",
       {{"capacity", {{"cpu", "4"}, {"memory", "16393216Ki"}, {"pods", "110"}, {"ephemeral-storage", "102350Mi"}}},
        {"allocatable", {{"cpu", "3920m"}, {"memory", "15242240Ki"}, {"pods", "110"}}},
        {"conditions",
         {{{"type", "Ready"}, {"status", "True"}, {"reason", "KubeletReady"},
           {"message", "kubelet is posting ready status"}, {"lastHeartbeatTime", "2024-05-01T10:00:00Z"},
           {"lastTransitionTime", "2024-05-01T09:00:00Z"}}}},
        {"addresses", {{{"type", "InternalIP"}, {"address", "192.168.0.10"}}, {{"type", "Hostname"}, {"address", name}}}},
        {"nodeInfo",
         {{"machineID", "0123456789abcdef0123456789abcdef"}, {"systemUUID", "4c4c4544-0000-1000-8000-000000000000"},
          {"bootID", "8b0f2c4e-1111-2222-3333-444455556666"}, {"kernelVersion", "6.1.0-18-amd64"},
          {"osImage", "Debian GNU/Linux 12 (bookworm)"}, {"containerRuntimeVersion", "docker://20.10.24"},
          {"kubeletVersion", "v1.28.4"}, {"kubeProxyVersion", "v1.28.4"}, {"operatingSystem", "linux"},
          {"architecture", "amd64"}}}}}};
  return node.dump();
}

std::string Namespace(const std::string& name, const std::map<std::string, std::string>& annotations,
                      std::map<std::string, std::string> labels) {
  // Set last, so it holds the real name even if the caller passed this label.
  labels["kubernetes.io/metadata.name"] = name;
  json ns = {{"apiVersion", "v1"},
             {"kind", "Namespace"},
             {"metadata", Metadata("", name, "uid-namespace-" + name, labels, annotations)},
             {"spec", {{"finalizers", {"kubernetes"}}}},
             {"status", {{"phase", "Active"}}}};
  return ns.dump();
}

// The involved object's uid follows the default that Pod uses, "uid-pod-default-web", so an event
// can be matched to its pod by uid.
std::string Event(const std::string& namespace_, const std::string& name, const std::string& involved_kind,
                  const std::string& involved_name, const std::string& reason, const std::string& message) {
  json event = {
      {"apiVersion", "v1"},
      {"kind", "Event"},
      {"metadata", Metadata(namespace_, name, "uid-event-" + name)},
      {"involvedObject",
       {{"kind", involved_kind}, {"namespace", namespace_}, {"name", involved_name},
        {"uid", "uid-" + Lower(involved_kind) + "-" + namespace_ + "-" + involved_name}, {"apiVersion", "v1"}}},
      {"reason", reason},
      {"message", message},
      {"source", {{"component", "kubelet"}, {"host", "node-1"}}},
      {"firstTimestamp", "2024-05-01T10:00:00Z"},
      {"lastTimestamp", "2024-05-01T10:00:00Z"},
      {"count", 1},
      {"type", "Normal"},
      {"eventTime", nullptr},
      {"reportingComponent", "kubelet"},
      {"reportingInstance", "node-1"}};
  return event.dump();
}

// Kinds other than Job and CronJob are built as apps/v1 with replicas and a selector. The
// selector, the pod template and the object itself all carry the label app=name.
std::string Workload(const std::string& kind, const std::string& namespace_, const std::string& name,
                     const std::vector<Owner>& owners, const std::map<std::string, std::string>& annotations) {
  std::string api_version = kind == "Job" || kind == "CronJob" ? "batch/v1" : "apps/v1";
  json selector = {{"matchLabels", {{"app", name}}}};
  json template_ = {{"metadata", {{"labels", {{"app", name}}}}},
                    {"spec", {{"containers", {{{"name", "app"}, {"image", "registry.local/app:1.0"}}}}}}};
  json object = {{"apiVersion", api_version},
                 {"kind", kind},
                 {"metadata", Metadata(namespace_, name, "uid-" + Lower(kind) + "-" + name, {{"app", name}}, annotations,
                                       owners)}};
  if (kind == "CronJob") {
    // A CronJob wraps the pod template one level deeper, in a job template, and gets no status.
    object["spec"] = {{"schedule", "*/5 * * * *"}, {"jobTemplate", {{"spec", {{"template", template_}}}}}};
  } else if (kind == "Job") {
    object["spec"] = {{"completions", 1}, {"parallelism", 1}, {"template", template_}};
    object["status"] = {{"active", 1}};
  } else {
    object["spec"] = {{"replicas", 1}, {"selector", selector}, {"template", template_}};
    object["status"] = {{"replicas", 1}, {"readyReplicas", 1}};
  }
  return object.dump();
}

std::string PersistentVolumeClaim(const std::string& namespace_, const std::string& name, const std::string& volume) {
  json pvc = {{"apiVersion", "v1"},
              {"kind", "PersistentVolumeClaim"},
              {"metadata", Metadata(namespace_, name, "uid-pvc-" + name)},
              {"spec",
               {{"accessModes", {"ReadWriteOnce"}},
                {"resources", {{"requests", {{"storage", "1Gi"}}}}},
                {"storageClassName", "standard"},
                {"volumeName", volume},
                {"volumeMode", "Filesystem"}}},
              {"status", {{"phase", "Bound"}, {"accessModes", {"ReadWriteOnce"}}, {"capacity", {{"storage", "1Gi"}}}}}};
  return pvc.dump();
}

std::string Service(const std::string& namespace_, const std::string& name, const std::string& cluster_ip,
                    const std::vector<ServicePort>& ports) {
  // The empty load balancer status is written as json::object(), because empty braces would become
  // null.
  json svc = {{"apiVersion", "v1"},
              {"kind", "Service"},
              {"metadata", Metadata(namespace_, name, "uid-service-" + name)},
              {"spec",
               {{"clusterIP", cluster_ip}, {"type", "ClusterIP"}, {"ports", Ports(ports)}, {"selector", {{"app", name}}}}},
              {"status", {{"loadBalancer", json::object()}}}};
  return svc.dump();
}

// Each subset pairs its addresses with its ports. No subsets gives an empty array, as for a
// service with no pods behind it.
std::string Endpoints(const std::string& namespace_, const std::string& name,
                      const std::vector<EndpointSubset>& subsets) {
  json list = json::array();
  for (const EndpointSubset& s : subsets) {
    json addresses = json::array();
    for (const std::string& ip : s.addresses) addresses.push_back({{"ip", ip}, {"nodeName", "node-1"}});
    list.push_back({{"addresses", addresses}, {"ports", Ports(s.ports)}});
  }
  json ep = {{"apiVersion", "v1"},
             {"kind", "Endpoints"},
             {"metadata", Metadata(namespace_, name, "uid-endpoints-" + name)},
             {"subsets", list}};
  return ep.dump();
}

// Builds the body that the API uses for failures. StatusAnswer sends it as an HTTP error, and
// ErrorWatches puts it inside a watch record.
std::string Status(int code, const std::string& reason, const std::string& message) {
  return json{{"kind", "Status"},     {"apiVersion", "v1"}, {"metadata", json::object()}, {"status", "Failure"},
              {"message", message},   {"reason", reason},   {"code", code}}
      .dump();
}

}  // namespace kube
}  // namespace fernwick::testing
