/*
 * Starts a private dockerd, loads a busybox image into it and drives it over its Unix socket. Get
 * makes one start attempt per process and keeps the outcome in a static slot; Start launches the
 * daemon, waits for it to answer and imports the image. Run, Remove and WaitExit go through Api,
 * which needs the client that Start creates. Run notes container ids under mu_, and Stop works
 * through that list before it ends the daemon and deletes the directory. A GoogleTest environment
 * calls Stop after the last test.
 */
#include "testing/docker_engine.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/http/client.h"
#include "core/http/reader.h"
#include "testing/process.h"

namespace fernwick::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBusybox = "/bin/busybox";
// Bounds the wait for /_ping in Start. The clock is looked at only after a failed ping, so a slow
// ping can run past it.
constexpr auto kStartLimit = 60s;
constexpr auto kStopLimit = 60s;

// The outcome of the one start attempt: once tried is set, a null engine means that failure holds
// the reason.
struct Slot {
  std::unique_ptr<DockerEngine> engine;
  bool tried = false;
  std::string failure;
};

// A function-local static is built on first use, so it does not depend on the order in which
// globals are initialised.
Slot& TheSlot() {
  static Slot slot;
  return slot;
}

// Ends the engine after the binary's last test.
class EngineEnvironment final : public ::testing::Environment {
 public:
  // The slot keeps the stopped engine until the process exits, when the destructor calls Stop a
  // second time; by then there is no daemon and dir_ is empty, so that call returns early.
  void TearDown() override {
    if (TheSlot().engine) TheSlot().engine->Stop();
  }
};
// Registered while globals are initialised, before the tests run. GoogleTest takes ownership of
// the environment, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

// Returns the first candidate this process may execute, so the order of the list is the
// preference; an empty string when there is none.
std::string FindProgram(std::initializer_list<const char*> candidates) {
  for (const char* c : candidates) {
    if (::access(c, X_OK) == 0) return c;
  }
  return {};
}

// A file that cannot be opened reads as an empty string, just like an empty file; BusyboxTar
// reports both as an error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A tar of bin/busybox and bin/sh -> busybox: a root file system for containers.
core::Result<std::string> BusyboxTar() {
  const std::string busybox = Slurp(kBusybox);
  if (busybox.empty()) return core::Errorf("cannot read {}", kBusybox);
  std::string tar;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // libarchive hands over each finished block here, with the `&tar` given to archive_write_open as
  // `out`. Returning n tells it that the whole block was taken.
  auto write = [](archive*, void* out, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  archive_write_open(a, &tar, nullptr, write, nullptr);
  // The header carries the entry's size, so the size is set before the header is written and the
  // data follows. The directory and the symlink have size 0 and no data.
  auto add = [&](const char* name, mode_t type, mode_t perm, const std::string* data, const char* link) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name);
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, perm);
    archive_entry_set_size(e, data ? static_cast<la_int64_t>(data->size()) : 0);
    if (link) archive_entry_set_symlink(e, link);
    archive_write_header(a, e);
    if (data) archive_write_data(a, data->data(), data->size());
    archive_entry_free(e);
  };
  add("bin", AE_IFDIR, 0755, nullptr, nullptr);
  add("bin/busybox", AE_IFREG, 0755, &busybox, nullptr);
  add("bin/sh", AE_IFLNK, 0777, nullptr, "busybox");
  // Closing writes out what libarchive still buffers, including the end of the archive, so `tar`
  // is complete only after this. The status is kept because the handle is freed before it is
  // tested.
  const int closed = archive_write_close(a);
  archive_write_free(a);
  if (closed != ARCHIVE_OK) return core::Error("cannot write the image's tar");
  return tar;
}

// Mount points at or below `dir`, from this process's mount table.
std::vector<std::string> MountsBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    // The mount point is the fifth field: in "36 35 98:0 / /tmp/fwd-abc/data rw" the first four
    // are read only to get past them.
    fields >> id >> parent >> devno >> root >> point;
    // The added slash keeps a sibling out: for dir "/tmp/fwd-ab", "/tmp/fwd-ab/data" matches and
    // "/tmp/fwd-abc" does not.
    if (point == dir || point.rfind(dir + "/", 0) == 0) out.push_back(point);
  }
  return out;
}

// Polls every 50 ms. False means the process was still running after the limit; the caller decides
// what to do with it.
bool WaitForExit(Process& p, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (p.running()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

}  // namespace

// `tried` is set before the attempt, so a failure is final for the process. A half-started engine
// is stopped here, which also removes its directory, and only a complete one reaches the slot.
DockerEngine* DockerEngine::Get(std::string* why) {
  Slot& slot = TheSlot();
  if (!slot.tried) {
    slot.tried = true;
    std::unique_ptr<DockerEngine> engine(new DockerEngine());
    if (core::Error err = engine->Start(); !err.ok()) {
      slot.failure = fmt::format("the Docker Engine cannot start here: {}", err);
      engine->Stop();
    } else {
      slot.engine = std::move(engine);
    }
  }
  // `why` is written only on failure and may be null.
  if (!slot.engine && why != nullptr) *why = slot.failure;
  return slot.engine.get();
}

DockerEngine::~DockerEngine() { Stop(); }

std::string DockerEngine::Socket() const { return dir_ + "/docker.sock"; }
std::string DockerEngine::Url() const { return "unix://" + Socket(); }
std::string DockerEngine::DataRoot() const { return dir_ + "/data"; }
// -1 when there is no daemon, that is before Start has launched one and after Stop.
pid_t DockerEngine::Pid() const { return daemon_ ? daemon_->pid() : -1; }

// The checks for root and the programs come before anything is created, so a failure there leaves
// dir_ empty and Stop has nothing to undo. Later failures leave the daemon and directory in place
// for Get to clean up through Stop.
core::Error DockerEngine::Start() {
  if (::geteuid() != 0) return core::Error("it needs root");
  const std::string dockerd = FindProgram({"/usr/sbin/dockerd", "/usr/bin/dockerd"});
  if (dockerd.empty()) return core::Error("dockerd is not installed (scripts/deps installs docker.io)");
  const std::string setpriv = FindProgram({"/usr/bin/setpriv", "/bin/setpriv"});
  if (setpriv.empty()) return core::Error("setpriv is not installed");
  if (::access(kBusybox, X_OK) != 0) {
    return core::Error("/bin/busybox is missing (scripts/deps installs busybox-static)");
  }
  // Short: the engine's and containerd's socket paths live below it.
  std::string templ = "/tmp/fwd-XXXXXX";
  // mkdtemp replaces the X's inside templ, so templ holds the real name afterwards. dir_ is set
  // only on success, since Stop deletes whatever it names.
  if (::mkdtemp(templ.data()) == nullptr) return core::Error::FromErrno("mkdtemp", errno);
  dir_ = templ;

  // setpriv sets the parent-death signal and then executes dockerd in the same process, so the pid
  // is the daemon's own and signals reach it directly. The "--" ends setpriv's options, leaving
  // the flags after it to dockerd.
  daemon_ = std::make_unique<Process>(
      std::vector<std::string>{setpriv, "--pdeathsig", "TERM", "--", dockerd, "--iptables=false",
                               "--ip6tables=false", "--bridge=none", "--data-root", DataRoot(), "--exec-root",
                               dir_ + "/exec", "--pidfile", dir_ + "/dockerd.pid", "-H", Url(),
                               "--shutdown-timeout", "5"},
      std::map<std::string, std::string>{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}, dir_);

  core::http::ClientConfiguration conf;
  conf.Url = *core::http::URL::Parse(Url());
  conf.DefaultTimeout = 60s;
  core::Result<std::shared_ptr<core::http::Client>> client = core::http::NewClient(conf);
  if (!client.ok()) return client.error();
  client_ = std::move(*client);

  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (true) {
    // Looked at before each ping, so a daemon that exits early is reported at once with its stderr
    // instead of after the full limit.
    if (!daemon_->running()) {
      return core::Errorf("dockerd ended with status {}: {}", daemon_->Wait(), daemon_->Stderr());
    }
    core::http::ClientRequest ping;
    ping.Url = *core::http::URL::Parse("/_ping");
    core::Result<std::unique_ptr<core::http::ClientResponse>> answer = client_->Do(ping);
    if (answer.ok()) {
      core::Result<std::string> text = (*answer)->BodyText();
      // Failed requests are expected until the daemon listens on its socket; they fall through to
      // the deadline check and another try.
      if (text.ok() && *text == "OK") break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return core::Errorf("dockerd did not answer /_ping within {}s: {}", kStartLimit.count(),
                          daemon_->Stderr());
    }
    std::this_thread::sleep_for(100ms);
  }
  // The import is part of starting, so an engine that Get returns already has the image Run needs.
  return ImportImage();
}

// Sends the tar as the request body, which is what fromSrc=- asks for. kImage is split at its
// colon: "fernwick-busybox:test" has it at index 16, giving repo "fernwick-busybox" and tag
// "test".
core::Error DockerEngine::ImportImage() {
  core::Result<std::string> tar = BusyboxTar();
  if (!tar.ok()) return tar.error();
  const std::string_view image = kImage;
  const size_t colon = image.find(':');
  core::Result<std::string> answer = Api(
      "POST",
      fmt::format("/images/create?fromSrc=-&repo={}&tag={}", image.substr(0, colon), image.substr(colon + 1)),
      *tar, "application/x-tar");
  if (!answer.ok()) return answer.error();
  // The answer is a stream of progress objects; a failure is one of them.
  if (answer->find("\"error") != std::string::npos)
    return core::Errorf("importing the image failed: {}", *answer);
  return {};
}

// Puts the API version before the path, so "/info" is requested as "/v1.41/info"; `path` starts
// with a slash and may carry a query. It needs client_, so it works only between its creation in
// Start and its release in Stop.
core::Result<std::string> DockerEngine::Api(std::string_view method, std::string_view path,
                                            std::string_view body, std::string_view content_type) {
  core::http::ClientRequest req;
  req.Method = std::string(method);
  core::Result<core::http::URL> url = core::http::URL::Parse(fmt::format("/{}{}", kApiVersion, path));
  if (!url.ok()) return url.error();
  req.Url = std::move(*url);
  // The reader is declared outside the `if` because req.Body points to it until Do has returned.
  // With an empty body neither a reader nor the content headers are set.
  core::http::BytesReader reader(body);
  if (!body.empty()) {
    req.Body = &reader;
    req.Headers.Set("Content-Type", std::string(content_type));
    req.Headers.Set("Content-Length", std::to_string(body.size()));
  }
  core::Result<std::unique_ptr<core::http::ClientResponse>> answer = client_->Do(req);
  if (!answer.ok()) return answer.error();
  // The body is read before the answer is closed; the result of closing does not affect what is
  // returned.
  core::Result<std::string> text = (*answer)->BodyText();
  (void)(*answer)->Close();
  return text;
}

core::Result<std::string> DockerEngine::Run(const RunOptions& options) {
  nlohmann::json host = {{"NetworkMode", options.NetworkMode}};
  // A zero limit is left out of the request altogether, so the engine applies its own default.
  if (options.Memory) host["Memory"] = options.Memory;
  if (options.CpuPeriod) host["CpuPeriod"] = options.CpuPeriod;
  if (options.CpuQuota) host["CpuQuota"] = options.CpuQuota;
  if (options.CpuShares) host["CpuShares"] = options.CpuShares;
  if (!options.CgroupParent.empty()) host["CgroupParent"] = options.CgroupParent;
  if (!options.Binds.empty()) host["Binds"] = options.Binds;
  // LogConfig is sent only if something differs from plain json-file; otherwise the daemon's
  // default driver applies.
  if (!options.LogOpts.empty() || options.LogDriver != "json-file") {
    host["LogConfig"] = {{"Type", options.LogDriver}, {"Config", options.LogOpts}};
  }
  if (options.AutoRemove) host["AutoRemove"] = true;
  nlohmann::json create = {{"Image", kImage}, {"Cmd", options.Cmd}, {"HostConfig", host}};
  create["Env"] = options.Env;
  create["Labels"] = options.Labels;
  // The name goes into the query as it stands, so it must not hold characters that need escaping
  // in a URL.
  const std::string query = options.Name.empty() ? "" : "?name=" + options.Name;
  core::Result<std::string> created = Api("POST", "/containers/create" + query, create.dump());
  if (!created.ok()) return created.error();
  // With `false` as third argument the parser returns a discarded value instead of throwing, and
  // is_object() then rejects it.
  const nlohmann::json answer = nlohmann::json::parse(*created, nullptr, false);
  if (!answer.is_object() || !answer.contains("Id")) return core::Errorf("unexpected answer {}", *created);
  const std::string id = answer["Id"].get<std::string>();
  // The id is noted before the start request, so a container that was created but fails to start
  // is still removed by Stop. AutoRemove containers are left to the engine.
  if (!options.AutoRemove) {
    std::lock_guard<std::mutex> lock(mu_);
    containers_.push_back(id);
  }
  core::Result<std::string> started = Api("POST", "/containers/" + id + "/start");
  if (!started.ok()) return started.error();
  return id;
}

// The request runs without mu_, so other threads can go on using the list meanwhile. The id is
// dropped even if the request fails; the loop in Stop relies on this to come to an end.
core::Error DockerEngine::Remove(const std::string& id) {
  core::Result<std::string> removed = Api("DELETE", "/containers/" + id + "?force=1");
  std::lock_guard<std::mutex> lock(mu_);
  std::erase(containers_, id);
  return removed.ok() ? core::Error() : removed.error();
}

// The engine holds this request open until the container ends. The answer's body, with the exit
// code, is dropped.
core::Error DockerEngine::WaitExit(const std::string& id) {
  core::Result<std::string> waited = Api("POST", "/containers/" + id + "/wait");
  return waited.ok() ? core::Error() : waited.error();
}

// The order matters: containers go while the daemon can still answer, the daemon goes before the
// directory it writes to, and the mount table is read after the daemon has had its chance to
// unmount.
void DockerEngine::Stop() {
  if (daemon_ && daemon_->running()) {
    for (;;) {
      // The id is copied under the lock and the lock released before Remove, which takes mu_
      // itself; std::mutex cannot be locked twice by one thread. A failed removal is printed and
      // the loop goes on with the next id.
      std::string last;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (containers_.empty()) break;
        last = containers_.back();
      }
      if (core::Error err = Remove(last); !err.ok()) {
        std::fprintf(stderr, "docker engine: cannot remove a container: %s\n",
                     std::string(err.message()).c_str());
      }
    }
    daemon_->Signal(SIGTERM);
    if (!WaitForExit(*daemon_, kStopLimit)) {
      std::fprintf(stderr, "docker engine: dockerd %d did not stop within %llds; killing it\n",
                   daemon_->pid(), static_cast<long long>(kStopLimit.count()));
    }
  }
  daemon_.reset();  // kills a daemon that is still there
  client_.reset();
  // Empty when Start failed before making the directory, or when Stop has already run.
  if (dir_.empty()) return;
  const std::vector<std::string> mounts = MountsBelow(dir_);
  if (mounts.empty()) {
    // With an error_code remove_all does not throw on filesystem errors, so files that cannot be
    // deleted do not disturb the end of the tests.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  } else {
    std::fprintf(stderr, "docker engine: %s still has %zu mounts below it (%s); left in place\n",
                 dir_.c_str(), mounts.size(), mounts.front().c_str());
  }
  // Makes a later Stop, such as the destructor's, return before it touches the file system.
  dir_.clear();
}

}  // namespace fernwick::testing
