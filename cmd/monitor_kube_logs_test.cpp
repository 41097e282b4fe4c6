// The daemon's container and application logs on a Kubernetes node, end to end: the real daemon
// (monitor -environment kubernetes) reads its node and pods from the fake API server over TLS, asks the
// fake CRI-O for its containers, tails the pod log files the test writes in the kubelet's layout (CRI lines
// for CRI-O-run containers, json-file logs for Docker-run ones) and delivers over TLS to a collector that
// acknowledges every batch.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "cmd/kube_node_testing.h"
#include "testing/fake_crio.h"
#include "testing/fake_hec.h"
#include "testing/fake_kube_api.h"
#include "testing/http_server.h"
#include "testing/occurrences.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace fernwick::cmd {
namespace {

namespace fs = std::filesystem;
namespace kube = fernwick::testing::kube;
using fernwick::testing::FakeHec;
using fernwick::testing::HecEvent;
using fernwick::testing::Occurrences;
using fernwick::testing::Process;
using kube_node::KubeNode;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string kCrioId(64, 'a');
const std::string kRestartedId(64, 'b');
const std::string kDockerId(64, 'd');
const std::string kFarId(64, 'f');

constexpr auto* Mkdir = &KubeNode::Mkdir;
constexpr auto* Append = &KubeNode::Append;
constexpr auto* AppendCri = &KubeNode::AppendCri;

void AppendDocker(const std::string& path, const std::vector<std::string>& lines) {
  std::vector<std::string> records;
  for (const std::string& l : lines) {
    records.push_back(R"({"log":")" + l + R"(\n","stream":"stdout","time":"2024-05-01T10:00:00.000000001Z"})");
  }
  Append(path, records);
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class MonitorKubeLogsTest : public ::testing::Test {
 protected:
  MonitorKubeLogsTest() {
    api_.Put(kube::Namespace("shop", {{"fernwick.dev/logs-index", "shop-idx"}}));
    api_.Put(kube::Workload("ReplicaSet", "shop", "web-rs"));
    crio_.PutContainer(kCrioId, fernwick::testing::FakeCrio::ContainerRecord("app", 4242, ""));
    crio_.PutContainer(kRestartedId, fernwick::testing::FakeCrio::ContainerRecord("app", 4243, ""));
    node_.files_settings = "joinPartialEvents = true\n";
  }

  // `general` adds keys to the general section, `more_sections` sections at the end.
  std::unique_ptr<Process> StartDaemon(const std::string& general = "",
                                       const std::string& more_sections = "") {
    return node_.StartDaemon(general,
                             "[pipe.join]\n"
                             "disabled = true\n"
                             "maxInterval = 100ms\n"
                             "maxWait = 1s\n"
                             "maxSize = 100K\n" +
                                 more_sections);
  }

  // The daemon, on a node with the pod shop/web-1 whose container has logged "one".
  std::unique_ptr<Process> StartWithWebPod() {
    kube::PodSpec web{.namespace_ = "shop", .name = "web-1", .uid = "uid-web-1"};
    web.containers = {{.name = "app", .id = "cri-o://" + kCrioId}};
    api_.Put(kube::Pod(web));
    AppendCri(web_log_, {"stdout F one"});
    return StartDaemon();
  }

  // The pod shop/late-1, whose container has logged "late-1".
  void AddLatePod() {
    kube::PodSpec late{.namespace_ = "shop", .name = "late-1", .uid = "uid-late-1"};
    late.containers = {{.name = "app", .id = "cri-o://" + kRestartedId}};
    api_.Put(kube::Pod(late));
    AppendCri(pods_ + "/shop_late-1_uid-late-1/app/0.log", {"stdout F late-1"});
  }

  // Pods of one namespace, each with a CRI-O container whose log gets one more line at every WriteLine.
  struct PodLines {
    std::string namespace_;
    std::vector<std::string> logs;  // of pod 1, 2, ...
    int lines = 0;                  // written to each log so far
    std::vector<std::string> written;
  };

  // Pods "<namespace>-1" to "<namespace>-<count>", put to the API server; their containers are numbered
  // from `first_container` + 1.
  PodLines PutPods(const std::string& namespace_, int count, int first_container,
                   const std::vector<kube::Owner>& owners = {}) {
    PodLines pods{.namespace_ = namespace_};
    for (int n = 1; n <= count; n++) {
      kube::PodSpec spec = CrioPod(fmt::format("{}-{}", namespace_, n), first_container + n);
      spec.namespace_ = namespace_;
      spec.owners = owners;
      pods.logs.push_back(pods_ + "/" + namespace_ + "_" + spec.name + "_" + spec.uid + "/app/0.log");
      api_.Put(kube::Pod(spec));
    }
    return pods;
  }

  // One more line in every pod's log: "<pod name>-<line>".
  static void WriteLine(PodLines& pods) {
    pods.lines++;
    for (size_t n = 1; n <= pods.logs.size(); n++) {
      pods.written.push_back(fmt::format("{}-{}-{}", pods.namespace_, n, pods.lines));
      AppendCri(pods.logs[n - 1], {"stdout F " + pods.written.back()});
    }
  }

  // Whether the last line of every pod has arrived.
  bool LastLinesArrived(const PodLines& pods) const {
    for (size_t n = 1; n <= pods.logs.size(); n++) {
      if (!Arrived(fmt::format("{}-{}-{}", pods.namespace_, n, pods.lines))) return false;
    }
    return true;
  }

  // Until `done`, a line is written every half second; with `replay`, the pod watches are ended before
  // each (each new watch replays every pod, which converts them again).
  bool WritingUntil(PodLines& pods, const std::function<bool()>& done, bool replay = false) {
    auto last = std::chrono::steady_clock::now();
    return WaitFor([&] {
      if (done()) return true;
      if (std::chrono::steady_clock::now() - last > 500ms) {
        if (replay) api_.EndWatches();
        WriteLine(pods);
        last = std::chrono::steady_clock::now();
      }
      return false;
    });
  }
  bool ReplayingUntil(PodLines& pods, const std::function<bool()>& done) { return WritingUntil(pods, done, true); }

  // While the pods are replayed every half second: the requests below `path` are answered 503 until
  // `failed` holds, then answered again until `answered` holds, each told how many requests were made since
  // it began. Each phase lasts until the replay after it has been handled (the watch after it opened).
  ::testing::AssertionResult ReplayThroughFailures(PodLines& pods, const std::string& path,
                                                   const std::function<bool(size_t)>& failed,
                                                   const std::function<bool(size_t)>& answered,
                                                   const Process& daemon) {
    api_.FailNext(503, 1000000, path);
    for (const std::function<bool(size_t)>* done : {&failed, &answered}) {
      const size_t before = api_.RequestsTo(path).size();
      if (!ReplayingUntil(pods, [&] { return (*done)(api_.RequestsTo(path).size() - before); })) {
        return ::testing::AssertionFailure() << daemon.Stderr();
      }
      const size_t watches = api_.WatchesOpened("pods");
      if (!ReplayingUntil(pods, [&] { return api_.WatchesOpened("pods") > watches; })) {
        return ::testing::AssertionFailure() << daemon.Stderr();
      }
      api_.ClearFaults();
    }
    return ::testing::AssertionSuccess();
  }

  // Writes one more line to every pod and stops the daemon once they have arrived.
  void StopAfterALastLine(PodLines& pods, Process& daemon) {
    WriteLine(pods);
    EXPECT_TRUE(WaitFor([&] { return LastLinesArrived(pods); })) << daemon.Stderr();
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0) << daemon.Stderr();
  }

  // Every pod of `pods` was set up once, and every line of theirs went to `index` with the list field
  // `field` holding each of `items`, none lost or read twice.
  void ExpectEveryLineWith(const PodLines& pods, const std::string& out, const std::string& index,
                           const std::string& field, const std::vector<std::string>& items) const {
    for (size_t n = 1; n <= pods.logs.size(); n++) {
      EXPECT_EQ(Occurrences(out, fmt::format("watching uid-{}-{}\n", pods.namespace_, n)), 1u) << out;
    }
    for (const std::string& text : pods.written) {
      const std::vector<HecEvent> got = node_.Events(text);
      if (got.empty()) continue;  // told below
      const HecEvent& e = got[0];
      EXPECT_EQ(e.index, index) << e.raw;
      ASSERT_EQ(e.fields.count(field), 1u) << e.raw;
      for (const std::string& item : items) EXPECT_THAT(e.fields.at(field), HasSubstr("\"" + item + "\"")) << e.raw;
    }
    const fernwick::testing::Delivery d = fernwick::testing::CompareDelivery(Delivered(pods), pods.written);
    EXPECT_THAT(d.missing, ::testing::IsEmpty());
    EXPECT_EQ(d.repeated, 0u);
  }

  // Every pod's lines, in the order written, go to `index`, from the first that does on: each pod is set up
  // once more at most, when it gets the index, and none of its lines is lost or read twice.
  void ExpectIndexFromTheFirstLineThatHasIt(const PodLines& pods, const std::string& index) const {
    for (size_t n = 1; n <= pods.logs.size(); n++) {
      bool indexed = false;
      for (int line = 1; line <= pods.lines; line++) {
        const std::vector<HecEvent> got = node_.Events(fmt::format("{}-{}-{}", pods.namespace_, n, line));
        if (got.empty()) continue;  // told below
        indexed = indexed || got[0].index == index;
        if (indexed) {
          EXPECT_EQ(got[0].index, index) << got[0].raw;
        }
      }
      EXPECT_TRUE(indexed) << pods.namespace_ << "-" << n;
    }
    const fernwick::testing::Delivery d = fernwick::testing::CompareDelivery(Delivered(pods), pods.written);
    EXPECT_THAT(d.missing, ::testing::IsEmpty());
    EXPECT_EQ(d.repeated, 0u);
  }

  // A configuration resource without filters, which applies to every pod, that gives `index`.
  static std::string Configuration(const std::string& name, const std::string& index) {
    return R"({"apiVersion":"fernwick.dev/v1","kind":"Configuration","metadata":{"name":")" + name +
           R"(","annotations":{"fernwick.dev/logs-index":")" + index + R"("}},"spec":{}})";
  }

  // The texts of the pods' lines delivered, in the order they came.
  std::vector<std::string> Delivered(const PodLines& pods) const {
    std::vector<std::string> delivered;
    for (const std::string& m : hec_.messages(Type("kube_logs"))) {
      if (m.rfind(pods.namespace_ + "-", 0) == 0) delivered.push_back(m);
    }
    return delivered;
  }

  // A pod of one CRI-O container, "app", whose id is made of `n`.
  static kube::PodSpec CrioPod(const std::string& name, int n) {
    kube::PodSpec spec{.name = name, .uid = "uid-" + name};
    char id[65];
    std::snprintf(id, sizeof id, "%064x", n);
    spec.containers = {{.name = "app", .id = std::string("cri-o://") + id}};
    return spec;
  }

  static std::function<bool(const HecEvent&)> Type(const std::string& sourcetype) {
    return [sourcetype](const HecEvent& e) { return e.sourcetype == sourcetype; };
  }
  static std::function<bool(const HecEvent&)> Message(const std::string& text) {
    return [text](const HecEvent& e) { return e.event == text; };
  }
  bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = 120s) const {
    return node_.WaitFor(done, limit);
  }
  bool Arrived(const std::string& text) const { return node_.Arrived(text); }

  KubeNode node_;
  fernwick::testing::TempDir& dir_ = node_.dir;
  FakeHec& hec_ = node_.hec;
  fernwick::testing::FakeKubeApi& api_ = node_.api;
  fernwick::testing::FakeCrio& crio_ = node_.crio;
  std::string& kube_timeout_ = node_.kube_timeout;       // of each request to the API server
  std::map<std::string, std::string>& env_ = node_.env;  // more of the daemon's environment
  const std::string& pods_ = node_.pods;
  const std::string& containers_ = node_.containers;
  const std::string& kubelet_ = node_.kubelet;
  const std::string& rootfs_ = node_.rootfs;
  const std::string web_log_ = pods_ + "/shop_web-1_uid-web-1/app/0.log";  // of StartWithWebPod
};

TEST_F(MonitorKubeLogsTest, PodLogsOfTheNodeArriveOnceThroughReconnectsRestartsAndRemovals) {
  kube::PodSpec web{.namespace_ = "shop", .name = "web-1", .uid = "uid-web-1"};
  web.owners = {{.kind = "ReplicaSet", .name = "web-rs", .uid = "uid-rs"}};
  web.containers = {{.name = "app", .id = "cri-o://" + kCrioId}};
  const std::string web_pod = kube::Pod(web);
  kube::PodSpec side{.name = "side-1", .uid = "uid-side-1"};
  side.containers = {{.name = "side", .id = "docker://" + kDockerId}};
  kube::PodSpec far{.name = "far-1", .uid = "uid-far-1", .node = "node-2"};
  far.containers = {{.name = "app", .id = "cri-o://" + kFarId}};
  api_.Put(web_pod);
  api_.Put(kube::Pod(side));
  api_.Put(kube::Pod(far));

  const std::string web_dir = pods_ + "/shop_web-1_uid-web-1/app";
  const std::string side_log = containers_ + "/" + kDockerId + "/" + kDockerId + "-json.log";
  AppendCri(web_dir + "/0.log", {"stdout P line-", "stdout F 1", "stderr F err-1"});
  AppendDocker(side_log, {"side-1"});
  AppendCri(pods_ + "/default_far-1_uid-far-1/app/0.log", {"stdout F far-1"});

  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitFor([&] { return Arrived("line-1") && Arrived("err-1") && Arrived("side-1"); }))
      << daemon->Stderr();

  // A new watch replays every pod: nothing is read again.
  const size_t watches = api_.WatchesOpened("pods");
  api_.EndWatches();
  ASSERT_TRUE(WaitFor([&] { return api_.WatchesOpened("pods") > watches && api_.OpenWatches("pods") > 0; }));
  AppendCri(web_dir + "/0.log", {"stdout F line-2"});
  ASSERT_TRUE(WaitFor([&] { return Arrived("line-2"); })) << daemon->Stderr();

  // The container restarts: its last words in 0.log and the new run's 1.log.
  AppendCri(web_dir + "/0.log", {"stdout F line-3"});
  AppendCri(web_dir + "/1.log", {"stdout F line-4"});
  api_.Put(Replace(Replace(web_pod, "\"restartCount\":0", "\"restartCount\":1"), kCrioId, kRestartedId));
  ASSERT_TRUE(WaitFor([&] { return Arrived("line-3") && Arrived("line-4"); })) << daemon->Stderr();

  // A removed pod's last lines still arrive.
  AppendDocker(side_log, {"side-2"});
  ASSERT_TRUE(api_.Delete("v1", "Pod", "default", "side-1"));
  ASSERT_TRUE(WaitFor([&] { return Arrived("side-2"); })) << daemon->Stderr();

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  // A new start sends only what came since.
  AppendCri(web_dir + "/1.log", {"stdout F line-5"});
  daemon = StartDaemon();
  ASSERT_TRUE(WaitFor([&] { return Arrived("line-5"); })) << daemon->Stderr();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  const auto kube_logs = Type("kube_logs");
  std::vector<std::string> all = hec_.messages(kube_logs);
  std::sort(all.begin(), all.end());
  EXPECT_THAT(all, ElementsAreArray({"err-1", "line-1", "line-2", "line-3", "line-4", "line-5", "side-1", "side-2"}));
  for (const HecEvent& e : hec_.events()) ASSERT_THAT(e.event, ::testing::Not(HasSubstr("far-"))) << e.raw;

  const HecEvent line = hec_.events(Message("line-1"))[0];
  EXPECT_EQ(line.index, "shop-idx");
  EXPECT_EQ(line.source, "/kubernetes/logs/" + kCrioId + "/app/registry.local/app:1.0/web-1/shop.stdout");
  EXPECT_EQ(hec_.events(Message("err-1"))[0].source,
            "/kubernetes/logs/" + kCrioId + "/app/registry.local/app:1.0/web-1/shop.stderr");
  const std::map<std::string, std::string> want = {{"kubernetes_pod_name", "web-1"},
                                                   {"kubernetes_namespace", "shop"},
                                                   {"kubernetes_node_name", "node-1"},
                                                   {"kubernetes_container_name", "app"},
                                                   {"kubernetes_container_id", kCrioId},
                                                   {"kubernetes_replicaset_name", "web-rs"}};
  for (const auto& [key, value] : want) {
    ASSERT_EQ(line.fields.count(key), 1u) << key << " in " << line.raw;
    EXPECT_EQ(line.fields.at(key), value) << key;
  }
  EXPECT_EQ(hec_.events(Message("line-4"))[0].fields.at("kubernetes_container_id"), kRestartedId);
  const HecEvent side_line = hec_.events(Message("side-1"))[0];
  EXPECT_EQ(side_line.fields.at("kubernetes_pod_name"), "side-1");
  EXPECT_EQ(side_line.fields.at("kubernetes_container_id"), kDockerId);
  EXPECT_FALSE(side_line.has_index && side_line.index == "shop-idx");
}

TEST_F(MonitorKubeLogsTest, PodsThatEndWhileTheCollectorIsAwayHoldUpNoOtherPod) {
  // The collector answers nothing: a drain waits for the acknowledgements of what it read until the
  // input's limit, 12.5 s.
  hec_.Hold();
  auto daemon = StartDaemon();
  std::vector<kube::PodSpec> ending;
  std::vector<std::string> want;
  for (int i = 1; i <= 6; i++) {
    const std::string name = "end-" + std::to_string(i);
    ending.push_back(CrioPod(name, i));
    AppendCri(pods_ + "/default_" + name + "_uid-" + name + "/app/0.log", {"stdout F " + name + "-1"});
    want.push_back(name + "-1");
    api_.Put(kube::Pod(ending.back()));
  }
  ASSERT_TRUE(daemon->WaitForOutput("watching uid-end-6", 60s)) << daemon->Stderr();

  // They end, one after another: each is drained and set up again, once its drain is over.
  for (kube::PodSpec& spec : ending) {
    spec.containers[0].running = false;
    api_.Put(kube::Pod(spec));
  }
  // A pod that comes meanwhile is set up at once, not after those drains (75 s, one after another).
  const kube::PodSpec late = CrioPod("late", 100);
  AppendCri(pods_ + "/default_late_uid-late/app/0.log", {"stdout F late-1"});
  api_.Put(kube::Pod(late));
  want.push_back("late-1");
  EXPECT_TRUE(daemon->WaitForOutput("watching uid-late", 40s)) << daemon->Stderr();

  // The collector is back and the pods go: every line arrives.
  hec_.Release();
  for (const kube::PodSpec& spec : ending) ASSERT_TRUE(api_.Delete("v1", "Pod", "default", spec.name));
  ASSERT_TRUE(api_.Delete("v1", "Pod", "default", "late"));
  const auto delivered = [&] { return fernwick::testing::CompareDelivery(hec_.messages(Type("kube_logs")), want); };
  EXPECT_TRUE(WaitFor([&] { return delivered().missing.empty(); })) << daemon->Stderr();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();
  EXPECT_THAT(delivered().missing, ::testing::IsEmpty());
  RecordProperty("repeated_lines", static_cast<int>(delivered().repeated));
}

// How many of the files `paths` the process `pid` holds open, each counted once: a file opened again for a
// moment, or the listing of its folder, is no file more.
size_t OpenOf(pid_t pid, const std::vector<std::string>& paths) {
  std::set<std::string> wanted;
  for (const std::string& path : paths) wanted.insert(fs::weakly_canonical(path).string());
  std::set<std::string> open;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code gone;
    const fs::path target = fs::read_symlink(it->path(), gone);
    if (!gone && wanted.contains(target.string())) open.insert(target.string());
  }
  return open.size();
}

// Sixty pods go while the collector is away and its outage has been told: their files are let go before
// their last lines are acknowledged, which the outage's end tells in one line instead of a warning a file;
// no line is lost.
TEST_F(MonitorKubeLogsTest, FilesLetGoDuringACollectorOutageAreToldInOneLineAtItsEnd) {
  env_[fernwick::testing::kShortPeerOutageVariable] = fernwick::testing::kShortPeerOutage;
  constexpr int kPods = 60;
  std::vector<kube::PodSpec> going;
  std::vector<std::string> want;
  std::vector<std::string> logs;
  const auto log_of = [&](const kube::PodSpec& spec) {
    return pods_ + "/default_" + spec.name + "_" + spec.uid + "/app/0.log";
  };
  for (int n = 1; n <= kPods; n++) {
    going.push_back(CrioPod("going-" + std::to_string(n), n));
    logs.push_back(log_of(going.back()));
    AppendCri(logs.back(), {"stdout F " + going.back().name + "-1"});
    want.push_back(going.back().name + "-1");
    api_.Put(kube::Pod(going.back()));
  }
  auto daemon = StartDaemon();
  const auto delivered = [&] {
    return fernwick::testing::CompareDelivery(hec_.messages(Type("kube_logs")), want);
  };
  ASSERT_TRUE(WaitFor([&] { return delivered().missing.empty(); })) << daemon->Stderr();

  hec_.Busy(1000000);
  for (const kube::PodSpec& spec : going) {
    AppendCri(log_of(spec), {"stdout F " + spec.name + "-2"});
    want.push_back(spec.name + "-2");
  }
  const std::string peer = "the collector at ";
  ASSERT_TRUE(daemon->WaitForOutput(" has been unreachable for ", 60s)) << daemon->Stderr();
  EXPECT_EQ(OpenOf(daemon->pid(), logs), static_cast<size_t>(kPods));
  for (const kube::PodSpec& spec : going) ASSERT_TRUE(api_.Delete("v1", "Pod", "default", spec.name));
  // Each file is let go once its wait for acknowledgements is over (12.5 s).
  ASSERT_TRUE(WaitFor([&] { return OpenOf(daemon->pid(), logs) == 0; })) << daemon->Stdout();
  hec_.ClearFaults();
  const std::string counted =
      std::to_string(kPods) + " files were closed before their last lines were acknowledged while " + peer;
  ASSERT_TRUE(daemon->WaitForOutput(counted, 60s)) << daemon->Stdout();
  EXPECT_TRUE(WaitFor([&] { return delivered().missing.empty(); })) << daemon->Stderr();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  const std::string err = daemon->Stderr();
  const std::string out = daemon->Stdout();
  EXPECT_THAT(delivered().missing, ::testing::IsEmpty());
  EXPECT_EQ(Occurrences(err, " has been unreachable for "), 1u) << err;
  EXPECT_EQ(Occurrences(err, "pipeline did not acknowledged"), 0u) << err;
  EXPECT_EQ(Occurrences(out, "files were closed before their last lines were acknowledged"), 1u) << out;
  // Told after the outage's own end.
  EXPECT_LT(out.find(" answers again after "), out.find(counted)) << out;
}

TEST_F(MonitorKubeLogsTest, APodRemovedBeforeItsPipelineFirstReadIsReadWhole) {
  // One thread runs the pipelines, and the collector answers no post: a pod with more lines than the
  // delivery queue holds keeps that thread waiting for room, and no other pipeline reads meanwhile.
  hec_.Hold();
  auto daemon = StartDaemon("pipelineThreads = 1\n");
  const kube::PodSpec busy = CrioPod("busy", 1);
  std::vector<std::string> busy_lines;
  for (int n = 1; n <= 10000; n++) busy_lines.push_back("stdout F busy-" + std::to_string(n));
  AppendCri(pods_ + "/default_busy_uid-busy/app/0.log", busy_lines);
  api_.Put(kube::Pod(busy));
  ASSERT_TRUE(hec_.WaitForPosts(1, 60s)) << daemon->Stderr();

  // Pods whose lines are all written, set up, and gone with their log directories before any read.
  std::vector<std::string> want, logs;
  for (int i = 1; i <= 3; i++) {
    const std::string name = "gone-" + std::to_string(i);
    std::vector<std::string> lines;
    for (int n = 1; n <= 5; n++) {
      lines.push_back("stdout F " + name + "-" + std::to_string(n));
      want.push_back(name + "-" + std::to_string(n));
    }
    logs.push_back(pods_ + "/default_" + name + "_uid-" + name + "/app/0.log");
    AppendCri(logs.back(), lines);
    api_.Put(kube::Pod(CrioPod(name, 10 + i)));
    ASSERT_TRUE(daemon->WaitForOutput("watching uid-" + name, 60s));
  }
  // Their pipelines are set up once the daemon holds their logs open.
  for (const std::string& log : logs) {
    ASSERT_TRUE(WaitFor([&] { return daemon->HoldsOpen(log); }, 60s)) << log << "\n" << daemon->Stderr();
  }
  for (int i = 1; i <= 3; i++) {
    const std::string name = "gone-" + std::to_string(i);
    ASSERT_TRUE(api_.Delete("v1", "Pod", "default", name));
    fs::remove_all(pods_ + "/default_" + name + "_uid-" + name);
  }

  hec_.Release();
  ASSERT_TRUE(WaitFor(
      [&] {
        return hec_.events(Message("busy-10000")).size() == 1 &&
               std::all_of(want.begin(), want.end(), [&](const std::string& l) { return Arrived(l); });
      },
      180s))
      << daemon->Stderr();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();
  const fernwick::testing::Delivery d = fernwick::testing::CompareDelivery(
      hec_.messages([](const HecEvent& e) { return e.event.starts_with("gone-"); }), want);
  EXPECT_THAT(d.missing, ::testing::IsEmpty());
  RecordProperty("repeated_lines", static_cast<int>(d.repeated));
  EXPECT_THAT(daemon->Stderr(), ::testing::Not(HasSubstr("removed before it could be read")));
}

TEST_F(MonitorKubeLogsTest, ApplicationLogsOfEmptyDirAndHostPathVolumesButNothingBehindALinkOut) {
  kube::PodSpec spec{.namespace_ = "shop", .name = "app-1", .uid = "uid-app-1"};
  spec.containers = {{.name = "app", .id = "cri-o://" + kCrioId}};
  spec.annotations = {{"fernwick.dev/volume.data-logs-name", "data"},
                      {"fernwick.dev/volume.host-logs-name", "host"}};
  const std::string pod = Replace(
      kube::Pod(spec), "\"spec\":{",
      R"("spec":{"volumes":[{"name":"data","emptyDir":{}},{"name":"host","hostPath":{"path":"/var/log/app"}}],)");
  const std::string empty_dir = Mkdir(kubelet_ + "/pods/uid-app-1/volumes/kubernetes.io~empty-dir/data");
  const std::string host_dir = Mkdir(rootfs_ + "/var/log/app");
  Append(dir_.Path("secret.log"), {"secret"});
  fs::create_symlink(dir_.Path("secret.log"), empty_dir + "/absolute.log");
  fs::create_symlink("../../../../../../../secret.log", empty_dir + "/relative.log");
  Append(empty_dir + "/app.log", {"data-1"});
  Append(host_dir + "/host.log", {"host-1"});
  api_.Put(pod);

  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitFor([&] { return Arrived("data-1") && Arrived("host-1"); })) << daemon->Stderr();
  // A file made later is found by a later walk, which passes the links again.
  Append(empty_dir + "/z-late.log", {"data-2"});
  ASSERT_TRUE(WaitFor([&] { return Arrived("data-2"); })) << daemon->Stderr();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  const auto by_source = [&](const std::string& source) {
    return hec_.messages([&](const HecEvent& e) { return e.sourcetype == "app_logs" && e.source == source; });
  };
  EXPECT_THAT(by_source("/kubernetes/logs/data:app.log"), ElementsAreArray({"data-1"}));
  EXPECT_THAT(by_source("/kubernetes/logs/data:z-late.log"), ElementsAreArray({"data-2"}));
  EXPECT_THAT(by_source("/kubernetes/logs/host:host.log"), ElementsAreArray({"host-1"}));
  EXPECT_EQ(hec_.messages(Type("app_logs")).size(), 3u);
  for (const HecEvent& e : hec_.events()) ASSERT_NE(e.event, "secret") << e.source;
}

// A web server's access and error logs on one volume, each to an index of its own; beside them, on another
// pod's volume, an entry for every file: each file is read by the first entry, by name, that selects it.
TEST_F(MonitorKubeLogsTest, EntriesSharingAVolumeReadEachFileOnceByTheFirstEntryThatSelectsIt) {
  const auto pod_with = [&](const std::string& name, const std::vector<std::string>& entries) {
    kube::PodSpec spec{.namespace_ = "shop", .name = name, .uid = "uid-" + name};
    spec.containers = {{.name = "app", .id = "cri-o://" + std::string(64, name.back())}};
    const std::map<std::string, std::pair<std::string, std::string>> settings = {
        {"acc", {"access*.log", "web-access"}},
        {"err", {"error*.log", "web-errors"}},
        {"all", {"*.log", "web-all"}}};
    for (const std::string& entry : entries) {
      spec.annotations["fernwick.dev/volume." + entry + "-logs-name"] = "logs";
      spec.annotations["fernwick.dev/volume." + entry + "-logs-glob"] = settings.at(entry).first;
      spec.annotations["fernwick.dev/volume." + entry + "-logs-index"] = settings.at(entry).second;
    }
    return Replace(kube::Pod(spec), "\"spec\":{", R"("spec":{"volumes":[{"name":"logs","emptyDir":{}}],)");
  };
  std::map<std::string, std::string> want;  // the index of every line
  const auto write = [&](const std::string& pod, const std::string& file, const std::string& index) {
    const std::string dir = Mkdir(kubelet_ + "/pods/uid-" + pod + "/volumes/kubernetes.io~empty-dir/logs");
    std::vector<std::string> lines;
    for (int i = 1; i <= 20; i++) {
      lines.push_back(fmt::format("{}-{}-{}", pod, file, i));
      want[lines.back()] = index;
    }
    Append(dir + "/" + file + ".log", lines);
  };
  write("web-1", "access", "web-access");
  write("web-1", "error", "web-errors");
  // "all" comes before "err" by name: it takes the error log too.
  write("web-2", "access", "web-access");
  write("web-2", "error", "web-all");
  write("web-2", "other", "web-all");
  api_.Put(pod_with("web-1", {"acc", "err"}));
  api_.Put(pod_with("web-2", {"acc", "err", "all"}));

  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitFor([&] { return hec_.messages(Type("app_logs")).size() >= want.size(); }))
      << daemon->Stderr();
  // One more line in each file: the pipelines that read them go on reading them, alone.
  for (const std::string pod : {"web-1", "web-2"}) {
    Append(kubelet_ + "/pods/uid-" + pod + "/volumes/kubernetes.io~empty-dir/logs/access.log",
           {pod + "-access-21"});
    want[pod + "-access-21"] = "web-access";
  }
  ASSERT_TRUE(WaitFor([&] { return Arrived("web-1-access-21") && Arrived("web-2-access-21"); }))
      << daemon->Stderr();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  std::map<std::string, std::string> got;
  for (const HecEvent& e : hec_.events(Type("app_logs"))) {
    EXPECT_TRUE(got.emplace(e.event, e.index).second) << "twice: " << e.event;
  }
  EXPECT_EQ(got, want);
  EXPECT_THAT(daemon->Stderr(), ::testing::Not(HasSubstr("are left out")));
}

TEST_F(MonitorKubeLogsTest, WatchesThatEndBeforeTheirReplayOrBringBadRecordsRebuildNothing) {
  // The record over the size limit below is sent once, on the watch then open: that watch must not reach
  // the client's limit before the record has passed, which on a busy host takes many seconds.
  kube_timeout_ = "120s";
  auto daemon = StartWithWebPod();
  ASSERT_TRUE(WaitFor([&] { return Arrived("one"); })) << daemon->Stderr();
  const auto reopened = [&](size_t watches) {
    return WaitFor([&] { return api_.WatchesOpened("pods") >= watches && api_.OpenWatches("pods") > 0; });
  };

  // Watches that end at once, or bring only an ERROR record, between whole replays: the pod is never taken
  // for gone, so its pipeline is neither torn down nor built again.
  size_t watches = api_.WatchesOpened("pods");
  api_.EmptyWatches(2);
  api_.EndWatches();
  ASSERT_TRUE(reopened(watches += 3)) << daemon->Stderr();
  api_.ErrorWatches(2, 410);
  api_.EndWatches();
  ASSERT_TRUE(reopened(watches += 3)) << daemon->Stderr();
  api_.ErrorWatches(1, 500);
  api_.EndWatches();
  ASSERT_TRUE(reopened(watches += 2)) << daemon->Stderr();

  // A pod record over the size limit is skipped with one warning, and the pods after it still come,
  // without the watch being opened again and again.
  // (Sent as bytes, so that the fake server does not build 17 MiB of JSON.)
  std::string big =
      kube::Pod({.name = "a-big", .uid = "uid-a-big", .containers = {{.name = "app", .image = "PLACE"}}});
  big.replace(big.find("PLACE"), 5, std::string(17 << 20, 'x'));
  kube::PodSpec late{.name = "b-late", .uid = "uid-b-late"};
  late.containers = {{.name = "app", .id = "cri-o://" + std::string(64, 'c')}};
  AppendCri(pods_ + "/default_b-late_uid-b-late/app/0.log", {"stdout F late-1"});
  api_.SendToWatches("{\"type\":\"ADDED\",\"object\":" + big + "}\n");
  api_.Put(kube::Pod(late));
  ASSERT_TRUE(WaitFor([&] { return Arrived("late-1"); })) << daemon->Stderr();
  AppendCri(web_log_, {"stdout F two"});
  ASSERT_TRUE(WaitFor([&] { return Arrived("two"); })) << daemon->Stderr();
  std::this_thread::sleep_for(2s);  // time in which a reopen loop would open hundreds of watches
  EXPECT_LE(api_.WatchesOpened("pods"), watches + 1);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  EXPECT_THAT(hec_.messages(Type("kube_logs")), ::testing::UnorderedElementsAre("one", "two", "late-1"));
  const std::string out = daemon->Stdout();
  const std::string err = daemon->Stderr();
  EXPECT_EQ(Occurrences(out, "watching uid-web-1"), 1u) << out;
  EXPECT_EQ(Occurrences(out, "closing uid-web-1"), 0u) << out;
  EXPECT_EQ(Occurrences(err, "skipping a watch record of v1/pod: Pod default/a-big (uid uid-a-big)"), 1u)
      << err;
}

TEST_F(MonitorKubeLogsTest, AnOutageOfTheAPIServerIsToldOnceAndItsEndOnce) {
  env_[fernwick::testing::kShortPeerOutageVariable] = fernwick::testing::kShortPeerOutage;
  auto daemon = StartWithWebPod();
  ASSERT_TRUE(WaitFor([&] { return Arrived("one"); })) << daemon->Stderr();

  // The API server answers 503 to everything until the warning came; the watch is reopened meanwhile.
  api_.FailNext(503, 1000000, "/api");
  api_.EndWatches();
  const std::string peer = "the Kubernetes API server at " + api_.url();
  ASSERT_TRUE(daemon->WaitForOutput(peer + " has been unreachable", 60s)) << daemon->Stderr();
  api_.ClearFaults();
  ASSERT_TRUE(daemon->WaitForOutput(peer + " answers again", 60s)) << daemon->Stdout();
  AppendCri(web_log_, {"stdout F two"});
  ASSERT_TRUE(WaitFor([&] { return Arrived("two"); })) << daemon->Stderr();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  const std::string err = daemon->Stderr();
  EXPECT_EQ(Occurrences(err, peer + " has been unreachable"), 1u) << err;
  EXPECT_EQ(Occurrences(daemon->Stdout(), peer + " answers again"), 1u);
  EXPECT_EQ(err.find("error while reading next"), std::string::npos) << err;
  EXPECT_THAT(hec_.messages(Type("kube_logs")), ::testing::ElementsAre("one", "two"));
}

// The daemon's service account loses its right to watch pods for a while (the API server answers 403 to
// every pod request): one warning names the refusal, nothing more while it lasts, one line when the watch
// opens again, and the pods created meanwhile are set up after it.
TEST_F(MonitorKubeLogsTest, APodWatchTheServerRefusesIsToldOnceAndThePodsOfTheWhileComeAfter) {
  auto daemon = StartWithWebPod();
  ASSERT_TRUE(WaitFor([&] { return Arrived("one"); })) << daemon->Stderr();
  const size_t warnings_before = Occurrences(daemon->Stderr(), "WARN ");

  api_.FailNext(403, 1000000, "/api/v1/pods");
  api_.EndWatches();
  AddLatePod();
  const std::string refused = "the watch of v1/pod has failed for ";
  ASSERT_TRUE(daemon->WaitForOutput(refused, 30s)) << daemon->Stderr();
  // Two more refused watches, some thirteen seconds of back-off, with nothing more said.
  const size_t asked = api_.RequestsTo("/api/v1/pods").size();
  ASSERT_TRUE(WaitFor([&] { return api_.RequestsTo("/api/v1/pods").size() >= asked + 2; }, 60s));
  api_.ClearFaults();
  ASSERT_TRUE(daemon->WaitForOutput("the watch of v1/pod opens again after ", 60s)) << daemon->Stdout();
  ASSERT_TRUE(WaitFor([&] { return Arrived("late-1"); })) << daemon->Stderr();
  const std::string err = daemon->Stderr();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  EXPECT_EQ(Occurrences(err, refused), 1u) << err;
  EXPECT_THAT(err,
              HasSubstr(". 403 Forbidden, may not watch pods in API group \"\": the fake answers 403\n"));
  EXPECT_EQ(Occurrences(err, "WARN "), warnings_before + 1) << err;
  EXPECT_EQ(Occurrences(daemon->Stdout(), "the watch of v1/pod opens again after "), 1u);
  EXPECT_THAT(hec_.messages(Type("kube_logs")), ::testing::UnorderedElementsAre("one", "late-1"));
}

// The daemon's service account may not read namespaces for a while (the API server answers 403 to every
// lookup of one): one warning names the namespace, however many pods and replays ask for it; the pods'
// lines arrive meanwhile, without what the namespace gives; one line tells when it can be read again, and
// its settings reach the pods from then on.
TEST_F(MonitorKubeLogsTest, ANamespaceTheServerRefusesIsWarnedAboutOnceAndItsPodsStillArrive) {
  const std::string path = "/api/v1/namespaces/shop";
  api_.FailNext(403, 1000000, path);
  const auto add_pod = [&](int n) {
    kube::PodSpec spec = CrioPod("shop-" + std::to_string(n), n);
    spec.namespace_ = "shop";
    AppendCri(pods_ + "/shop_" + spec.name + "_" + spec.uid + "/app/0.log", {"stdout F " + spec.name + "-1"});
    api_.Put(kube::Pod(spec));
  };
  for (int n = 1; n <= 6; n++) add_pod(n);
  auto daemon = StartDaemon();
  const auto arrived = [&](int from, int to) {
    for (int n = from; n <= to; n++) {
      if (!Arrived("shop-" + std::to_string(n) + "-1")) return false;
    }
    return true;
  };
  ASSERT_TRUE(WaitFor([&] { return arrived(1, 6); })) << daemon->Stderr();
  // Each new watch replays the six pods, and is ended once the daemon has opened it (the server sends the
  // replay before the end), until `done`.
  const auto replaying_until = [&](const std::function<bool()>& done) {
    size_t opened = 0;  // of the watches opened, those that were open when the last were ended
    return WaitFor([&] {
      if (done()) return true;
      if (api_.WatchesOpened("pods") > opened) {
        opened = api_.WatchesOpened("pods");
        api_.EndWatches();
      }
      return false;
    });
  };
  // Replays until the refusal, kept a while, has been met again, and the pods have been replayed often
  // enough that a lookup a replay would show.
  const size_t watches = api_.WatchesOpened("pods");
  const auto replays = [&] { return api_.WatchesOpened("pods") - watches; };
  ASSERT_TRUE(replaying_until([&] { return api_.RequestsTo(path).size() >= 2 && replays() >= 4; }))
      << daemon->Stderr();
  const size_t asked_while_refused = api_.RequestsTo(path).size();

  // Allowed again: once the refusal kept is over, a replay asks for the namespace again.
  api_.ClearFaults();
  ASSERT_TRUE(replaying_until([&] {
    return daemon->Stdout().find("namespace shop loads again after failing") != std::string::npos;
  })) << daemon->Stdout();
  add_pod(7);
  ASSERT_TRUE(WaitFor([&] { return arrived(7, 7); })) << daemon->Stderr();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  const std::string err = daemon->Stderr();
  // Once per keep (6.4 s without a metadata time to live), not once a pod or a replay.
  EXPECT_LE(asked_while_refused, 3u);
  EXPECT_EQ(Occurrences(err, "Failed to load namespace shop. "), 1u) << err;
  EXPECT_EQ(Occurrences(daemon->Stdout(), "namespace shop loads again after failing"), 1u);
  for (int n = 1; n <= 6; n++) {
    const HecEvent e = node_.Events("shop-" + std::to_string(n) + "-1").at(0);
    EXPECT_FALSE(e.has_index && e.index == "shop-idx") << e.raw;
  }
  EXPECT_EQ(node_.Events("shop-7-1").at(0).index, "shop-idx");
}

// The namespace of three pods cannot be read while they are set up (403), then reads with its labels: at a
// replay after that, each pod is set up again with the namespace's fields, and no line written meanwhile is
// lost or read twice. Then the namespace is asked for at most once per metadata time to live however often
// the pods are replayed, and reading it again unchanged sets nothing up again.
TEST_F(MonitorKubeLogsTest, PodsSetUpWhileTheirNamespaceCouldNotBeReadGetItsLabelsOnceItReads) {
  constexpr auto kTTL = 3s;
  const std::string path = "/api/v1/namespaces/store";
  api_.Put(kube::Namespace("store", {}, {{"team", "blue"}, {"env", "prod"}}));
  api_.FailNext(403, 1000000, path);
  node_.kube_settings = "metadataTTL = 3s\n";
  PodLines store = PutPods("store", 3, 20);
  WriteLine(store);
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitFor([&] { return LastLinesArrived(store); })) << daemon->Stderr();
  ASSERT_TRUE(daemon->WaitForOutput("Failed to load namespace store. ", 30s)) << daemon->Stderr();

  // Allowed again. A replay every half second converts the pods again, and each brings a line per pod.
  const size_t refused = api_.RequestsTo(path).size();
  const auto allowed = std::chrono::steady_clock::now();
  api_.ClearFaults();
  // A pod's line with the labels comes from its new pipeline, set up once the old one has closed.
  const auto labelled = [&](int n) {
    const std::string pod = fmt::format("store-{}-", n);
    for (const HecEvent& e : hec_.events(Type("kube_logs"))) {
      if (e.event.rfind(pod, 0) == 0 && e.fields.count("kubernetes_namespace_labels") > 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(ReplayingUntil(store, [&] { return labelled(1) && labelled(2) && labelled(3); }))
      << daemon->Stdout();
  WriteLine(store);
  ASSERT_TRUE(WaitFor([&] { return LastLinesArrived(store); })) << daemon->Stderr();
  const int first_labelled = store.lines;

  // Until the namespace has been read once more after its time to live, and the replay that read it has
  // been handled (the watch after it opened).
  ASSERT_TRUE(ReplayingUntil(store, [&] { return api_.RequestsTo(path).size() >= refused + 2; }))
      << daemon->Stderr();
  const size_t watches = api_.WatchesOpened("pods");
  ASSERT_TRUE(ReplayingUntil(store, [&] { return api_.WatchesOpened("pods") > watches; })) << daemon->Stderr();
  WriteLine(store);
  ASSERT_TRUE(WaitFor([&] { return LastLinesArrived(store); })) << daemon->Stderr();
  const auto elapsed = std::chrono::steady_clock::now() - allowed;
  const size_t answered = api_.RequestsTo(path).size() - refused;
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  const std::string out = daemon->Stdout();
  EXPECT_EQ(Occurrences(out, "namespace store loads again after failing"), 1u) << out;
  EXPECT_LE(answered, 1 + static_cast<size_t>(elapsed / kTTL)) << answered << " reads";
  for (int n = 1; n <= 3; n++) {
    // Set up while refused, and once more when the namespace read; reading it again unchanged, not again.
    EXPECT_EQ(Occurrences(out, fmt::format("watching uid-store-{}\n", n)), 2u) << out;
    const HecEvent refused_line = node_.Events(fmt::format("store-{}-1", n)).at(0);
    EXPECT_EQ(refused_line.fields.count("kubernetes_namespace_labels"), 0u) << refused_line.raw;
    for (int line = first_labelled; line <= store.lines; line++) {
      const HecEvent e = node_.Events(fmt::format("store-{}-{}", n, line)).at(0);
      ASSERT_EQ(e.fields.count("kubernetes_namespace_labels"), 1u) << e.raw;
      EXPECT_THAT(e.fields.at("kubernetes_namespace_labels"),
                  ::testing::AllOf(HasSubstr("\"team=blue\""), HasSubstr("\"env=prod\"")))
          << e.raw;
    }
  }
  const fernwick::testing::Delivery d = fernwick::testing::CompareDelivery(Delivered(store), store.written);
  EXPECT_THAT(d.missing, ::testing::IsEmpty());
  EXPECT_EQ(d.repeated, 0u);
}

// The namespace of six pods reads, with its index and labels; then every lookup of it is answered 503 for a
// while (an API server under too much load), and then answered again. The pods keep what the namespace gave
// them: each of their lines goes to its index with its labels, none is lost or read twice, and no pod is set
// up again, neither when the lookups begin to fail nor when they are answered again. The failure is told
// once, and its end once.
TEST_F(MonitorKubeLogsTest, PodsKeepWhatTheirNamespaceGaveThemWhileItsLookupsFail) {
  const std::string path = "/api/v1/namespaces/shop";
  api_.Put(kube::Namespace("shop", {{"fernwick.dev/logs-index", "shop-logs"}}, {{"team", "blue"}, {"env", "prod"}}));
  node_.kube_settings = "metadataTTL = 3s\n";
  PodLines shop = PutPods("shop", 6, 40);
  WriteLine(shop);
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitFor([&] { return LastLinesArrived(shop); })) << daemon->Stderr();

  // Failing until a lookup failed, and failed again once the failure kept had expired (one metadata time to
  // live each); answered until a lookup read it.
  ASSERT_TRUE(ReplayThroughFailures(
      shop, path, [](size_t asked) { return asked >= 2; },
      [&](size_t) { return daemon->Stdout().find("namespace shop loads again after failing") != std::string::npos; },
      *daemon));
  StopAfterALastLine(shop, *daemon);

  const std::string out = daemon->Stdout();
  const std::string err = daemon->Stderr();
  EXPECT_EQ(Occurrences(err, "Failed to load namespace shop. "), 1u) << err;
  EXPECT_THAT(err, HasSubstr("Failed to load namespace shop. request failed (status = 503 Service Unavailable)"));
  EXPECT_EQ(Occurrences(out, "namespace shop loads again after failing"), 1u) << out;
  ASSERT_GE(shop.lines, 10);
  ExpectEveryLineWith(shop, out, "shop-logs", "kubernetes_namespace_labels", {"team=blue", "env=prod"});
}

// Six pods of a ReplicaSet whose Deployment gives them their index and labels; every lookup of an owner is
// answered 503 for a while (an API server under too much load), then answered again. The pods keep what
// their owners gave them: each of their lines goes to the Deployment's index with its labels, none is lost
// or read twice, and no pod is set up again, neither when the lookups begin to fail nor when they are
// answered again.
TEST_F(MonitorKubeLogsTest, PodsKeepWhatTheirOwnersGaveThemWhileTheirLookupsFail) {
  const std::string owners = "/apis/apps/v1/namespaces/shop/";
  api_.Put(kube::Workload("Deployment", "shop", "web", {}, {{"fernwick.dev/logs-index", "dep-logs"}}));
  api_.Put(kube::Workload("ReplicaSet", "shop", "web-rs", {{.kind = "Deployment", .name = "web"}}));
  node_.kube_settings = "metadataTTL = 3s\n";
  PodLines shop = PutPods("shop", 6, 60, {{.name = "web-rs"}});
  WriteLine(shop);
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitFor([&] { return LastLinesArrived(shop); })) << daemon->Stderr();

  // Failing until the lookups of three replays failed (two owners of six pods each), past the time to live
  // of the answers kept before; answered until both owners read.
  ASSERT_TRUE(ReplayThroughFailures(
      shop, owners, [](size_t asked) { return asked >= 36; }, [](size_t asked) { return asked >= 2; }, *daemon));
  StopAfterALastLine(shop, *daemon);

  EXPECT_THAT(daemon->Stderr(),
              HasSubstr("failed to load object ReplicaSet (apps/v1) - web-rs. request failed (status = 503"));
  ExpectEveryLineWith(shop, daemon->Stdout(), "dep-logs", "kubernetes_deployment_labels", {"app=web"});
}

// A configuration resource gives every pod its index, but cannot be listed while the daemon starts (503
// for a while): the pods' lines go to the default index meanwhile. The listing is made again until it
// works, and from then on every pod's lines go to the resource's index, with none lost or read twice. The
// failure is told once and its end once.
TEST_F(MonitorKubeLogsTest, ConfigurationResourcesRefusedAtStartUpReachThePodsOnceTheyList) {
  const std::string path = "/apis/fernwick.dev/v1/configurations";
  api_.Put(kube::Namespace("cfg"));
  api_.Put(Configuration("all", "cfg-logs"));
  api_.FailNext(503, 1000000, path);
  PodLines cfg = PutPods("cfg", 6, 80);
  WriteLine(cfg);
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitFor([&] { return LastLinesArrived(cfg); })) << daemon->Stderr();
  // Refused at start-up and at two retries.
  ASSERT_TRUE(WritingUntil(cfg, [&] { return api_.RequestsTo(path).size() >= 3; })) << daemon->Stderr();

  api_.ClearFaults();
  const auto indexed = [&] {
    for (size_t n = 1; n <= cfg.logs.size(); n++) {
      const std::string pod = fmt::format("cfg-{}-", n);
      const auto lines = hec_.events([&](const HecEvent& e) { return e.event.rfind(pod, 0) == 0 && e.index == "cfg-logs"; });
      if (lines.empty()) return false;
    }
    return true;
  };
  ASSERT_TRUE(WritingUntil(cfg, indexed)) << daemon->Stderr();
  StopAfterALastLine(cfg, *daemon);

  const std::string out = daemon->Stdout();
  const std::string err = daemon->Stderr();
  EXPECT_EQ(Occurrences(err, "failed to get fernwick.dev configurations. "), 1u) << err;
  EXPECT_EQ(Occurrences(out, "fernwick.dev configurations list again after "), 1u) << out;
  for (int n = 1; n <= 6; n++) {
    EXPECT_NE(node_.Events(fmt::format("cfg-{}-1", n)).at(0).index, "cfg-logs");
    EXPECT_EQ(Occurrences(out, fmt::format("watching uid-cfg-{}\n", n)), 2u) << out;
  }
  ExpectIndexFromTheFirstLineThatHasIt(cfg, "cfg-logs");
}

// Namespaces are watched for changes of their annotations, which renew the pods stream. One changes while
// the configuration resources cannot be listed (503): the renewed stream keeps the list it had, every line
// goes on to the resource's index, none is lost or read twice, and no pod is set up again.
TEST_F(MonitorKubeLogsTest, AConfigurationListingRefusedAtARenewalLeavesThePodsAsTheyWere) {
  const std::string path = "/apis/fernwick.dev/v1/configurations";
  api_.Put(kube::Namespace("cfg"));
  api_.Put(kube::Namespace("other"));
  api_.Put(Configuration("all", "cfg-logs"));
  node_.kube_settings = "watch.ns = v1/Namespace\n";
  PodLines cfg = PutPods("cfg", 6, 100);
  WriteLine(cfg);
  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitFor([&] { return LastLinesArrived(cfg); })) << daemon->Stderr();

  // Another namespace's annotations change while the listing is refused: the renewal, up to 24 s later,
  // lists in vain, and the stream it opens opens its watch.
  const size_t listed = api_.RequestsTo(path).size();
  const size_t watches = api_.WatchesOpened("pods");
  api_.FailNext(503, 1000000, path);
  api_.Put(kube::Namespace("other", {{"fernwick.dev/logs-index", "other-logs"}}));
  ASSERT_TRUE(WritingUntil(cfg, [&] { return api_.RequestsTo(path).size() > listed; })) << daemon->Stderr();
  ASSERT_TRUE(WritingUntil(cfg, [&] { return api_.WatchesOpened("pods") > watches; })) << daemon->Stderr();
  // That watch's replay has been handled, every pod set up again that would be, once the watch after it
  // has opened.
  const size_t renewed = api_.WatchesOpened("pods");
  ASSERT_TRUE(ReplayingUntil(cfg, [&] { return api_.WatchesOpened("pods") > renewed; })) << daemon->Stderr();
  StopAfterALastLine(cfg, *daemon);

  const std::string out = daemon->Stdout();
  EXPECT_EQ(Occurrences(daemon->Stderr(), "failed to get fernwick.dev configurations. "), 1u) << daemon->Stderr();
  for (int n = 1; n <= 6; n++) {
    EXPECT_EQ(node_.Events(fmt::format("cfg-{}-1", n)).at(0).index, "cfg-logs");
    EXPECT_EQ(Occurrences(out, fmt::format("watching uid-cfg-{}\n", n)), 1u) << out;
  }
  ExpectIndexFromTheFirstLineThatHasIt(cfg, "cfg-logs");
}

// The API server answers every pod watch with nothing but an ERROR record (410) for a while: one warning
// once that has lasted, one line when a watch works again, and a pod created meanwhile is set up by that
// first watch, one pause (6.4 s at most) after the errors ended.
TEST_F(MonitorKubeLogsTest, WatchesTheServerEndsAtOnceWithAnErrorAreToldOnceAndThePodsOfTheWhileComeAfter) {
  kube_timeout_ = "120s";  // no watch is cut by the client's request limit meanwhile
  auto daemon = StartWithWebPod();
  ASSERT_TRUE(WaitFor([&] { return Arrived("one"); })) << daemon->Stderr();
  const size_t warnings_before = Occurrences(daemon->Stderr(), "WARN ");

  // Eight such watches, opened 0.1 s to 6.4 s apart, last 12.7 s; the ninth works.
  const size_t watches = api_.WatchesOpened("pods");
  api_.ErrorWatches(8, 410);
  api_.EndWatches();
  AddLatePod();
  const std::string told = "the server has ended every watch of v1/pod with an error for ";
  ASSERT_TRUE(daemon->WaitForOutput(told, 60s)) << daemon->Stderr();
  ASSERT_TRUE(daemon->WaitForOutput("the watch of v1/pod works again after ", 60s)) << daemon->Stdout();
  ASSERT_TRUE(WaitFor([&] { return Arrived("late-1"); })) << daemon->Stderr();
  const size_t opened = api_.WatchesOpened("pods") - watches;
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  const std::string err = daemon->Stderr();
  EXPECT_EQ(opened, 9u);
  EXPECT_EQ(Occurrences(err, told), 1u) << err;
  EXPECT_THAT(err, HasSubstr("s: 410 Expired the fake ends the watch\n"));
  EXPECT_EQ(Occurrences(err, "WARN "), warnings_before + 1) << err;
  EXPECT_EQ(Occurrences(daemon->Stdout(), "the watch of v1/pod works again after "), 1u);
  EXPECT_THAT(hec_.messages(Type("kube_logs")), ::testing::UnorderedElementsAre("one", "late-1"));
}

TEST_F(MonitorKubeLogsTest, AStopWhileTheAPIServerHangsEndsPromptlyAndKeepsWhatWasDelivered) {
  // Requests to the API server may take two minutes; a stop must not wait for them.
  kube_timeout_ = "120s";
  auto daemon = StartWithWebPod();
  ASSERT_TRUE(WaitFor([&] { return Arrived("one"); })) << daemon->Stderr();

  // The server accepts every request from now on and never answers; the pods watch asks again at once.
  const size_t asked = api_.requests().size();
  api_.StallNext(1000000);
  api_.EndWatches();
  ASSERT_TRUE(WaitFor([&] { return api_.requests().size() > asked; })) << daemon->Stderr();
  AppendCri(web_log_, {"stdout F two"});
  ASSERT_TRUE(WaitFor([&] { return Arrived("two"); })) << daemon->Stderr();
  daemon->Signal(SIGTERM);
  // Well within Kubernetes' 30 s grace; before, the stop waited for the hanging requests' two minutes.
  EXPECT_TRUE(WaitFor([&] { return !daemon->running(); }, 25s)) << daemon->Stdout();
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  // The positions of what was delivered were stored: a new start sends only what came since.
  api_.ClearFaults();
  AppendCri(web_log_, {"stdout F three"});
  daemon = StartDaemon();
  ASSERT_TRUE(WaitFor([&] { return Arrived("three"); })) << daemon->Stderr();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();
  EXPECT_THAT(hec_.messages(Type("kube_logs")), ::testing::ElementsAre("one", "two", "three"));
}

// The peers that start-up and the pods' set-up wait for accept a request and never answer, within a
// timeout of a minute: the API server the node's lookup of start-up, CRI-O the lookup of a pod's container.
// A stop ends the daemon within seconds all the same.
TEST_F(MonitorKubeLogsTest, AStopEndsTheDaemonWithinSecondsWhileStartUpOrAPodWaitsForAPeer) {
  kube_timeout_ = "1m";
  node_.crio_settings = "timeout = 1m\n";
  fernwick::testing::HttpAnswer never = fernwick::testing::HttpAnswer::Text(200, "late");
  never.delay = 10min;  // the server's Stop ends it
  const struct {
    const char* name;
    std::function<void()> hold;
    std::function<bool()> held;
  } cases[] = {
      {"start-up looks up the node",
       [&] { api_.StallNext(1, "/api/v1/nodes/node-1"); },
       [&] { return !api_.RequestsTo("/api/v1/nodes/node-1").empty(); }},
      {"a pod looks up its CRI-O container",
       [&] { crio_.server().Answer("/containers/", never); },
       [&] { return crio_.server().request_count() > 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.hold();
    auto daemon = StartWithWebPod();
    ASSERT_TRUE(WaitFor(c.held, 60s)) << daemon->Stderr();
    daemon->Signal(SIGTERM);
    // What `docker stop` grants before it kills; the daemon needs well under a second. Before, it waited
    // out the peer's timeout.
    const std::optional<int> status = daemon->WaitFor(10s);
    ASSERT_TRUE(status.has_value()) << "the daemon still runs 10 s after SIGTERM\n" << daemon->Stderr();
    EXPECT_EQ(*status, 0) << daemon->Stderr();
  }
}

// Config hashes are visible to anyone who reads pods: a pod that copies a static pod's hash into its own
// annotations must not be given the static pod's volume. Only the mirror pod, whose log folder the kubelet
// keeps, is known by the hash.
TEST_F(MonitorKubeLogsTest, APodWithACopiedConfigHashGetsNothingOfTheStaticPodsVolume) {
  const std::string hash = "0123456789abcdef0123456789abcdef";
  const std::string volume = R"("spec":{"volumes":[{"name":"data","emptyDir":{}}],)";
  api_.Put(kube::Namespace("kube-system"));
  api_.Put(kube::Namespace("evil"));
  kube::PodSpec mirror{.namespace_ = "kube-system", .name = "static-node-1", .uid = "uid-mirror"};
  mirror.containers = {{.name = "app", .id = "cri-o://" + kCrioId}};
  mirror.annotations = {{"kubernetes.io/config.hash", hash},
                        {"kubernetes.io/config.mirror", hash},
                        {"fernwick.dev/volume.data-logs-name", "data"}};
  mirror.owners = {{.kind = "Node", .name = "node-1", .uid = "uid-node-1", .api_version = "v1"}};
  kube::PodSpec thief{.namespace_ = "evil", .name = "thief", .uid = "uid-thief"};
  thief.containers = {{.name = "app", .id = "cri-o://" + kRestartedId}};
  thief.annotations = {{"kubernetes.io/config.hash", hash},
                       {"fernwick.dev/volume.data-logs-name", "data"},
                       {"fernwick.dev/volume.data-logs-index", "attacker"}};
  Mkdir(pods_ + "/kube-system_static-node-1_" + hash);  // the kubelet's log folder of the static pod
  Append(Mkdir(kubelet_ + "/pods/" + hash + "/volumes/kubernetes.io~empty-dir/data") + "/app.log",
         {"static-private-1"});
  Append(Mkdir(kubelet_ + "/pods/uid-thief/volumes/kubernetes.io~empty-dir/data") + "/app.log", {"thief-own-1"});
  api_.Put(Replace(kube::Pod(mirror), "\"spec\":{", volume));
  api_.Put(Replace(kube::Pod(thief), "\"spec\":{", volume));

  auto daemon = StartDaemon();
  ASSERT_TRUE(WaitFor([&] { return Arrived("static-private-1") && Arrived("thief-own-1"); })) << daemon->Stderr();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  const std::vector<HecEvent> private_lines = hec_.events(Message("static-private-1"));
  ASSERT_EQ(private_lines.size(), 1u);  // read once, for the mirror pod
  EXPECT_NE(private_lines[0].index, "attacker");
  const std::vector<HecEvent> own = hec_.events(Message("thief-own-1"));
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].index, "attacker");
}

// A pod's metrics endpoint chooses where it redirects the scraper: only the pod's own address and port may
// answer for it; a redirect anywhere else is a failed scrape, with a warning that names the pod and shows
// nothing the endpoint sent.
TEST_F(MonitorKubeLogsTest, PodScrapesFollowRedirectsOnlyOnThePodsOwnAddress) {
  fernwick::testing::HttpServer elsewhere, endpoint;
  elsewhere.Answer("/metrics", fernwick::testing::HttpAnswer::Text(200, "leaked_metric 1\n"));
  endpoint.Answer("/away", fernwick::testing::HttpAnswer::Text(302, "moved: private-body-text")
                               .WithHeader("Location", elsewhere.url() + "/metrics"));
  endpoint.Answer("/home", fernwick::testing::HttpAnswer::Text(302, "").WithHeader("Location", "/metrics-here"));
  endpoint.Answer("/metrics-here", fernwick::testing::HttpAnswer::Text(200, "here_metric 1\n"));
  const std::string port = std::to_string(endpoint.port());
  api_.Put(kube::Pod({.namespace_ = "shop",
                      .name = "exporter",
                      .uid = "uid-exporter",
                      .pod_ip = "127.0.0.1",
                      .host_network = true,
                      .annotations = {{"fernwick.dev/prometheus.away-port", port},
                                      {"fernwick.dev/prometheus.away-path", "/away"},
                                      {"fernwick.dev/prometheus.away-interval", "200ms"},
                                      {"fernwick.dev/prometheus.home-port", port},
                                      {"fernwick.dev/prometheus.home-path", "/home"},
                                      {"fernwick.dev/prometheus.home-interval", "200ms"}},
                      .containers = {{.name = "app", .id = "cri-o://" + kCrioId}}}));
  const auto scraped = [&](const std::string& path) {
    const auto requests = endpoint.requests();
    return std::count_if(requests.begin(), requests.end(), [&](const auto& r) { return r.path == path; });
  };

  auto daemon = StartDaemon("", "[input.prometheus_auto]\ndisabled = false\n");
  // Scrapes of one entry run one after another: the first is over once the second has begun.
  ASSERT_TRUE(WaitFor([&] {
    return scraped("/away") >= 2 && scraped("/home") >= 2 &&
           !hec_.events([](const HecEvent& e) { return e.fields.count("metric_name") != 0; }).empty();
  })) << daemon->Stderr();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();

  EXPECT_EQ(elsewhere.request_count(), 0u);
  const std::vector<HecEvent> metrics =
      hec_.events([](const HecEvent& e) { return e.fields.count("metric_name") != 0; });
  for (const HecEvent& e : metrics) EXPECT_EQ(e.fields.at("metric_name"), "here_metric") << e.raw;
  const std::string log = daemon->Stderr();
  EXPECT_THAT(log, HasSubstr("failed to scrape prometheus metrics of pod exporter/shop. Get \"" + endpoint.url() +
                             "/away\": redirect to another address 127.0.0.1:" +
                             std::to_string(elsewhere.port()) + " is not followed\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("private-body-text")));
}

}  // namespace
}  // namespace fernwick::cmd
