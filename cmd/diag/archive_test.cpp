// The diagnostics archive and the diag command against a real daemon started by the test: the daemon
// writes into the test's directory and profiles for a second, and the command signals only that daemon.
#include "cmd/diag/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/diag/signal_diag.h"
#include "testing/fake_hec.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace fernwick::cmd::diag {
namespace {

using fernwick::testing::Process;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// 36 characters long, which is the number the masked conf.json must show for it.
constexpr char kToken[] = "00000000-0000-0000-0000-00000000cafe";

// One archive member as read back. The -1 defaults differ from the expected 0, so an owner or time
// that was not filled in cannot pass for a correct one.
struct Entry {
  std::string name;
  int mode = 0;
  int64_t uid = -1, gid = -1, mtime = -1;
  std::string body;
};

// The entries of a gzip'd tar stream; empty when it does not read back whole.
std::vector<Entry> ReadArchive(const std::string& bytes) {
  std::vector<Entry> entries;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // The reader works directly on `bytes`, which has to outlive it; it does, since the reader is
  // freed before the return.
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    archive_read_free(a);
    return entries;
  }
  archive_entry* header = nullptr;
  int rc = ARCHIVE_OK;
  while ((rc = archive_read_next_header(a, &header)) == ARCHIVE_OK) {
    // The header belongs to the reader and is reused by the next call, so its values are copied
    // into the entry here.
    Entry e{archive_entry_pathname(header), static_cast<int>(archive_entry_perm(header)),
            archive_entry_uid(header), archive_entry_gid(header), archive_entry_mtime(header), ""};
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof(buf))) > 0) e.body.append(buf, static_cast<size_t>(n));
    entries.push_back(std::move(e));
  }
  // The loop ends on any result but ARCHIVE_OK. Only ARCHIVE_EOF is a proper end, so a truncated
  // or damaged stream gives no entries instead of the few read so far.
  if (rc != ARCHIVE_EOF) entries.clear();
  archive_read_free(a);
  return entries;
}

// A file that cannot be opened reads as empty, which lets a caller poll a path that is not there
// yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  return names;
}

// The archives and unfinished archives in a directory, by name.
std::vector<std::string> DiagFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    const std::string name = f.path().filename().string();
    // Matches at the start of the name only, so both "diag-5" and "diag-5.tar.gz" are listed.
    if (name.rfind("diag-", 0) == 0) names.push_back(name);
  }
  // Directory order is unspecified; sorting lets the tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test a directory, a fake receiver and a configuration of its own. StartDaemon and
// Diag run the real binary as separate processes, and the environment alone tells them where
// archives go and which process to signal.
class DiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_);
    // The token and the proxy password are planted here so that the archive can be searched for
    // them afterwards. The temporary stream closes the file at the end of the statement, before a
    // daemon reads it.
    std::ofstream(conf_) << "[general]\n"
                         << "dataPath = " << dir_.Path("data") << "\n"
                         << "logLevel = info\n"
                         << "defaultOutput = splunk\n"
                         << "[output.splunk]\n"
                         << "url = " << hec_.event_url() << "\n"
                         << "token = " << kToken << "\n"
                         << "proxyBasicAuth = proxyuser:proxysecret\n";
  }

  // `root` is where this daemon puts its archives, which may differ from the directory that the
  // command watches. The profile is cut to one second.
  std::unique_ptr<Process> StartDaemon(const std::string& root) {
    auto daemon = std::make_unique<Process>(
        std::vector<std::string>{FERNWICK_BINARY, "monitor", "-conf", conf_, "-environment", "linux"},
        std::map<std::string, std::string>{{"FERNWICK_DIAG_ROOT", root}, {"FERNWICK_DIAG_PROFILE", "1s"}},
        dir_.path());
    // Waiting for this line means the instance exists before a test sends its signal. A timeout
    // marks the test as failed but still returns the process.
    EXPECT_TRUE(daemon->WaitForOutput("InstanceID = ", 60s)) << daemon->Stdout() << daemon->Stderr();
    return daemon;
  }

  // The diag command against `daemon`, run to its end in a directory of its own.
  struct Outcome {
    // The exit status and the complete output of one run.
    int status;
    std::string out, err;
  };
  // FERNWICK_DIAG_PID directs the command to the given process, and it looks for the archive in
  // root_ whichever root that daemon was started with.
  Outcome Diag(pid_t daemon, const std::vector<std::string>& flags, const std::string& timeout = "120s") {
    std::vector<std::string> argv{FERNWICK_BINARY, "diag"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    // The counter gives diag-run-0, diag-run-1 and so on. They lie beside root_ and not in it, so
    // DiagFiles does not list them.
    const std::string run_dir = dir_.Path("diag-run-" + std::to_string(runs_++));
    std::filesystem::create_directories(run_dir);
    Process diag(argv,
                 {{"FERNWICK_DIAG_PID", std::to_string(daemon)},
                  {"FERNWICK_DIAG_ROOT", root_},
                  {"FERNWICK_DIAG_TIMEOUT", timeout}},
                 run_dir);
    // The output is read only after the process has ended, so it is complete.
    const int status = diag.Wait();
    return {status, diag.Stdout(), diag.Stderr()};
  }

  // Members are built in the order of their declaration: conf_ and root_ take their paths from
  // dir_, so it has to stand before them.
  fernwick::testing::TempDir dir_;
  fernwick::testing::FakeHec hec_{{.token = kToken}};
  const std::string conf_ = dir_.Path("fernwick.conf");
  const std::string root_ = dir_.Path("root");
  int runs_ = 0;
};

// Follows one signal through to the finished file, then checks the file mode, the gzip header, the
// tar entries and finally their contents.
TEST_F(DiagTest, ASignalWritesACompleteArchiveWithoutSecrets) {
  auto daemon = StartDaemon(root_);
  daemon->Signal(SIGUSR1);
  ASSERT_TRUE(daemon->WaitForOutput("created diag file", 120s)) << daemon->Stderr();
  ASSERT_TRUE(daemon->WaitForOutput("failed to collect trace.pprof. execution traces are not available", 5s));
  std::vector<std::string> files;
  // The daemon logs "created" before it renames the file, so the final name is polled for, up to
  // 500 times 20 ms = 10 seconds.
  for (int i = 0; i < 500; i++) {
    files = DiagFiles(root_);
    if (files.size() == 1 && files[0].ends_with(".tar.gz")) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(files.size(), 1u);
  ASSERT_THAT(files[0], ::testing::MatchesRegex("diag-[0-9]+\\.tar\\.gz"));
  const std::string path = root_ + "/" + files[0];
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string bytes = ReadFile(path);
  ASSERT_GT(bytes.size(), 10u);
  // Bytes 4 to 7 of a gzip header hold the modification time, and four zero bytes mean that none
  // is given.
  EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0')) << "no time in the gzip header";
  const std::vector<Entry> entries = ReadArchive(bytes);
#if defined(FERNWICK_SANITIZED)
  // A sanitized build does not allocate through tcmalloc, so heap.pprof must be missing and the
  // warning must say why.
  EXPECT_THAT(Names(entries),
              ElementsAre("profile.pprof", "threads.txt", "metrics.json", "info.txt", "conf.json"));
  EXPECT_THAT(daemon->Stderr(), HasSubstr("failed to collect heap.pprof. heap profiles need tcmalloc"));
#else
  EXPECT_THAT(Names(entries), ElementsAre("profile.pprof", "heap.pprof", "threads.txt", "metrics.json",
                                          "info.txt", "conf.json"));
#endif
  std::map<std::string, std::string> bodies;
  for (const Entry& e : entries) {
    EXPECT_EQ(e.mode, 0600) << e.name;
    EXPECT_EQ(e.uid, 0) << e.name;
    EXPECT_EQ(e.gid, 0) << e.name;
    EXPECT_EQ(e.mtime, 0) << e.name;
    EXPECT_FALSE(e.body.empty()) << e.name;
    bodies[e.name] = e.body;
  }
  // Looks for a line with a numeric thread ID, the name "signals" and one of the states R, S or D.
  EXPECT_THAT(bodies["threads.txt"], ::testing::ContainsRegex("\n[0-9]+ signals [RSD] "));
  EXPECT_THAT(bodies["metrics.json"], HasSubstr("\"Name\": \"logger_info_counter\""));
  const std::string& info = bodies["info.txt"];
  EXPECT_THAT(info, ::testing::StartsWith("NumCPU = "));
  // One pattern spans all the lines, so it checks their order and that nothing stands between
  // them.
  EXPECT_THAT(info, ::testing::ContainsRegex("\nmem.Sys = [0-9]+\nmem.PauseTotalNs = 0\nThreads = [0-9]+\n"
                                             "mem.RSS = [0-9]+\nVersion = .+\nPipelineThreads = [0-9]+\n"
                                             "InstanceID = .+\nCreatedAt = .+\nAddon = false\n"));
  const std::string out = daemon->Stdout();
  const size_t id_at = out.find("InstanceID = ");
  ASSERT_NE(id_at, std::string::npos);
  // The daemon's own output has the ID followed by a comma. The text from "InstanceID = " up to
  // that comma must be a full line of info.txt, which ties the archive to this very process.
  EXPECT_THAT(info, HasSubstr("\n" + out.substr(id_at, out.find(',', id_at) - id_at) + "\n"));
  EXPECT_THAT(info, HasSubstr("info.environment = linux\n"));
  const std::string& conf = bodies["conf.json"];
  // The masked form keeps the length of the token, and the next two checks make sure that neither
  // secret appears in clear.
  EXPECT_THAT(conf, HasSubstr("\"Token\": \"token-len-36\""));
  EXPECT_THAT(conf, Not(HasSubstr(kToken)));
  EXPECT_THAT(conf, Not(HasSubstr("proxysecret")));
  // StartDaemon sets this variable, so its name would turn up in an entry that dumped the process
  // environment.
  for (const Entry& e : entries) {
    EXPECT_THAT(e.body, Not(HasSubstr("FERNWICK_DIAG_PROFILE"))) << e.name << ": the environment stays out";
  }

  // Exit status 0 shows that the daemon survived SIGUSR1 and still shuts down in order.
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();
}

// Covers both ways to deliver an archive: by default the command prints the path and leaves the
// file, with -stream it writes the bytes to standard output and removes the file.
TEST_F(DiagTest, TheCommandNamesOrStreamsTheNewArchive) {
  auto daemon = StartDaemon(root_);
  // Left from long ago: never taken.
  std::ofstream(root_ + "/diag-1000000000.tar.gz") << "old";

  Outcome named = Diag(daemon->pid(), {});
  EXPECT_EQ(named.status, 0) << named.err;
  // Standard output stays empty without -stream; progress and path go to standard error.
  EXPECT_EQ(named.out, "");
  EXPECT_THAT(named.err, ::testing::StartsWith("collecting (can take few minutes)..."));
  EXPECT_THAT(named.err, HasSubstr("\n\n\ncollected diag " + root_ + "/diag-"));
  EXPECT_THAT(named.err, Not(HasSubstr("diag-1000000000")));
  // The path runs to the end of the output and the message ends in a newline, which the size() - 1
  // below cuts off.
  const std::string named_path = named.err.substr(named.err.find(root_ + "/diag-"));
  EXPECT_TRUE(std::filesystem::exists(named_path.substr(0, named_path.size() - 1))) << "it stays";

  // Taken as soon as it is complete: the named archive above is of an earlier or the same second, so
  // the command may take it again; only a new one is certain once it is gone.
  std::filesystem::remove(named_path.substr(0, named_path.size() - 1));
  Outcome streamed = Diag(daemon->pid(), {"-stream"});
  EXPECT_EQ(streamed.status, 0) << streamed.err;
  // Standard output must be a readable archive from its first byte, so a progress message mixed
  // into it would leave this list empty.
  EXPECT_THAT(Names(ReadArchive(streamed.out)), ::testing::Contains("conf.json"));
  EXPECT_THAT(DiagFiles(root_), ElementsAre("diag-1000000000.tar.gz")) << "the streamed archive is removed";

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();
}

TEST_F(DiagTest, TheCommandGivesUpWhenNoArchiveComes) {
  // The daemon writes elsewhere, so the command's directory never sees an archive.
  auto daemon = StartDaemon(dir_.Path("data"));
  // The daemon is signalled as usual, but the command watches the empty root_ until its two
  // seconds are over.
  Outcome outcome = Diag(daemon->pid(), {}, "2s");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "\ntimed out waiting for diag\n");
  // The pattern asks for at least four dots: three from the message and one or more printed while
  // waiting.
  EXPECT_THAT(outcome.err, ::testing::MatchesRegex("collecting \\(can take few minutes\\)\\.\\.\\.\\.+"));
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();
}

// Checks two refusals, of a process that is some other program and of the command's own process.
TEST_F(DiagTest, OnlyAFernwickMonitorIsSignalled) {
  // SIGUSR1 would end this process: it is still running afterwards.
  Process sleeper({"/bin/sleep", "600"}, {}, dir_.path());
  // Until the new process has executed its program, /proc does not yet show the sleep command
  // line. The wait lasts at most 500 times 10 ms = 5 seconds, so the refusal is tested against the
  // real program.
  for (int i = 0; i < 500 && !ReadFile("/proc/" + std::to_string(sleeper.pid()) + "/cmdline").starts_with("/bin/sleep");
       i++) {
    std::this_thread::sleep_for(10ms);
  }
  Outcome refused = Diag(sleeper.pid(), {});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "cannot collect diag, process " + std::to_string(sleeper.pid()) + " is not fernwick monitor\n");
  EXPECT_TRUE(sleeper.running());
  // Asks the check directly as well, so a refusal for another reason would not go unnoticed.
  EXPECT_FALSE(IsFernwickMonitor(sleeper.pid()));

  // The command never signals itself: SIGUSR1 would end this test binary.
  ::testing::internal::CaptureStderr();
  // Called inside the test process, so the given daemon and the current process are the same.
  EXPECT_EQ(signalDiag(false, {.daemon = ::getpid(), .root = root_}), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "cannot collect diag, when current pid is " + std::to_string(::getpid()) + "\n");
}

// The root here does not exist. Both lookups in ChooseName give ENOENT, so the first name counts
// as free; then the open fails, and the rename fails for want of a file. Both failures are only
// logged, and collectDiag returns.
TEST(DiagArchive, AnUnwritableRootLeavesNoArchiveAndTheProcessGoesOn) {
  fernwick::testing::TempDir dir;
  ::testing::internal::CaptureStderr();
  collectDiag({.root = dir.Path("missing"), .profile = 10ms});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("failed to create diag file " + dir.Path("missing") + "/diag-"));
  EXPECT_THAT(err, HasSubstr("failed to rename diag file. "));
  // The missing root must not have been created along the way.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Seeds one name of each form, so both checks in ChooseName are needed to get past them.
TEST(DiagArchive, RequestsWithinOneSecondGetArchivesOfTheirOwn) {
  fernwick::testing::TempDir dir;
  // Another archive of this second is being written, and one of the next is already there.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  std::ofstream(dir.Path("diag-" + std::to_string(now))) << "being written";
  std::ofstream(dir.Path("diag-" + std::to_string(now + 1) + ".tar.gz")) << "done";
  // With now = 100, the bare diag-100 and diag-101.tar.gz are taken, so the first call gets 102.
  // The second, if still in the same second, finds 102 published and gets 103.
  collectDiag({.root = dir.path(), .profile = 10ms});
  collectDiag({.root = dir.path(), .profile = 10ms});
  const std::vector<std::string> files = DiagFiles(dir.path());
  // The two seeded files and two new ones; a shared name would leave fewer.
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(ReadFile(dir.Path("diag-" + std::to_string(now))), "being written");
  EXPECT_EQ(ReadFile(dir.Path("diag-" + std::to_string(now + 1) + ".tar.gz")), "done");
  for (const std::string& name : files) {
    // The seeded files hold plain text and not archives, so they are passed over; their contents
    // were compared above.
    if (name.find("diag-" + std::to_string(now)) == 0 || name.find("diag-" + std::to_string(now + 1)) == 0) continue;
    EXPECT_THAT(name, ::testing::EndsWith(".tar.gz"));
    EXPECT_THAT(Names(ReadArchive(ReadFile(dir.Path(name)))), ::testing::Contains("info.txt")) << name;
  }
}

}  // namespace
}  // namespace fernwick::cmd::diag
