// Tables on disk: opening and repair, writes, compaction, and what failures leave behind.
#include "core/database/table.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/database/db.h"
#include "core/database/reader.h"
#include "core/database/database_testing.h"
#include "core/metrics/metrics.h"

namespace fernwick::core::database {
namespace {

using namespace testing;

// Returns the rows the file holds by itself, without opening a table, which could repair or
// compact what is being checked. A failed read is reported with EXPECT, since ASSERT cannot be
// used in a function that returns a value, so the caller still gets whatever rows were read.
Texts FileRows(const std::string& path, bool is_log) {
  Rows rows;
  Error e = ReadAll(path, rows, is_log);
  EXPECT_TRUE(e.ok()) << path << ": " << e.message();
  return TextsOf(rows);
}

// Counters run on through the whole process, so tests take the value before and after a step and
// compare the difference.
int64_t Count(const char* counter) { return metrics::GetCounter(counter)->Get(); }

TEST(DatabaseTable, NamesAreCheckedAndATableIsOpenedOnce) {
  TempDir dir;
  auto db = Open(dir);
  // An upper-case letter, a hyphen, nothing at all, a path out of the directory, and a dot: the
  // name becomes part of a file name, so each of these is refused.
  for (const char* name : {"File", "a-b", "", "../x", "meta.tbl"}) {
    Result<std::shared_ptr<Table>> table = db->GetTable(name);
    ASSERT_FALSE(table.ok()) << name;
    EXPECT_EQ(table.error().message(), fmt::format("invalid table name {}", name));
  }
  auto meta = MustTable(*db, "meta");
  // The same object must come back, since two tables over one log would each keep their own rows
  // and miss the other's writes.
  EXPECT_EQ(MustTable(*db, "meta"), meta);
  // Also shows that none of the refused names left a file behind.
  EXPECT_EQ(testing::Names(dir.path()), (std::vector<std::string>{"meta.tbl", "meta.tbl.l"}));
  EXPECT_EQ(testing::Mode(dir.Path("meta.tbl")), 0600);
  EXPECT_EQ(testing::Mode(dir.Path("meta.tbl.l")), 0600);
}

TEST(DatabaseTable, AStopWithoutCloseIsRepairedByTheNextOpening) {
  TempDir dir;
  {
    auto db = Open(dir);
    auto t = MustTable(*db, "t");
    ASSERT_TRUE(t->Put(StringValue("k"), Int64Value(7)).ok());
    ASSERT_TRUE(t->Put(StringValue("gone"), Int64Value(8)).ok());
    ASSERT_TRUE(t->Delete(StringValue("gone")).ok());
    // Dropped without Close, as a killed process would leave it.
  }
  // The table file still has no rows: the two puts and the delete are in the log alone until a
  // compaction.
  EXPECT_EQ(ReadFile(dir.Path("t.tbl")), "\x01");
  int64_t logs = Count("db_uncommited_write_ahead_log_counter");

  auto db = Open(dir);
  auto t = MustTable(*db, "t");
  EXPECT_EQ(Count("db_uncommited_write_ahead_log_counter") - logs, 1);
  // ASSERT rather than EXPECT, because the next line dereferences the optional.
  ASSERT_TRUE(t->Get(StringValue("k")).has_value());
  EXPECT_EQ(*t->Get(StringValue("k"))->AsInt64(), 7);
  EXPECT_FALSE(t->Get(StringValue("gone")).has_value());
  EXPECT_EQ(FileRows(dir.Path("t.tbl"), false).size(), 1u) << "the table file is written anew";
  EXPECT_EQ(ReadFile(dir.Path("t.tbl.l")), "\x01") << "and a new, empty log started";
}

// Each state a stop can leave in the middle of a compaction opens to the rows the table had.
TEST(DatabaseTable, EveryWindowOfAnInterruptedCompactionOpensToTheSameRows) {
  Value a = StringValue("a"), b = StringValue("b"), cv = StringValue("c");
  // The table file is behind the log in three ways: the log changes a from 1 to 2, adds b and
  // deletes c. Rows {a: 2, b: 1} come out only when the log is applied on top; the table file
  // alone would give a = 1 and c = 9.
  std::string stale = File({a, StringValue("1"), cv, StringValue("9")});
  std::string log = File({a, Put(), StringValue("2"), b, Put(), StringValue("1"), cv, Del()});
  // What the compaction of those rows writes. Applying the old log over it again changes nothing:
  // a is set to 2 and b to 1 once more, and the delete of c finds no row. That is why a stop
  // between the rename and the deletion of the log does no harm.
  std::string compacted = File({a, StringValue("2"), b, StringValue("1")});
  std::string half_written = compacted.substr(0, compacted.size() - 3);
  const Texts want = {{"a", "2"}, {"b", "1"}};
  struct Case {
    const char* name;
    std::string table, log, compaction;  // empty: no such file
  } cases[] = {
      {"log not yet compacted", stale, log, ""},
      {"compaction file half written", stale, log, half_written},
      {"compaction file written, not renamed", stale, log, compacted},
      {"renamed, old log not yet deleted", compacted, log, ""},
      {"old log deleted, new one not created", compacted, "", ""},
  };
  for (const Case& c : cases) {
    // Both modes must arrive at the same rows, but only the writable one may tidy the directory.
    // Each round gets its own directory, as a writable opening changes the files.
    for (bool read_only : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, read-only {}", c.name, read_only));
      TempDir dir;
      WriteFile(dir.Path("t.tbl"), c.table);
      if (!c.log.empty()) WriteFile(dir.Path("t.tbl.l"), c.log);
      // The suffix has the form of a compaction's nanosecond time, by which the opening can tell a
      // leftover from other files.
      if (!c.compaction.empty()) WriteFile(dir.Path("t.tbl.1700000000000000000"), c.compaction);
      std::vector<std::string> before = testing::Names(dir.path());
      int64_t leftovers = Count("db_uncommited_compacted_table_counter");

      // The threshold of 1 MiB is far above these small logs, so a compaction seen here comes from
      // the opening and not from the size of the log.
      auto db = Open(dir, {.CompactAt = 1 << 20, .ReadOnly = read_only});
      auto t = MustTable(*db, "t");
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(TextsOf(t->GetAll()), want);
      if (read_only) {
        EXPECT_EQ(testing::Names(dir.path()), before) << "a reader changes nothing";
        continue;
      }
      // A leftover is counted and removed, even when it was written whole: the table file and the
      // log still hold everything, so it is not needed.
      EXPECT_EQ(Count("db_uncommited_compacted_table_counter") - leftovers, c.compaction.empty() ? 0 : 1);
      EXPECT_EQ(testing::Names(dir.path()), (std::vector<std::string>{"t.tbl", "t.tbl.l"}));
      EXPECT_EQ(FileRows(dir.Path("t.tbl"), false), want);
      // Close compacts once more, and the rows must come through that unchanged too.
      ASSERT_TRUE(db->Close().ok());
      EXPECT_EQ(FileRows(dir.Path("t.tbl"), false), want);
    }
  }
}

TEST(DatabaseTable, CompactionFoldsTheLogIntoTheTableFile) {
  TempDir dir;
  // An empty log already has one byte, so a threshold of 1 is reached by each put, and each put
  // compacts before it returns.
  auto db = Open(dir, {.CompactAt = 1});
  auto t = MustTable(*db, "t");
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(t->Put(Int64Value(i), Int32Value(i)).ok());
    EXPECT_EQ(FileRows(dir.Path("t.tbl"), false).size(), static_cast<size_t>(i + 1));
    EXPECT_EQ(ReadFile(dir.Path("t.tbl.l")), "\x01");
  }
  EXPECT_EQ(testing::Names(dir.path()), (std::vector<std::string>{"t.tbl", "t.tbl.l"}));

  // With a threshold, the log grows until it reaches it.
  TempDir dir2;
  auto db2 = Open(dir2, {.CompactAt = 100});
  auto t2 = MustTable(*db2, "t");
  for (int i = 0; i < 50; i++) {
    ASSERT_TRUE(t2->Put(Int64Value(i % 7), Int64Value(i)).ok());
    // The put that brings the log to 100 bytes also compacts it, so the caller does not see a log
    // of that size.
    EXPECT_LT(std::filesystem::file_size(dir2.Path("t.tbl.l")), 100u);
  }
  // The keys are i % 7, so all seven exist after the seventh put and each later compaction writes
  // seven rows. Values are not checked, as the newest ones may still be in the log.
  EXPECT_EQ(FileRows(dir2.Path("t.tbl"), false).size(), 7u);
}

TEST(DatabaseTable, ADeleteOfAKeyNeverPutStillReachesTheLog) {
  TempDir dir;
  auto db = Open(dir);
  auto t = MustTable(*db, "t");
  ASSERT_TRUE(t->Delete(BytesValue("nothing")).ok());
  // A delete is logged without asking whether the row exists. Its record has two cells, key and
  // operation, where a put has a third for the value.
  EXPECT_EQ(ReadFile(dir.Path("t.tbl.l")), File({BytesValue("nothing"), Del()}));
  EXPECT_TRUE(t->GetAll().empty());
}

TEST(DatabaseTable, StringAndBytesKeysAddressOneRow) {
  TempDir dir;
  auto db = Open(dir);
  auto t = MustTable(*db, "t");
  ASSERT_TRUE(t->Put(StringValue("abc"), ByteValue(1)).ok());
  ASSERT_TRUE(t->Put(BytesValue("abc"), ByteValue(2)).ok());
  std::vector<KeyValuePair> all = t->GetAll();
  ASSERT_EQ(all.size(), 1u);
  // Rows are found by the key's bytes and not its type. The second put replaces the whole row, key
  // cell included, so the key now has the type bytes, and a string key still finds it.
  EXPECT_EQ(all[0].Key.Type(), CellType::kBytes);
  EXPECT_EQ(*t->Get(StringValue("abc"))->AsByte(), 2);
}

// An append that fails part of the way must not leave part of a record in front of the next one.
TEST(DatabaseTable, ARecordThatFailsHalfWrittenIsCutOffAndTheLogGoesOn) {
  TempDir dir;
  {
    auto db = Open(dir);
    auto t = MustTable(*db, "t");
    ASSERT_TRUE(t->Put(StringValue("a"), Int64Value(1)).ok());
    // The size after one whole record, the point to which the failed put has to cut the log back.
    size_t before = ReadFile(dir.Path("t.tbl.l")).size();
    // The key and operation reach the log before the value is refused.
    Error e = t->Put(StringValue("bad"), MakeCell(CellType::kInt64, "1234567"));
    EXPECT_EQ(e.message(), "unexpected cell value length. expected is 8");
    EXPECT_EQ(ReadFile(dir.Path("t.tbl.l")).size(), before)
        << "cut back to the last whole record, not to zero";
    EXPECT_FALSE(t->Get(StringValue("bad")).has_value());
    // The log must take records again after the cut, not stay closed to writes.
    ASSERT_TRUE(t->Put(StringValue("b"), Int64Value(2)).ok());
  }
  // Read before the next opening, which would compact the log away. Remains of the failed record
  // would make this read fail or give other rows.
  EXPECT_EQ(FileRows(dir.Path("t.tbl.l"), true).size(), 2u) << "the log reads cleanly to its end";
  auto db = Open(dir);
  EXPECT_EQ(MustTable(*db, "t")->GetAll().size(), 2u);
}

// Rows put together land in the log in order and count as one write: all of them, or none when one fails.
TEST(DatabaseTable, RowsPutTogetherAreStoredInOrderOrNotAtAll) {
  TempDir dir;
  {
    auto db = Open(dir);
    auto t = MustTable(*db, "t");
    std::vector<KeyValuePair> rows;
    rows.push_back({StringValue("a"), Int64Value(1)});
    rows.push_back({StringValue("b"), Int64Value(2)});
    rows.push_back({StringValue("a"), Int64Value(3)});
    ASSERT_TRUE(t->PutAll(std::move(rows)).ok());
    EXPECT_EQ(*t->Get(StringValue("a"))->AsInt64(), 3) << "the later put of a key wins";
    const size_t before = ReadFile(dir.Path("t.tbl.l")).size();

    // The first row is good and the second has seven bytes where eight are needed, so the test
    // shows that a good row is not kept when a later one fails.
    std::vector<KeyValuePair> failing;
    failing.push_back({StringValue("c"), Int64Value(4)});
    failing.push_back({StringValue("bad"), MakeCell(CellType::kInt64, "1234567")});
    EXPECT_FALSE(t->PutAll(std::move(failing)).ok());
    EXPECT_EQ(ReadFile(dir.Path("t.tbl.l")).size(), before);
    EXPECT_FALSE(t->Get(StringValue("c")).has_value()) << "no row of a failed write is stored";
    // Dropped without Close, as a killed process would leave it.
  }
  // The length is given because the text starts with zero bytes, at which a plain C string would
  // end. The log holds a = 1, b = 2, a = 3, and reading it in order leaves a = 3.
  Texts want = {{"a", std::string("\0\0\0\0\0\0\0\3", 8)}, {"b", std::string("\0\0\0\0\0\0\0\2", 8)}};
  EXPECT_EQ(FileRows(dir.Path("t.tbl.l"), true), want);
  auto db = Open(dir);
  EXPECT_EQ(TextsOf(MustTable(*db, "t")->GetAll()), want);
}

// The same with a real write failure: the file size limit stops the value's write part of the way.
TEST(DatabaseTable, AWriteFailureOfTheFileSystemIsCutBackTheSameWay) {
  // After a fork only the calling thread goes on in the child, and a lock held by another would
  // stay locked there for good.
  if (OtherThreadsRun()) GTEST_SKIP() << "forks a child that writes: runs only in a process of one thread";
  TempDir dir;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default this signal ends the process when a write passes the size limit; ignored, the
    // write fails with EFBIG instead.
    std::signal(SIGXFSZ, SIG_IGN);
    auto db = OpenWithConfiguration(dir.path(), kLargeLog);
    // The child reports by exit code, a different one for each step, since a gtest failure
    // recorded in the child would not reach the parent.
    if (!db.ok()) ::_exit(10);
    auto t = (*db)->GetTable("t");
    if (!t.ok()) ::_exit(11);
    if (!(*t)->Put(StringValue("a"), Int64Value(1)).ok()) ::_exit(12);
    auto size = static_cast<rlim_t>(std::filesystem::file_size(dir.Path("t.tbl.l")));
    // Forty more bytes are too few for the value of 100, so its record stops part of the way, yet
    // enough for the short record of b that follows once the log is cut back.
    rlimit limit{.rlim_cur = size + 40, .rlim_max = RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(13);
    Error e = (*t)->Put(StringValue("big"), StringValue(std::string(100, 'x')));
    if (e.sys_errno() != EFBIG) ::_exit(14);
    if (std::filesystem::file_size(dir.Path("t.tbl.l")) != size) ::_exit(15);
    if (!(*t)->Put(StringValue("b"), Int64Value(2)).ok()) ::_exit(16);
    ::_exit(0);  // without Close
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child ended by a signal has no exit status, so this comes before the status is read.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  Texts want = {{"a", std::string("\0\0\0\0\0\0\0\1", 8)}, {"b", std::string("\0\0\0\0\0\0\0\2", 8)}};
  EXPECT_EQ(FileRows(dir.Path("t.tbl.l"), true), want);
  auto db = Open(dir);
  EXPECT_EQ(TextsOf(MustTable(*db, "t")->GetAll()), want);
}

TEST(DatabaseTable, CloseKeepsTheLogWhenTheTableFileCannotBeReplaced) {
  TempDir dir;
  auto db = Open(dir);
  auto t = MustTable(*db, "t");
  ASSERT_TRUE(t->Put(StringValue("position"), Int64Value(4096)).ok());
  // A directory in the table file's place makes the rename of the compaction fail.
  std::filesystem::remove(dir.Path("t.tbl"));
  // The inner directory keeps the outer one from being empty, so a plain remove cannot clear the
  // path either.
  std::filesystem::create_directories(dir.Path("t.tbl/in-the-way"));
  // Close succeeds although its compaction failed: the log still holds the row, so nothing is
  // lost.
  ASSERT_TRUE(db->Close().ok());
  EXPECT_EQ(FileRows(dir.Path("t.tbl.l"), true).size(), 1u) << "the log is closed, not deleted";
  EXPECT_EQ(testing::Names(dir.path()), (std::vector<std::string>{"t.tbl", "t.tbl.l"}))
      << "no compaction file is left";

  // While the table file cannot be read the opening fails, with an I/O error rather than damage.
  auto again = Open(dir);
  Result<std::shared_ptr<Table>> blocked = again->GetTable("t");
  ASSERT_FALSE(blocked.ok());
  // The kind matters: a writer goes on past a damaged table file and rewrites it, which would be
  // wrong for one that merely cannot be read now.
  EXPECT_TRUE(blocked.error().Is(ErrorKind::kIo)) << blocked.error().message();

  // The same database object is asked again, so a failed opening must not be remembered. With no
  // table file, the row comes from the log alone.
  std::filesystem::remove_all(dir.Path("t.tbl"));
  auto t2 = MustTable(*again, "t");
  ASSERT_TRUE(t2->Get(StringValue("position")).has_value());
  EXPECT_EQ(*t2->Get(StringValue("position"))->AsInt64(), 4096);
}

TEST(DatabaseTable, DamageCostsTheRowsBehindItNotTheTable) {
  TempDir dir;
  WriteFile(dir.Path("t.tbl"), "\x02garbage");
  // The log ends after the key b, with no operation. A writer keeps a and drops b; a reader, which
  // cannot repair the log, refuses the table. The reader goes first because the writer changes
  // both files.
  WriteFile(dir.Path("t.tbl.l"), File({StringValue("a"), Put(), ByteValue(1), StringValue("b")}));
  {
    auto reader = Open(dir, {.ReadOnly = true});
    Result<std::shared_ptr<Table>> t = reader->GetTable("t");
    ASSERT_FALSE(t.ok()) << "a reader fails on a log cut after a key";
    EXPECT_EQ(t.error().message(), "file corrupted, failed to read operation type");
    EXPECT_TRUE(t.error().Is(ErrorKind::kCorrupt));
  }
  auto db = Open(dir);
  auto t = MustTable(*db, "t");
  EXPECT_EQ(TextsOf(t->GetAll()), (Texts{{"a", "\x01"}}));
  EXPECT_EQ(FileRows(dir.Path("t.tbl"), false), (Texts{{"a", "\x01"}}))
      << "the damaged table file is rewritten";

  // A damaged table file under a readable log is fine for a reader as well.
  WriteFile(dir.Path("u.tbl"), "\x02");
  WriteFile(dir.Path("u.tbl.l"), File({StringValue("a"), Put(), ByteValue(1)}));
  auto reader = Open(dir, {.ReadOnly = true});
  EXPECT_EQ(MustTable(*reader, "u")->GetAll().size(), 1u);
}

TEST(DatabaseTable, ConcurrentWritersAndReaders) {
  TempDir dir;
  {
    // A low threshold, so that compactions run among the puts and reads of the other threads.
    auto db = Open(dir, {.CompactAt = 512});
    auto t = MustTable(*db, "t");
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; w++) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < 300; i++) {
          // Each thread has its own 50 keys, w * 1000 to w * 1000 + 49, so the final rows do not
          // depend on how the threads interleave.
          EXPECT_TRUE(t->Put(Int32Value(w * 1000 + i % 50), Int64Value(i)).ok());
          (void)t->Get(Int32Value(w * 1000));
          if (i % 100 == 0) (void)t->GetAll();
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  auto db = Open(dir);
  auto t = MustTable(*db, "t");
  // Four threads with 50 keys each. Key 3049 belongs to thread 3 and is last put at i = 299, the
  // last i with i % 50 = 49.
  EXPECT_EQ(t->GetAll().size(), 200u);
  EXPECT_EQ(*t->Get(Int32Value(3049))->AsInt64(), 299);
}

}  // namespace
}  // namespace fernwick::core::database
