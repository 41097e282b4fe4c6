/*
 * Checks opened log files against a real file system: the cases build files, links and pipes in a
 * temporary directory, open them and compare the identity, error or size that comes back. Write
 * and Open are the shared helpers; Open keeps only the identity, so names can be compared after
 * links and renames without a live handle. The cases on refusal and closing also watch the
 * process-wide count of open files, and so measure it against a value taken within the same test.
 */
#include "pipeline/input/file/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/metrics/metrics.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::file {
namespace {

// The stream is flushed and closed on return, so the content is complete before a test opens the
// path. Binary mode keeps sizes equal to the bytes given.
void Write(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// The handle is dropped on return, which closes it, so calls leave the open count unchanged. A
// failed open is recorded as a test failure and yields the all-zero identity, letting the caller
// run on.
FileID Open(const std::string& path) {
  auto f = NewFile(path);
  EXPECT_TRUE(f.ok()) << path << ": " << f.error().message();
  return f.ok() ? (*f)->Id : FileID{};
}

// Stored read positions are keyed by identities that contain this hash, so its values must stay
// the same across builds; fixed results pin them down.
TEST(FileID, StringHashIsFnv1a64) {
  EXPECT_EQ(stringHash(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(stringHash("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(stringHash("foobar"), 0x85944171f73967e8ull);
}

TEST(FileID, SurvivesRenamesWithinItsDirectoryOnly) {
  testing::TempDir dir;
  const std::string a = dir.Path("a.log");
  Write(a, "x\n");
  ASSERT_EQ(::mkdir(dir.Path("old").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.Path("other").c_str(), 0755), 0);

  const FileID original = Open(a);
  EXPECT_EQ(original.ParentDirHash, stringHash(dir.path()));
  EXPECT_EQ(ParentDirHash(a), stringHash(dir.path()));

  // A hard link beside it is the same file; one in another directory is not.
  ASSERT_EQ(::link(a.c_str(), dir.Path("b.log").c_str()), 0);
  ASSERT_EQ(::link(a.c_str(), dir.Path("other/a.log").c_str()), 0);
  EXPECT_EQ(Open(dir.Path("b.log")), original);
  FileID elsewhere = Open(dir.Path("other/a.log"));
  // Device and inode are shared by both names, since a hard link cannot cross file systems. The
  // inequality checked next therefore comes from the parent directory's hash alone.
  EXPECT_EQ(elsewhere.INode, original.INode);
  EXPECT_NE(elsewhere, original);

  ASSERT_EQ(::rename(a.c_str(), dir.Path("a.log.1").c_str()), 0);
  EXPECT_EQ(Open(dir.Path("a.log.1")), original);
  ASSERT_EQ(::rename(dir.Path("a.log.1").c_str(), dir.Path("old/a.log.1").c_str()), 0);
  EXPECT_NE(Open(dir.Path("old/a.log.1")), original);

  // Unclean spellings of the same directory hash alike; a file under the root hashes "/".
  EXPECT_EQ(ParentDirHash(dir.path() + "//old/../x.log"), stringHash(dir.path()));
  EXPECT_EQ(ParentDirHash("/x.log"), stringHash("/"));
}

TEST(FileID, RelativePathsAreJoinedToTheWorkingDirectory) {
  testing::TempDir dir;
  Write(dir.Path("a.log"), "x\n");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // Must run while the temporary directory is the working directory, because the relative path is
  // resolved during the call.
  auto relative = NewFile("./a.log");
  // Restored before the result is checked: an ASSERT that fails returns at once and would leave
  // later tests in the temporary directory.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(relative.ok()) << relative.error().message();
  EXPECT_EQ((*relative)->Path, "./a.log");
  EXPECT_EQ((*relative)->Id, Open(dir.Path("a.log")));
}

TEST(File, OpensRegularFilesOnlyAndNeverBlocks) {
  testing::TempDir dir;
  ASSERT_EQ(::mkdir(dir.Path("d").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(dir.Path("fifo").c_str(), dir.Path("to-fifo").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Path("d").c_str(), dir.Path("to-dir").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", dir.Path("to-device").c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self/status", dir.Path("to-proc").c_str()), 0);
  ASSERT_EQ(::symlink("/sys/class/net/lo/mtu", dir.Path("to-sys").c_str()), 0);
  Write(dir.Path("real.log"), "x\n");
  ASSERT_EQ(::symlink(dir.Path("real.log").c_str(), dir.Path("to-real").c_str()), 0);

  const int64_t open_before = OpenFiles();
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"d", "path is directory"},
      {"to-dir", "path is directory"},
      {"fifo", "path is not a regular file"},  // opening a FIFO for reading would wait for a writer
      {"to-fifo", "path is not a regular file"},
      {"to-device", "path is not a regular file"},
      // Regular files whose size says nothing of their length (0, or a page): read without end.
      {"to-proc", "path is on the kernel file system proc, whose files do not report their length"},
      {"to-sys", "path is on the kernel file system sysfs, whose files do not report their length"},
  };
  for (const Case& c : cases) {
    auto f = NewFile(dir.Path(c.name));
    ASSERT_FALSE(f.ok()) << c.name;
    EXPECT_EQ(f.error().message(), c.error) << c.name;
  }
  EXPECT_FALSE(NewFile(dir.Path("missing")).ok());
  // Refused paths must not count as open files, including those that are found unsuitable only
  // after a descriptor was obtained.
  EXPECT_EQ(OpenFiles(), open_before);

  auto linked = NewFile(dir.Path("to-real"));
  ASSERT_TRUE(linked.ok());
  // The identity takes the inode of the link's target. The link lies in the same directory as the
  // target, so the directory hashes agree too.
  EXPECT_EQ((*linked)->Id, Open(dir.Path("real.log")));
}

TEST(File, SizeFollowsTheHandleAndCloseCountsOnce) {
  testing::TempDir dir;
  const std::string path = dir.Path("a.log");
  Write(path, "hello\n");
  core::metrics::Rate* rate = core::metrics::GetRate("file_input_open");
  rate->Reset();  // earlier tests leave their samples
  const int64_t before = OpenFiles();

  auto f = NewFile(path);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(OpenFiles(), before + 1);
  EXPECT_EQ(rate->Get()->Max, before + 1);
  // Removing the name leaves the open file intact, so a size of 6 (five letters and the newline)
  // can only come from the handle, not from a lookup of the path.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto size = (*f)->Size();
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, 6);

  EXPECT_EQ((*f)->ToHardlink(dir.path()).message(), "not supported on *nix");
  EXPECT_TRUE((*f)->Close().ok());
  EXPECT_EQ(OpenFiles(), before);
  // The second close must fail without lowering the count again, or the count would drift below
  // the number of files really open.
  EXPECT_FALSE((*f)->Close().ok());
  EXPECT_EQ(OpenFiles(), before);
  EXPECT_FALSE((*f)->Size().ok());
}

// Reading a followed file leaves its access time as it was, whichever way it is opened: an access time older
// than the last change would otherwise be moved on by the first read after it.
TEST(File, ReadsLeaveTheAccessTimeAlone) {
  testing::TempDir dir;
  const std::string path = dir.Path("a.log");
  Write(path, "hello\n");
  // UTIME_OMIT keeps the modification time that Write left, so only the access time goes back to
  // 1,000,000 seconds after the epoch.
  const struct timespec times[2] = {{1'000'000, 0}, {.tv_sec = 0, .tv_nsec = UTIME_OMIT}};
  for (bool beneath : {false, true}) {
    SCOPED_TRACE(beneath ? "beneath a root" : "by path");
    // Repeated in each pass, so the second way of opening starts from the same old access time
    // whatever the first read did.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    auto f = beneath ? NewFileBeneath(dir.path(), path) : NewFile(path);
    ASSERT_TRUE(f.ok()) << f.error().message();
    char buf[16];
    ASSERT_EQ(::read((*f)->Fd(), buf, sizeof(buf)), 6);
    struct stat status;
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_atim.tv_sec, 1'000'000);
    EXPECT_TRUE((*f)->Close().ok());
  }
}

}  // namespace
}  // namespace fernwick::pipeline::input::file
