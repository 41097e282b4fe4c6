// The verify command as the operator runs it: the real binary on a Kubernetes node using Docker, with the
// fake collector over TLS, the real Docker Engine, the fake API server, a real node exporter, real journal
// files and real log folders (the cgroup file system alone is written by the test). Its report is compared
// byte for byte, healthy and with each fault.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "testing/docker_engine.h"
#include "testing/fake_crio.h"
#include "testing/fake_hec.h"
#include "testing/fake_kube_api.h"
#include "testing/http_server.h"
#include "testing/net.h"
#include "testing/journal_files.h"
#include "testing/json.h"
#include "testing/node_exporter.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace fernwick::cmd {
namespace {

namespace fs = std::filesystem;
using fernwick::testing::DockerEngine;
using fernwick::testing::FakeHec;
using fernwick::testing::Process;
using namespace std::chrono_literals;

// The exporter serves the text file's three samples and seven of its own: its build, the text-file
// collector's duration, success, the file's time and scrape errors, and two handler error counters.
constexpr char kTextfile[] = "# TYPE fernwick_test_up gauge\nfernwick_test_up 1\nfernwick_test_jobs{queue=\"a\"} 2\n"
                             "fernwick_test_jobs{queue=\"b\"} 3\n";

// What one run left behind. In out the connect times are already masked; err is kept as written
// and serves to explain a mismatch.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Returns its argument so that a folder can be created inside an expression, such as a
// constructor's initialiser list. A folder that already exists is no error.
std::string Mkdir(const std::string& path) {
  fs::create_directories(path);
  return path;
}

// The report with the time a failed connection took ("after 0 ms") written as "after N ms".
std::string WithoutConnectTime(std::string text) {
  // Visits each " after " in the text and masks the number behind it, since the time differs from
  // run to run. "port 81 after 12 ms: " becomes "port 81 after N ms: ".
  for (size_t at = text.find(" after "); at != std::string::npos; at = text.find(" after ", at + 1)) {
    // Seven is the length of " after ", so digits is the position of the first character behind
    // it.
    size_t digits = at + 7;
    size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') end++;
    // Both conditions are needed: at least one digit, and " ms" right behind the last one. Any
    // other use of the word "after" stays untouched and is still compared exactly.
    if (end > digits && text.compare(end, 3, " ms") == 0) text.replace(digits, end - digits, "N");
  }
  return text;
}

// Creates the parent folders first and replaces earlier content, so Verify can write the same
// configuration path again for each run. The stream is a temporary that closes at the end of the
// statement, so the content is written out before a process is started to read it.
void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << content;
}

// Holds a node on which every check passes. The constructor makes the fake servers, SetUp adds the
// container, the exporter and the files, and Conf renders the configuration from the members'
// current values. A fault case changes one of those members, edits a copy of the sections from
// Healthy to match, and compares Report with what Verify returns.
class VerifyCommandTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, not of this list. dir_ has to be
  // declared first because the other paths are taken from it, and ca_ before hec_ because it
  // issues the collector's certificate.
  VerifyCommandTest()
      : ca_(Mkdir(dir_.Path("hec-ca"))),
        hec_(FakeHec::Options{.token = testing::kHecToken, .server = {.tls = ca_.IssueServer("hec")}}),
        api_(Mkdir(dir_.Path("kube"))),
        crio_(dir_.Path("crio.sock")) {}

  void SetUp() override {
    std::string why;
    engine_ = DockerEngine::Get(&why);
    ASSERT_NE(engine_, nullptr) << why;
    // The echo gives the container a line of log, and the sleep keeps it running for up to ten
    // minutes while the command looks at it.
    core::Result<std::string> id = engine_->Run({.Cmd = {"sh", "-c", "echo started; sleep 600"}});
    ASSERT_TRUE(id.ok()) << id.error().message();
    // Set only once the container exists, which is how TearDown knows whether there is one to
    // remove.
    container_ = *id;
    // Every container of the engine, running or not, as the connect check counts them.
    core::Result<std::string> listing = engine_->Api("GET", "/containers/json?all=1");
    ASSERT_TRUE(listing.ok()) << listing.error().message();
    // Counted after this test's container was started, so it is included. The figure goes into the
    // expected report, so a container that something else adds to or removes from the engine
    // between here and the run would cause a mismatch.
    engine_containers_ = fernwick::testing::Json::Parse(*listing).size();
    ASSERT_GE(engine_containers_, 1u);

    WriteFile(dir_.Path("textfiles/test.prom"), kTextfile);
    // With its own metrics and the default collectors switched off, the exporter serves a fixed
    // number of samples: three from the file and seven others, the "10 metrics" that Healthy
    // expects. A change to the text file or to these flags changes that number.
    exporter_ = std::make_unique<fernwick::testing::NodeExporter>(
        Mkdir(dir_.Path("exporter")),
        std::vector<std::string>{"--web.disable-exporter-metrics", "--collector.disable-defaults",
                                 "--collector.textfile", "--collector.textfile.directory=" + dir_.Path("textfiles")});
    ASSERT_TRUE(exporter_->ok()) << exporter_->error();

    // The runtime named by this node decides two sections of the report: Kubernetes shows docker,
    // and the CRI-O checks are skipped as belonging to another runtime.
    api_.Put(fernwick::testing::kube::Node("node-1"));  // runs docker://20.10.24
    ASSERT_TRUE(fernwick::testing::WriteJournal(Mkdir(dir_.Path("journal")) + "/system.journal",
                                                {fernwick::testing::MessageEntry(1'700'000'000'000'000, "hello")})
                    .ok());
    WriteFile(dir_.Path("logs/app.log"), "line 1\n");
    // A cgroup v1 file system with the container's group, as the engine lays it out on such a host: the
    // report is the same whatever cgroups this host mounts.
    WriteFile(dir_.Path("cgroup/cpu/cpu.stat"), "nr_periods 0\nnr_throttled 0\nthrottled_time 0\n");
    // The group's path has to match containersCgroupFilter in Conf, which is ^/docker/ followed by
    // the container's id. It is the one match behind "containers = 1" in the Docker section.
    Mkdir(dir_.Path("cgroup/cpu/docker/" + container_));
    Mkdir(dir_.Path("kubelet/pods/0b1d7e0c-0000-4000-8000-000000000001/volumes/kubernetes.io~empty-dir/data"));
    // Left empty on purpose of the API server case: once the CRI-O checks run, they find no logs
    // here and report a failure.
    Mkdir(dir_.Path("pods"));
    // From here on the members that the fault cases change get their healthy values. Conf reads
    // these copies, not the servers, so a case can point the command elsewhere while the real
    // server keeps running.
    api_port_ = std::to_string(api_.server().port());
    hec_url_ = hec_.event_url();
    splunk_ca_ = ca_.ca_file();
    docker_url_ = engine_->Url();
    host_path_ = dir_.Path("logs");
  }

  // Also runs when an assertion in SetUp failed, so the engine may be null and the container id
  // empty. The container lives in the real engine and not under dir_, so deleting the temporary
  // folder would not remove it.
  void TearDown() override {
    if (engine_ != nullptr && !container_.empty()) {
      EXPECT_TRUE(engine_->Remove(container_).ok());
    }
  }

  std::string Conf() const {
    // The sections are chosen so that four index names are in use: containers, host_logs, metrics
    // and the empty name, which comes from app_logs having no index line. The journal index gets
    // no test event, because the Splunk check does not collect the journald input's index. Adding
    // an input with a new index here means adding a POST line to Healthy and to the failing Splunk
    // section, and raising the expected event count.
    return "[general]\n"
           "dataPath = " + dir_.Path("data") + "\n"
           "logLevel = debug\n"
           "defaultOutput = splunk\n"
           "[general.kubernetes]\n"
           "nodeName = node-1\n"
           "tokenPath = " + api_.token_file() + "\n"
           "certPath = " + api_.ca_file() + "\n"
           "timeout = 10s\n"
           "podsCgroupFilter = ^/kubepods/.*pod[0-9a-f-]+$\n"
           "volumesRootDir = " + dir_.Path("kubelet") + "\n"
           "[general.docker]\n"
           "url = " + docker_url_ + "\n"
           "timeout = 10s\n"
           "dockerRootFolder = " + engine_->DataRoot() + "\n"
           "containersCgroupFilter = ^/docker/" + container_ + "$\n"
           "[general.cri-o]\n"
           "url = " + crio_.url() + "\n"
           "timeout = 10s\n"
           "[input.files]\n"
           "path = " + engine_->DataRoot() + "/containers\n"
           "criOPath = " + dir_.Path("pods") + "\n"
           "index = containers\n"
           "pollingInterval = 1s\n"
           "walkingInterval = 1s\n"
           "[input.app_logs]\n"
           "root = " + dir_.Path("kubelet") + "\n"
           "[input.files::host]\n"
           "path = " + host_path_ + "\n"
           "glob = *.log\n"
           "index = host_logs\n"
           "pollingInterval = 1s\n"
           "walkingInterval = 1s\n"
           "[input.system_stats]\n"
           "disabled.host = false\n"
           "disabled.cgroup = true\n"
           "statsInterval = 10s\n"
           "pathCgroups = " + dir_.Path("cgroup") + "\n"
           "pathProc = /proc\n"
           "index.host = metrics\n"
           "[input.proc_stats]\n"
           "statsInterval = 10s\n"
           "pathProc = /proc\n"
           "index = metrics\n"
           "[input.net_stats]\n"
           "statsInterval = 10s\n"
           "pathProc = /proc\n"
           "index = metrics\n"
           "[input.net_socket_table]\n"
           "statsInterval = 10s\n"
           "pathProc = /proc\n"
           "index = metrics\n"
           "[input.mount_stats]\n"
           "statsInterval = 10s\n"
           "[input.prometheus::node]\n"
           "endpoint = " + exporter_->url() + "\n"
           "interval = 10s\n"
           "index = metrics\n"
           "[input.journald]\n"
           "path = " + dir_.Path("journal") + "\n"
           "index = journal\n"
           "[output.splunk]\n"
           "url = " + hec_url_ + "\n"
           "token = " + token_ + "\n"
           "caPath = " + splunk_ca_ + "\n";
  }

  // Runs `fernwick verify` on the configuration; warnings and errors go to standard error, so that
  // standard output holds the report alone.
  Outcome Verify(const std::vector<std::string>& flags = {"-log-level", "warn"}) {
    // Written anew for each run, so that a member changed since the last run takes effect.
    WriteFile(dir_.Path("fernwick.conf"), Conf());
    std::vector<std::string> argv = {FERNWICK_BINARY, "verify", "-conf", dir_.Path("fernwick.conf"), "-environment",
                                     "kubernetes"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    // These two variables are how a program in a Kubernetes pod finds the API server. Changing
    // api_port_ is therefore enough to send the command to another server, without touching the
    // configuration file.
    Process verify(argv, {{"KUBERNETES_SERVICE_HOST", "127.0.0.1"}, {"KUBERNETES_SERVICE_PORT", api_port_}},
                   Mkdir(dir_.Path("run")));
    Outcome run;
    // The output is read after the process has ended, so that it is complete.
    run.status = verify.Wait();
    run.out = WithoutConnectTime(verify.Stdout());
    run.err = verify.Stderr();
    return run;
  }

  // The sections of the healthy report, each a run of lines; the failure tests replace some.
  std::map<std::string, std::string> Healthy() const {
    const std::string u = hec_url_;
    // The beginning shared by all POST lines; each use adds the index name and closes the bracket.
    const std::string post = "  + POST(url=" + u + ", index=";
    // The map sorts by key, so the leading digit puts the sections in report order; the keys
    // themselves are never printed. A key starting with "10" would sort between "1 splunk" and "2
    // kubernetes". Within the Splunk section the POST lines follow the sorted index names, the
    // empty one first.
    return {
        {"1 splunk", " \n  Splunk output:\n  + OPTIONS(url=" + u + "): OK\n" + post + "): OK\n" + post +
                         "containers): OK\n" + post + "host_logs): OK\n" + post + "metrics): OK\n"},
        {"2 kubernetes", " \n  Kubernetes configuration:\n  + api: OK\n  + volumes root: OK\n  + runtime: OK\n    docker\n"},
        {"3 docker", " \n  Docker configuration:\n  + connect: OK\n    containers = " + std::to_string(engine_containers_) +
                         "\n  + path: OK\n  + cgroup: OK\n    containers = 1\n  + files: OK\n"},
        {"4 crio", " \n  CRI-O configuration:\n  - ignored: OK\n    kubernetes uses other container runtime\n"},
        {"5 inputs", " \n  File Inputs:\n  + input(host): OK\n    path " + dir_.Path("logs") +
                         "\n \n  System Input:\n  + path cgroup: OK\n  + path proc: OK\n \n  Network stats Input:\n"
                         "  + path proc: OK\n \n  Network socket table Input:\n  + path proc: OK\n \n  Proc Input:\n"
                         "  + path proc: OK\n \n  Mount Input:\n  + stats: OK\n"},
        {"6 prometheus", " \n  Prometheus input:\n  + input(node): OK\n    10 metrics\n"},
        {"7 journald", " \n  Journald input:\n  + input(journald): OK\n"},
    };
  }

  // The whole output of a run: the report, the line break after it and the failure count.
  static std::string Report(const std::map<std::string, std::string>& sections, int errors) {
    // The version and build date are written out here and again in the test without the fixture,
    // so both places have to follow a change of kVersion or kBuildDate.
    std::string out = "\nVersion = 5.12.272\nBuild date = 191107\nEnvironment = kubernetes\n\n \n  General:\n  + conf: OK\n";
    for (const auto& [key, lines] : sections) out += lines;
    out += "\n";
    // The count line appears only when something failed. Each check marked with x counts once,
    // however many detail lines it has.
    if (errors > 0) out += "\nErrors: " + std::to_string(errors) + "\n";
    return out;
  }

  // Declared first and so destroyed last, after the servers and the exporter that use files below
  // it.
  fernwick::testing::TempDir dir_;
  fernwick::testing::TestCA ca_;
  FakeHec hec_;
  fernwick::testing::FakeKubeApi api_;
  fernwick::testing::FakeCrio crio_;
  std::unique_ptr<fernwick::testing::NodeExporter> exporter_;
  // A plain pointer obtained from DockerEngine::Get; the fixture does not delete it.
  DockerEngine* engine_ = nullptr;
  std::string container_;
  size_t engine_containers_ = 0;

  // What the fault cases change.
  std::string api_port_;
  std::string hec_url_;
  // The fake collector is started with this same token, so any other value is answered with 403.
  std::string token_ = testing::kHecToken;
  std::string splunk_ca_;
  std::string docker_url_;
  std::string host_path_;
};

TEST_F(VerifyCommandTest, HealthyNodeReportsEveryCheckOk) {
  // The default flags keep informational log lines out of standard output, which allows the whole
  // of it to be compared.
  const Outcome run = Verify();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Report(Healthy(), 0)) << run.err;
  // One test event per index in use reached the collector.
  EXPECT_EQ(hec_.event_count(), 4u);
}

// The cases share one fixture, since setting up the container and the exporter for each would be
// slow. Each case therefore puts its member back after its run, and the checks are EXPECT, not
// ASSERT, so that a mismatch does not skip that step. The status is 0 in every case: faults show
// in the report and its count, not in the exit status.
TEST_F(VerifyCommandTest, EachFaultIsReportedAndCounted) {
  const std::string u = hec_url_;
  // The Splunk section when every request fails with the error that `error` gives for its verb.
  auto splunkFailing = [&](const std::function<std::string(const std::string& verb)>& error) {
    std::string lines = " \n  Splunk output:\n  x OPTIONS(url=" + u + "): FAILED\n    verify URL and Token " + u +
                        " (err = " + error("Options") + ")\n";
    // The same four names, in the same order, as the POST lines of the healthy report.
    for (const char* index : {"", "containers", "host_logs", "metrics"}) {
      lines += "  x POST(url=" + u + ", index=" + index + "): FAILED\n    verify URL and Token " + u + " (err = " +
               error("Post") + ")\n";
    }
    return lines;
  };

  {
    SCOPED_TRACE("the collector refuses the token");
    token_ = "11111111-2222-3333-4444-555555555555";
    std::map<std::string, std::string> expected = Healthy();
    // The refusal reads the same for both verbs, so the argument is unused. The count of 5 is one
    // OPTIONS request plus four POSTs.
    expected["1 splunk"] = splunkFailing([](const std::string&) {
      return "request failed (status = 403 Forbidden). response:\n" R"({"text":"Invalid token","code":4})";
    });
    const Outcome run = Verify();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, Report(expected, 5)) << run.err;
    token_ = testing::kHecToken;
  }
  {
    SCOPED_TRACE("a CA that did not sign the collector's certificate");
    fernwick::testing::TestCA other(Mkdir(dir_.Path("other-ca")), "another CA");
    // Only the command's side changes: the collector keeps the certificate signed by ca_. The
    // connection fails during the TLS handshake, so the error names the verb and the URL and has
    // no response status.
    splunk_ca_ = other.ca_file();
    std::map<std::string, std::string> expected = Healthy();
    expected["1 splunk"] = splunkFailing([&](const std::string& verb) {
      return verb + " \"" + u + "\": SSL certificate problem: unable to get local issuer certificate";
    });
    const Outcome run = Verify();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, Report(expected, 5)) << run.err;
    splunk_ca_ = ca_.ca_file();
  }
  {
    SCOPED_TRACE("a Docker socket that is not there");
    docker_url_ = "unix://" + dir_.Path("missing.sock");
    std::map<std::string, std::string> expected = Healthy();
    // Only connect needs the socket. The path, cgroup and files checks read the file system and
    // still pass, which is why a single error is expected.
    expected["3 docker"] = " \n  Docker configuration:\n  x connect: FAILED\n    url = " + docker_url_ + ", err = stat " +
                           dir_.Path("missing.sock") +
                           ": No such file or directory\n  + path: OK\n  + cgroup: OK\n    containers = 1\n  + files: OK\n";
    const Outcome run = Verify();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, Report(expected, 1)) << run.err;
    docker_url_ = engine_->Url();
  }
  {
    SCOPED_TRACE("an API server that does not answer");
    // The listener stays in scope until the run is over, as the port the command is sent to comes
    // from it.
    std::unique_ptr<fernwick::testing::Listener> gone = fernwick::testing::Listener::Refusing();
    api_port_ = std::to_string(gone->port());
    std::map<std::string, std::string> expected = Healthy();
    // The time is written as N because Verify masks it in the actual output. Without an answer the
    // runtime name is empty, which leaves the space before the line break. The three errors are
    // api and runtime here and the CRI-O files below; the fake CRI-O server itself answers, so its
    // api check passes.
    expected["2 kubernetes"] = " \n  Kubernetes configuration:\n  x api: FAILED\n    failed to connect (err = Get "
                               "\"https://127.0.0.1:" +
                               api_port_ + "/api/v1/nodes/node-1\": Failed to connect to 127.0.0.1 port " + api_port_ +
                               " after N ms: Couldn't connect to server)\n"
                               "  + volumes root: OK\n  x runtime: FAILED\n    unsupported runtime \n";
    // Without the node's runtime both runtimes are checked.
    expected["4 crio"] = " \n  CRI-O configuration:\n  + api: OK\n  x files: FAILED\n    could not find CRI-O logs under " +
                         dir_.Path("pods") + "\n    if you are using docker runtime, safe to ignore\n";
    const Outcome run = Verify();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, Report(expected, 3)) << run.err;
    api_port_ = std::to_string(api_.server().port());
  }
  {
    SCOPED_TRACE("a host log folder that is not there");
    host_path_ = dir_.Path("missing");
    std::map<std::string, std::string> expected = Healthy();
    // A reference into the map, so the replacement below changes the expected report itself.
    std::string& inputs = expected["5 inputs"];
    // Healthy takes this path from dir_ and not from host_path_, so the text is still found after
    // the member has changed. If the wording drifted apart, find would return npos and replace
    // would throw, failing the test.
    const std::string ok = "  + input(host): OK\n    path " + dir_.Path("logs") + "\n";
    inputs.replace(inputs.find(ok), ok.size(),
                   "  x input(host): FAILED\n    cannot access " + host_path_ + " (err = stat " + host_path_ +
                       ": No such file or directory)\n");
    const Outcome run = Verify();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, Report(expected, 1)) << run.err;
  }
}

// Covers three runs without the fixture, as none of them needs a container or Kubernetes: a
// configuration that loads, one that does not, and a flag that ends the run.
TEST(VerifyCommand, LogsComeFirstAndABadConfigurationPrintsNoReport) {
  fernwick::testing::TempDir dir;
  FakeHec hec;
  const std::string conf = dir.Path("fernwick.conf");
  // The configured level does not apply: the command logs at info unless its flag says otherwise. No input
  // names an index, so no test event is sent.
  std::ofstream(conf) << "[general]\nlogLevel = error\ndefaultOutput = devnull\n[output.splunk]\nurl = "
                      << hec.event_url() << "\ntoken = " << testing::kHecToken
                      << "\n[input.mount_stats]\nstatsInterval = 1s\n";
  // Without a -log-level flag, informational lines go to standard output ahead of the report, so
  // the output is split below and not compared whole.
  Process ok({FERNWICK_BINARY, "verify", "-conf", conf, "-environment", "linux"}, {}, dir.path());
  EXPECT_EQ(ok.Wait(), 0);
  const std::string out = ok.Stdout();
  // The mount input fails because this configuration sets no runtime path, which gives the single
  // error.
  const std::string report = "\nVersion = 5.12.272\nBuild date = 191107\nEnvironment = linux\n\n \n  General:\n"
                             "  + conf: OK\n \n  Splunk output:\n  + OPTIONS(url=" + hec.event_url() + "): OK\n \n  Mount Input:\n"
                             "  x stats: FAILED\n"
                             "    runtime path is not set\n\n\nErrors: 1\n";
  // Guards the subtraction below: with an output shorter than the report, the unsigned difference
  // would wrap round and substr would throw.
  ASSERT_GE(out.size(), report.size());
  EXPECT_EQ(out.substr(out.size() - report.size()), report);
  const std::string logs = out.substr(0, out.size() - report.size());
  EXPECT_NE(logs.find("Build date = 191107, version = 5.12.272\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find("configuration path = " + conf + "\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find("configuration override = \n"), std::string::npos) << logs;

  // This file names no default output, so loading fails: the reason goes to standard error, no
  // report is printed, and the status is still 0.
  std::ofstream(conf, std::ios::trunc) << "[general]\nlogLevel = info\n";
  Process bad({FERNWICK_BINARY, "verify", "-conf", conf, "-environment", "linux"}, {}, dir.path());
  EXPECT_EQ(bad.Wait(), 0);
  EXPECT_EQ(bad.Stdout().find("Version = "), std::string::npos);
  EXPECT_NE(bad.Stderr().find("failed to load configuration. default output is not set"), std::string::npos)
      << bad.Stderr();

  // The -pod flag ends the run with status 2, where a configuration that fails to load ends it
  // with 0.
  Process flag({FERNWICK_BINARY, "verify", "-pod", "x"}, {}, dir.path());
  EXPECT_EQ(flag.Wait(), 2);
}

TEST(VerifyCommand, StopsOnCtrlCOrTermWhileACollectorKeepsItWaiting) {
  fernwick::testing::TempDir dir;
  fernwick::testing::HttpServer collector;
  // The delay and the client's timeout in the configuration are both ten minutes, so neither an
  // answer nor a timeout can end the run within the time this test allows.
  collector.Answer("/services/collector/event", fernwick::testing::HttpAnswer{.delay = 10min});
  const std::string conf = dir.Path("fernwick.conf");
  std::ofstream(conf) << "[general]\nlogLevel = info\ndefaultOutput = splunk\n[output.splunk]\nurl = "
                      << collector.url() << "/services/collector/event\ntoken = " << testing::kHecToken
                      << "\ntimeout = 10m\n";
  const std::vector<std::string> command = {FERNWICK_BINARY, "verify", "-conf", conf,
                                            "-environment",  "linux"};
  // A shell ignores SIGINT in what it starts in the background, and that is handed on to every program
  // started from there: verify is still stopped by it.
  std::vector<std::string> ignoring = {"/bin/sh", "-c", "trap '' INT; exec \"$0\" \"$@\""};
  ignoring.insert(ignoring.end(), command.begin(), command.end());
  const struct {
    const char* name;
    std::vector<std::string> argv;
    int signal;
  } cases[] = {
      {"Ctrl-C", command, SIGINT},
      {"SIGTERM", command, SIGTERM},
      {"Ctrl-C, SIGINT ignored by whoever started it", ignoring, SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the cases and keeps its earlier requests, so each case waits for one
    // more than it found: the first for 1, the second for 2.
    const size_t before = collector.requests().size();
    Process verify(c.argv, {}, dir.path());
    // Signalling only after the request has arrived makes sure that verify is waiting for the
    // collector, and not still starting up.
    ASSERT_TRUE(collector.WaitForRequests(before + 1));
    verify.Signal(c.signal);
    // Bounded: a verify that kept waiting would wait for the collector's answer, ten minutes away.
    EXPECT_EQ(verify.WaitFor(60s), 128 + c.signal) << verify.Stderr();
  }
}

}  // namespace
}  // namespace fernwick::cmd
