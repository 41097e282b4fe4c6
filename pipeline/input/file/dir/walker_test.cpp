/*
 * Builds real directory trees under a temporary directory, runs walkers over them and compares
 * what they report with the expected sets of relative paths. A recording receiver stands between
 * the two: Walk fills its sets through the callbacks, and Take hands them over and empties them,
 * so a test must call Take between two walks whose effects it wants to tell apart. Trees are
 * changed between walks with plain file system calls, which is how renames, removals and
 * unreadable directories are produced. Where handles matter, the number of open files is compared
 * with a count taken before the first walk.
 */
#include "pipeline/input/file/dir/walker.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::file::dir {
namespace {

namespace fs = std::filesystem;
using Paths = std::set<std::string>;

// Plays the receiver's part by noting paths; it keeps no reference to the files themselves. The
// two fail flags make it refuse, so that a test can see what the walker does with a file its
// receiver would not take or let go.
class Recorder : public watcherReceiver {
 public:
  core::Error onAdded(const std::shared_ptr<File>& file, size_t selector) override {
    // Refuses before anything is noted, so a refused file leaves no trace in the sets.
    if (fail_adds) return core::Error("no room");
    added.insert(file->Path);
    selectors[file->Path] = selector;
    return {};
  }
  core::Error onRemoved(const std::shared_ptr<File>& file) override {
    if (fail_removes) return core::Error("busy");
    // This is the path the file was first followed under: after a rename within its directory a
    // removal is still reported by the old name, and the expectations below count on that.
    removed.insert(file->Path);
    // The receiver owns the closing of a removed file. Without it the descriptor counts in the
    // tests below would not fall back.
    return file->Close();
  }
  // What changed since the last call, relative to `root`.
  std::pair<Paths, Paths> Take(const std::string& root) {
    // Works on the text of the paths alone, so it also serves files that no longer exist, and it
    // leaves symbolic links unresolved.
    auto rel = [&](const Paths& in) {
      Paths out;
      for (const std::string& p : in) out.insert(fs::path(p).lexically_relative(root).string());
      return out;
    };
    auto out = std::make_pair(rel(added), rel(removed));
    added.clear();
    removed.clear();
    return out;
  }
  Paths added, removed;
  std::map<std::string, size_t> selectors;  // of every file added, by path
  bool fail_adds = false, fail_removes = false;
};

// Creates missing parent directories first, the root among them. The stream is a temporary, so the
// file is written and closed before the statement ends and a following walk sees it complete.
void Touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "x\n";
}

// The root is a subdirectory of the temporary directory, which leaves room beside it for files
// outside the root and for moving the whole root aside. It does not exist until a test creates
// something in it.
class WalkerTest : public ::testing::Test {
 protected:
  std::string root() const { return dir_.Path("logs"); }
  std::string P(const std::string& rel) const { return root() + "/" + rel; }

  testing::TempDir dir_;
  Recorder recorder_;
};

TEST_F(WalkerTest, GlobsExpressionsAndDepth) {
  for (const char* f : {"a.log", "z.log", "x.txt", "old/b.log", "x/app.log", "x/y/app.log", "sub/c.log",
                        "sub/deep/d.log", "sub/deep/deeper/e.log"}) {
    Touch(P(f));
  }
  // The depth limit counts from "/", so it has to be derived from where the temporary directory
  // lies. With a root of 3 components and a limit of 5, sub/deep (5) is entered and its d.log is
  // found, while sub/deep/deeper (6) is not entered and e.log is missed. A limit of 2 rules out
  // the root itself.
  const size_t root_depth = PathComponents(root()).size();
  struct Case {
    std::string name;
    std::string glob;
    std::string match;
    bool recursive;
    int max_depth;
    Paths want;
  } cases[] = {
      {"one level, glob", "*.log", "", false, 16, {"a.log", "z.log"}},
      {"a glob with a slash walks the tree", "*/app.log", "", false, 16, {"x/app.log"}},
      {"an expression on the relative path",
       "",
       "^sub/.*\\.log$",
       false,
       16,
       {"sub/c.log", "sub/deep/d.log", "sub/deep/deeper/e.log"}},
      {"an expression without a slash stays on one level", "", "\\.log$", false, 16, {"a.log", "z.log"}},
      {"the expression wins over the glob", "*.txt", "^a", false, 16, {"a.log"}},
      {"everything below",
       "",
       "",
       true,
       16,
       {"a.log", "z.log", "x.txt", "old/b.log", "x/app.log", "x/y/app.log", "sub/c.log", "sub/deep/d.log",
        "sub/deep/deeper/e.log"}},
      {"depth counts the components of the whole path",
       "",
       "\\.log$",
       true,
       static_cast<int>(root_depth) + 2,
       {"a.log", "z.log", "old/b.log", "x/app.log", "x/y/app.log", "sub/c.log", "sub/deep/d.log"}},
      {"a root deeper than the limit gives nothing", "", "", true, static_cast<int>(root_depth) - 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The initialisers follow the declaration order of WalkerOptions: root, glob, match,
    // recursive, hardlinks, hardlinksPath, maxDepth. A field inserted among these would shift the
    // values.
    WalkerOptions options{root(), c.glob, std::nullopt, c.recursive, false, "", c.max_depth};
    // An empty string in the table means no expression. The option must then stay unset, because
    // an expression that is present, even an empty one, puts the glob out of use.
    if (!c.match.empty()) options.match = *core::Regexp::Compile(c.match);
    walker w(options, recorder_);
    EXPECT_TRUE(w.Walk().ok());
    // Taking the sets here also empties them for the next case, which shares the recorder.
    EXPECT_EQ(recorder_.Take(root()).first, c.want);
    w.CloseAll();
  }
}

// Several selectors over one root: a file goes to the first that selects it, whatever the others say.
TEST_F(WalkerTest, AFileGoesToTheFirstSelectorThatSelectsIt) {
  for (const char* f : {"access.log", "access-2.log", "error.log", "other.log", "notes.txt", "sub/access.log",
                        "sub/deep.log"}) {
    Touch(P(f));
  }
  const auto re = [](const char* expression) { return *core::Regexp::Compile(expression); };
  struct Case {
    std::string name;
    std::vector<FileSelector> selectors;
    std::map<std::string, size_t> want;  // the selector of each file followed
  };
  // In the case of an expression before a glob, error.log goes to selector 0 although that
  // selector's glob is *.txt, since its expression replaces the glob. In the case of one level
  // before a recursive expression, sub/access.log goes to 2 and not to 1: selector 1 matches the
  // name but stays at the root's own files.
  const std::vector<Case> cases = {
      {"identical selectors: the first takes every file",
       {{"*.log"}, {"*.log"}},
       {{"access.log", 0}, {"access-2.log", 0}, {"error.log", 0}, {"other.log", 0}}},
      {"disjoint globs",
       {{"access*.log"}, {"error*.log"}},
       {{"access.log", 0}, {"access-2.log", 0}, {"error.log", 1}}},
      {"a narrow glob before a wide one",
       {{"access*.log"}, {"*.log"}},
       {{"access.log", 0}, {"access-2.log", 0}, {"error.log", 1}, {"other.log", 1}}},
      {"a wide glob before a narrow one",
       {{"*.log"}, {"access*.log"}},
       {{"access.log", 0}, {"access-2.log", 0}, {"error.log", 0}, {"other.log", 0}}},
      {"an expression before a glob",
       {{"*.txt", re("^(error|notes)")}, {"*.log"}},
       {{"access.log", 1}, {"access-2.log", 1}, {"error.log", 0}, {"notes.txt", 0}, {"other.log", 1}}},
      {"one level before a recursive expression",
       {{"*.log"}, {"", re("access")}, {"", re("\\.log$"), true}},
       {{"access.log", 0},
        {"access-2.log", 0},
        {"error.log", 0},
        {"other.log", 0},
        {"sub/access.log", 2},
        {"sub/deep.log", 2}}},
      {"a recursive expression before one level",
       {{"", re("access"), true}, {"*.log"}},
       {{"access.log", 0}, {"access-2.log", 0}, {"error.log", 1}, {"other.log", 1}, {"sub/access.log", 0}}},
      {"a glob with a slash beside one without",
       {{"sub/*.log"}, {"*.log"}},
       {{"access.log", 1},
        {"access-2.log", 1},
        {"error.log", 1},
        {"other.log", 1},
        {"sub/access.log", 0},
        {"sub/deep.log", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first selector lives in the options' own fields and the rest in moreSelectors, so a
    // selector's position in the case's list is the index the receiver is given: of three, the
    // last two become 1 and 2.
    WalkerOptions options{root(), c.selectors[0].glob, c.selectors[0].match, c.selectors[0].recursive};
    options.moreSelectors.assign(c.selectors.begin() + 1, c.selectors.end());
    walker w(options, recorder_);
    ASSERT_TRUE(w.Walk().ok());
    std::map<std::string, size_t> got;
    for (const auto& [path, selector] : recorder_.selectors) {
      got[fs::path(path).lexically_relative(root()).string()] = selector;
    }
    // Comparing whole maps also proves that files no selector wants, such as notes.txt in most
    // cases, were not added.
    EXPECT_EQ(got, c.want);
    // Take leaves this map alone, so it is cleared by hand; otherwise the files of one case would
    // show up in the next.
    recorder_.selectors.clear();
    recorder_.Take(root());
    w.CloseAll();
  }
}

// Renamed within its directory, a file is the same file: it stays with its selector while any selects it.
TEST_F(WalkerTest, AFollowedFileKeepsItsSelector) {
  Touch(P("error.log"));
  WalkerOptions options{root(), "access*.log"};
  options.moreSelectors = {{"error*.log"}};
  walker w(options, recorder_);
  ASSERT_TRUE(w.Walk().ok());
  EXPECT_EQ(recorder_.selectors, (std::map<std::string, size_t>{{P("error.log"), 1}}));
  EXPECT_EQ(recorder_.Take(root()).first, (Paths{"error.log"}));
  // The new name suits selector 0, but the file is already followed under selector 1. As some
  // selector still selects it, the walk reports neither a removal nor an addition.
  fs::rename(P("error.log"), P("access.log"));
  ASSERT_TRUE(w.Walk().ok());
  EXPECT_EQ(recorder_.Take(root()), (std::pair<Paths, Paths>{}));
  // No selector matches the .txt name, so now the file is let go, under the name it was first
  // added with.
  fs::rename(P("access.log"), P("access.txt"));
  ASSERT_TRUE(w.Walk().ok());
  EXPECT_EQ(recorder_.Take(root()), (std::pair<Paths, Paths>{{}, {"error.log"}}));
  w.CloseAll();
}

TEST_F(WalkerTest, FollowsRegularFilesOnly) {
  Touch(P("real.log"));
  fs::create_directories(P("dir.log"));
  ASSERT_EQ(::mkfifo(P("fifo.log").c_str(), 0644), 0);
  fs::create_symlink(P("fifo.log"), P("to-fifo.log"));
  // Both the directory and this link to it match *.log by name, so only their type can keep them
  // out.
  fs::create_symlink(P("dir.log"), P("to-dir.log"));
  fs::create_symlink("/dev/zero", P("to-device.log"));
  fs::create_symlink(P("real.log"), P("to-real.log"));
  Touch(dir_.Path("outside/other.log"));
  fs::create_symlink(dir_.Path("outside/other.log"), P("to-outside.log"));

  walker w({root(), "*.log", std::nullopt, false, false, "", 16}, recorder_);
  ASSERT_TRUE(w.Walk().ok());
  // A link to a followed file is that file; the walk neither blocks on the FIFO nor reads the device.
  EXPECT_EQ(recorder_.Take(root()).first, (Paths{"real.log", "to-outside.log"}));
  // Two names lead to one followed file here, real.log and to-real.log. A second walk must not
  // take the other name for a new file.
  ASSERT_TRUE(w.Walk().ok());
  EXPECT_EQ(recorder_.Take(root()), (std::pair<Paths, Paths>{}));
  w.CloseAll();
}

TEST_F(WalkerTest, AWalkConfinedToItsRootNeverLeavesItNorReadsCompressedFiles) {
  Touch(P("app.log"));
  Touch(P("app.log.1.gz"));
  Touch(P("sub/b.log"));
  fs::create_symlink("app.log", P("to-app.log"));
  fs::create_symlink("sub/b.log", P("to-b.log"));
  fs::create_symlink("../outside/secret.log", P("up.log"));
  fs::create_symlink(dir_.Path("outside/secret.log"), P("absolute.log"));
  fs::create_symlink("../outside", P("sub/outdir"));
  // From sub this climbs back to sub, then to the root, then out of it, and ends at
  // outside/secret.log. Part of the way lies below the root, so looking at the start of the link's
  // target would not be enough to judge it.
  fs::create_symlink("../sub/../../outside/secret.log", P("sub/winding.log"));
  Touch(dir_.Path("outside/secret.log"));
  Touch(dir_.Path("outside/other.log"));

  // The expression has no end anchor, so it also matches app.log.1.gz. In the confined walk it is
  // skipCompressed alone that keeps that file out.
  WalkerOptions options{root(), "", *core::Regexp::Compile(R"(\.log)"), true, false, "", 16};
  options.beneathRoot = true;
  options.skipCompressed = true;
  walker w(options, recorder_);
  ASSERT_TRUE(w.Walk().ok());
  // A link to a file of another directory below the root is a file of its own (its identity names the
  // link's directory); a link to the same file in one directory is that file.
  EXPECT_EQ(recorder_.Take(root()).first, (Paths{"app.log", "sub/b.log", "to-b.log"}));
  w.CloseAll();

  // The same tree unconfined follows the links out.
  walker open({root(), "", *core::Regexp::Compile(R"(\.log)"), true, false, "", 16}, recorder_);
  ASSERT_TRUE(open.Walk().ok());
  // up.log is missing because it leads to the same file as absolute.log from the same directory,
  // which makes them one followed file. winding.log leads there too, but from sub, and so counts
  // as its own.
  EXPECT_EQ(recorder_.Take(root()).first,
            (Paths{"absolute.log", "app.log", "app.log.1.gz", "sub/b.log", "sub/winding.log", "to-b.log"}));
  open.CloseAll();
}

TEST_F(WalkerTest, AConfinedOpenRefusesAPathWhoseDirectoryBecameALinkOut) {
  Touch(P("sub/app.log"));
  // The file exists where the link will lead, so the open below fails because the path leaves the
  // root and not because nothing is there.
  Touch(dir_.Path("outside/app.log"));
  // A directory swapped for a link between the listing and the open resolves out of the root.
  fs::remove_all(P("sub"));
  fs::create_symlink("../outside", P("sub"));
  core::Result<std::shared_ptr<File>> opened = NewFileBeneath(root(), P("sub/app.log"));
  ASSERT_FALSE(opened.ok());
  // EXDEV tells a path that leaves the root from one that is missing, which would give ENOENT.
  EXPECT_EQ(opened.error().sys_errno(), EXDEV) << opened.error().message();
  EXPECT_FALSE(NewFileBeneath(root(), dir_.Path("outside/app.log")).ok());
  ASSERT_EQ(::mkfifo(P("fifo.log").c_str(), 0644), 0);
  EXPECT_THAT(NewFileBeneath(root(), P("fifo.log")).error().message(), ::testing::HasSubstr("not a regular file"));
  Touch(P("ok.log"));
  core::Result<std::shared_ptr<File>> ok = NewFileBeneath(root(), P("ok.log"));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // The identity taken from the open file must equal the one taken from the path's status, since a
  // later walk recognises a followed file by its status alone.
  EXPECT_EQ((*ok)->Id, *StatFileID(P("ok.log")));
  EXPECT_TRUE((*ok)->Close().ok());
}

TEST_F(WalkerTest, FilesAppearMoveAndVanish) {
  Touch(P("a.log"));
  walker w({root(), "", std::nullopt, true, false, "", 16}, recorder_);
  ASSERT_TRUE(w.Walk().ok());
  EXPECT_EQ(recorder_.Take(root()).first, (Paths{"a.log"}));

  Touch(P("b.log"));
  fs::rename(P("a.log"), P("a.log.1"));  // same directory: the same file
  ASSERT_TRUE(w.Walk().ok());
  EXPECT_EQ(recorder_.Take(root()), (std::pair<Paths, Paths>{{"b.log"}, {}}));

  fs::create_directories(P("old"));
  fs::rename(P("a.log.1"), P("old/a.log.1"));  // another directory: a new file
  fs::remove(P("b.log"));
  ASSERT_TRUE(w.Walk().ok());
  // The moved file is reported twice, as new under old/ and as gone under a.log, the name it was
  // first followed by, not a.log.1.
  EXPECT_EQ(recorder_.Take(root()), (std::pair<Paths, Paths>{{"old/a.log.1"}, {"a.log", "b.log"}}));
  EXPECT_EQ(w.watched(), 1u);

  // The root goes: everything is removed; it comes back: everything is added again.
  fs::rename(root(), dir_.Path("aside"));
  EXPECT_TRUE(w.Walk().ok()) << "a missing root is no failure of the walk";
  EXPECT_EQ(recorder_.Take(root()).second, (Paths{"old/a.log.1"}));
  // The same file returns with the root, yet it is added afresh, because its removal made the
  // walker forget it.
  fs::rename(dir_.Path("aside"), root());
  ASSERT_TRUE(w.Walk().ok());
  EXPECT_EQ(recorder_.Take(root()).first, (Paths{"old/a.log.1"}));
  w.CloseAll();
}

TEST_F(WalkerTest, ReceiverFailuresAreTriedAgain) {
  Touch(P("a.log"));
  walker w({root(), "", std::nullopt, false, false, "", 16}, recorder_);
  // The baseline for both halves of the test: a refused addition and a completed removal must each
  // bring the count back to it.
  const int64_t open_before = OpenFiles();
  recorder_.fail_adds = true;
  ASSERT_TRUE(w.Walk().ok());
  EXPECT_EQ(w.watched(), 0u);
  EXPECT_EQ(OpenFiles(), open_before) << "a file the receiver refused is closed";
  recorder_.fail_adds = false;
  ASSERT_TRUE(w.Walk().ok());
  EXPECT_EQ(w.watched(), 1u);

  fs::remove(P("a.log"));
  // The file is already gone from the directory, but the walker must keep its entry and handle
  // until a later walk gets the removal accepted.
  recorder_.fail_removes = true;
  ASSERT_TRUE(w.Walk().ok());
  EXPECT_EQ(w.watched(), 1u) << "kept while the receiver cannot let it go";
  recorder_.fail_removes = false;
  ASSERT_TRUE(w.Walk().ok());
  EXPECT_EQ(w.watched(), 0u);
  EXPECT_EQ(OpenFiles(), open_before);
}

// With hard links asked for, the walk itself succeeds but no file is followed. Walking twice shows
// that repeated attempts leave no handle open either.
TEST_F(WalkerTest, HardLinksAreNotAvailable) {
  Touch(P("a.log"));
  walker w({root(), "", std::nullopt, false, true, dir_.Path("links"), 16}, recorder_);
  const int64_t open_before = OpenFiles();
  ASSERT_TRUE(w.Walk().ok());
  ASSERT_TRUE(w.Walk().ok());
  EXPECT_TRUE(recorder_.added.empty());
  EXPECT_EQ(OpenFiles(), open_before);
}

// Takes every free descriptor but one until destroyed, so that the next open but one fails with EMFILE.
class DescriptorsTaken {
 public:
  // Lowers the limit to just above the descriptors in use, fills what is left, then gives one
  // back.
  DescriptorsTaken() {
    // The sanitizers check a type's first use against the process's memory map, which takes a
    // descriptor: let them meet the error's formatting while descriptors are still there.
    (void)core::Error::FromErrno(fmt::format("open {}", "x"), EMFILE);
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit low = saved_;
    // The limit is one more than the highest number allowed. If the highest in use is 7, the limit
    // becomes 9 and 8 can still be opened, so the loop below gets at least one descriptor and
    // there is a last one to give back.
    low.rlim_cur = static_cast<rlim_t>(highest + 2);
    setrlimit(RLIMIT_NOFILE, &low);
    // Also fills gaps among the lower numbers, since open returns the lowest free one; it ends
    // when open fails.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    ::close(taken_.back());
    taken_.pop_back();
  }
  ~DescriptorsTaken() {
    for (int fd : taken_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

TEST_F(WalkerTest, DirectoriesThatCannotBeListedKeepTheirFiles) {
  Touch(P("a.log"));
  Touch(P("sub/b.log"));
  {
    SCOPED_TRACE("a subdirectory that cannot be opened for want of descriptors");
    walker w({root(), "", std::nullopt, true, false, "", 16}, recorder_);
    ASSERT_TRUE(w.Walk().ok());
    EXPECT_EQ(recorder_.Take(root()).first, (Paths{"a.log", "sub/b.log"}));
    // Carried out of the inner scope so that the checks run after the descriptors have been given
    // back.
    bool walked = false;
    {
      DescriptorsTaken taken;  // the root's listing takes the last one
      walked = w.Walk().ok();
    }
    EXPECT_TRUE(walked) << "a recursive walk reports what it cannot list, and goes on";
    // a.log is known by its status and needs no descriptor. sub cannot be listed, which does not
    // prove that b.log is gone, so nothing is reported.
    EXPECT_EQ(recorder_.Take(root()), (std::pair<Paths, Paths>{}));
    EXPECT_EQ(w.watched(), 2u);
    w.CloseAll();
  }
  {
    SCOPED_TRACE("a root that leads nowhere, then a root that is gone");
    walker w({root(), "*.log", std::nullopt, false, false, "", 16}, recorder_);
    ASSERT_TRUE(w.Walk().ok());
    EXPECT_EQ(recorder_.Take(root()).first, (Paths{"a.log"}));
    fs::rename(root(), dir_.Path("aside"));
    fs::create_directory_symlink(root(), root());  // a loop: ELOOP, not "no such directory"
    // A one-level walk has nothing else to go on with when its root cannot be listed, so it fails,
    // but it keeps a.log because the root is not known to be absent.
    EXPECT_FALSE(w.Walk().ok());
    EXPECT_EQ(recorder_.Take(root()), (std::pair<Paths, Paths>{}));
    // Removes the link itself, so the root is now truly absent. The walk still fails, but this
    // time it lets a.log go.
    fs::remove(root());
    EXPECT_FALSE(w.Walk().ok());
    EXPECT_EQ(recorder_.Take(root()).second, (Paths{"a.log"}));
    w.CloseAll();
  }
}

TEST_F(WalkerTest, AFileThatCannotBeOpenedIsWarnedAboutOnceWithItsReason) {
  Touch(P("a.log"));
  // The status of this file says it is a regular one, so it passes the type check and fails only
  // when it is opened.
  fs::create_symlink("/proc/self/status", P("status.log"));
  walker w({root(), "*.log", std::nullopt, false, false, "", 16}, recorder_);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; i++) ASSERT_TRUE(w.Walk().ok());
  fs::remove(P("status.log"));
  // This walk is needed between the removal and the return: failures are remembered from one walk
  // to the next, so one walk without the path forgets it.
  ASSERT_TRUE(w.Walk().ok());
  fs::create_symlink("/proc/self/status", P("status.log"));  // back after it was gone: warned again
  ASSERT_TRUE(w.Walk().ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(recorder_.Take(root()).first, (Paths{"a.log"}));
  const std::string warning =
      "Failed to open file '" + P("status.log") +
      "'. path is on the kernel file system proc, whose files do not report their length";
  size_t count = 0;
  for (size_t at = err.find(warning); at != std::string::npos; at = err.find(warning, at + 1)) count++;
  // One warning comes from the first of the three walks and one from the walk after the link
  // returned.
  EXPECT_EQ(count, 2u) << err;
  w.CloseAll();
}

TEST_F(WalkerTest, TenThousandFilesInANestedTree) {
  for (int d = 0; d < 100; d++) {
    // Gives each numbered directory one subdirectory, for example d08/e1, as 8 % 7 is 1. With 100
    // files in each that makes 10000.
    const std::string sub = P(fmt::format("d{:02}/e{}", d, d % 7));
    fs::create_directories(sub);
    for (int f = 0; f < 100; f++) std::ofstream(fmt::format("{}/f{:03}.log", sub, f));
  }
  // The walk is not asked to be recursive; the slashes in the glob make it descend.
  walker w({root(), "*/*/*.log", std::nullopt, false, false, "", 16}, recorder_);
  const int64_t open_before = OpenFiles();
  ASSERT_TRUE(w.Walk().ok());
  EXPECT_EQ(recorder_.Take(root()).first.size(), 10000u);
  // The process's descriptor limit must therefore lie above 10000 for this test to pass.
  EXPECT_EQ(OpenFiles(), open_before + 10000) << "one handle per followed file";
  ASSERT_TRUE(w.Walk().ok());
  EXPECT_EQ(recorder_.Take(root()), (std::pair<Paths, Paths>{}));
  EXPECT_EQ(OpenFiles(), open_before + 10000) << "a known file is not opened again";

  // Drops d00 to d49, 50 directories of 100 files, which gives the 5000 removals expected below.
  for (int d = 0; d < 50; d++) fs::remove_all(P(fmt::format("d{:02}", d)));
  ASSERT_TRUE(w.Walk().ok());
  auto [added, removed] = recorder_.Take(root());
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(removed.size(), 5000u);
  EXPECT_EQ(OpenFiles(), open_before + 5000);
  w.CloseAll();
  EXPECT_EQ(OpenFiles(), open_before);
}

}  // namespace
}  // namespace fernwick::pipeline::input::file::dir
