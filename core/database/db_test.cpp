// The database as a directory: opening, table names, closing, dropping, and the read-only add-on.
#include "core/database/db.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/database/directory.h"
#include "core/database/reader.h"
#include "core/database/database_testing.h"

namespace fernwick::core::database {
namespace {

using namespace testing;
using Names = std::vector<std::string>;

TEST(DatabaseOpen, NeedsAnExistingDirectoryAndTouchesNothing) {
  TempDir dir;
  Result<std::unique_ptr<DB>> db = OpenWithConfiguration(dir.Path("missing"), {});
  ASSERT_FALSE(db.ok());
  // The kind comes from the errno of the failed stat, ENOENT.
  EXPECT_TRUE(db.error().Is(ErrorKind::kNotFound));

  WriteFile(dir.Path("file"), "x");
  db = OpenWithConfiguration(dir.Path("file"), {});
  EXPECT_EQ(db.error().message(), "DB location should be a directory");

  db = OpenWithConfiguration(dir.path(), {});
  ASSERT_TRUE(db.ok());
  // The qualifier selects the helper function, because plain Names is the vector type in this
  // file. The file written above is still the sole entry: opening added nothing.
  EXPECT_EQ(testing::Names(dir.path()), Names{"file"});
}

// procfs refuses to sync a directory (EINVAL), as some network and user-space file systems do.
TEST(DatabaseDirectory, AFileSystemThatCannotSyncDirectoriesIsNoFailure) {
  EXPECT_TRUE(SyncDirectory("/proc").ok());
  EXPECT_TRUE(SyncDirectory("/proc/self").ok());
  TempDir dir;
  EXPECT_TRUE(SyncDirectory(dir.path()).ok());
  // Tolerance covers a refused sync, not a directory that cannot be found.
  EXPECT_TRUE(SyncDirectory(dir.Path("missing")).Is(ErrorKind::kNotFound));
}

TEST(DatabaseOpen, TableNamesComeFromTheTableFiles) {
  TempDir dir;
  // Two of these count as tables: "meta.tbl.l" is a log, "Meta.tbl" has an upper-case letter,
  // "journald.tbl.123" continues after the suffix and "x.tb" lacks it.
  for (const char* name :
       {"meta.tbl", "meta.tbl.l", "Meta.tbl", "file_ackdb.tbl", "journald.tbl.123", "x.tb"}) {
    WriteFile(dir.Path(name), "\x01");
  }
  auto db = Open(dir);
  Result<Names> names = db->GetTableNames();
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (Names{"file_ackdb", "meta"}));
}

TEST(DatabaseClose, CompactsEveryTableAndLeavesOnlyTableFiles) {
  TempDir dir;
  auto db = Open(dir);
  ASSERT_TRUE(MustTable(*db, "a")->Put(StringValue("k"), StringValue("1")).ok());
  ASSERT_TRUE(MustTable(*db, "b")->Put(StringValue("k"), StringValue("2")).ok());
  ASSERT_TRUE(db->Close().ok());
  // No ".tbl.l" file remains, so both rows must now be in the table files.
  EXPECT_EQ(testing::Names(dir.path()), (Names{"a.tbl", "b.tbl"}));
  Error again = db->Close();
  EXPECT_EQ(again.message(), "DB already closed");
  EXPECT_TRUE(again.Is(ErrorKind::kClosed));

  // A put after Close starts a new log, which the next opening applies.
  ASSERT_TRUE(MustTable(*db, "a")->Put(StringValue("late"), StringValue("3")).ok());
  // Another Close would be refused, so the database is simply destroyed before the directory is
  // opened again.
  db.reset();
  auto reopened = Open(dir);
  EXPECT_EQ(TextsOf(MustTable(*reopened, "a")->GetAll()), (Texts{{"k", "1"}, {"late", "3"}}));
}

TEST(DatabaseDrop, ATableIntoItsSnapshotDirectory) {
  TempDir dir;
  // A fixed clock makes the snapshot directory's name predictable and lets two drops fall into the
  // same second.
  ManualClock clock(Time(std::chrono::seconds(1'700'000'000)));
  auto db = Open(dir, kLargeLog, clock);
  auto meta = MustTable(*db, "meta");
  ASSERT_TRUE(meta->Put(ByteValue(1), StringValue("id")).ok());
  MustTable(*db, "other");
  // Named like a compaction file: it shares the prefix "meta.tbl", yet no table name can be
  // derived from it, so dropping the single table passes it over.
  WriteFile(dir.Path("meta.tbl.1699999999000000000"), "\x01");

  ASSERT_TRUE(db->DropTable(true, "meta").ok());
  std::string snapshot = dir.Path("snapshot-meta-1700000000");
  EXPECT_EQ(testing::Mode(snapshot), 0700);
  EXPECT_EQ(testing::Names(snapshot), (Names{"meta.tbl", "meta.tbl.l"}));
  // DropTable closes without compacting, so the put is still a log record: the version byte, then
  // key, operation and value.
  EXPECT_EQ(ReadFile(snapshot + "/meta.tbl.l"), File({ByteValue(1), Put(), StringValue("id")}));
  EXPECT_EQ(testing::Names(dir.path()),
            (Names{"meta.tbl.1699999999000000000", "other.tbl", "other.tbl.l", "snapshot-meta-1700000000"}))
      << "a compaction file of the table stays";

  // The table opens again, empty; a second snapshot in the same second finds its directory taken.
  auto fresh = MustTable(*db, "meta");
  EXPECT_TRUE(fresh->GetAll().empty());
  // mkdir fails before the first rename, which is why the table file is still in place below. The
  // table was already closed and forgotten by then.
  Error e = db->DropTable(true, "meta");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.sys_errno(), EEXIST);
  EXPECT_TRUE(std::filesystem::exists(dir.Path("meta.tbl"))) << "nothing moved";

  clock.Advance(std::chrono::seconds(1));
  // Deleting makes no snapshot directory, so no name can collide here.
  ASSERT_TRUE(db->DropTable(false, "meta").ok());
  EXPECT_FALSE(std::filesystem::exists(dir.Path("meta.tbl")));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("meta.tbl.l")));
  // The name is checked before a path is built from it, so the dots and the slash never reach the
  // file system.
  EXPECT_EQ(db->DropTable(false, "../meta").message(), "invalid table name ../meta");
}

TEST(DatabaseDrop, TheWholeDatabaseIntoOneSnapshot) {
  TempDir dir;
  ManualClock clock(Time(std::chrono::seconds(1'700'000'000)));
  auto db = Open(dir, kLargeLog, clock);
  ASSERT_TRUE(MustTable(*db, "meta")->Put(ByteValue(1), StringValue("id")).ok());
  ASSERT_TRUE(MustTable(*db, "journald")->Put(ByteValue(1), StringValue("cursor")).ok());
  // Unlike a single-table drop, dropping the database takes this file too, because it matches any
  // name containing ".tbl".
  WriteFile(dir.Path("meta.tbl.1699999999000000000"), "\x01");

  ASSERT_TRUE(db->DropDatabase(true).ok());
  EXPECT_EQ(testing::Names(dir.path()), Names{"snapshot-1700000000"});
  EXPECT_EQ(
      testing::Names(dir.Path("snapshot-1700000000")),
      (Names{"journald.tbl", "journald.tbl.l", "meta.tbl", "meta.tbl.1699999999000000000", "meta.tbl.l"}));
  // The database stays usable after the drop, and table files inside the snapshot directory do not
  // count as its tables.
  EXPECT_TRUE(db->GetTableNames()->empty());
  // The drop emptied the map, so this opens a new table instead of returning the closed one.
  EXPECT_TRUE(MustTable(*db, "meta")->GetAll().empty());

  ASSERT_TRUE(db->DropDatabase(false).ok());
  EXPECT_EQ(testing::Names(dir.path()), Names{"snapshot-1700000000"}) << "snapshots are never removed";
}

// The add-on beside the main instance: it reads what the files hold and changes nothing.
TEST(DatabaseReadOnly, ReadsBesideTheWriterAndRefusesChanges) {
  TempDir dir;
  // Two DB objects in one process stand for two processes: each has its own Directory and
  // therefore its own lock.
  auto main = Open(dir, {.CompactAt = 1 << 20});
  auto reader = Open(dir, {.CompactAt = 1 << 20, .ReadOnly = true});

  // A read-only table without files opens as an empty one instead of failing.
  auto missing = MustTable(*reader, "meta");
  EXPECT_TRUE(missing->GetAll().empty());
  EXPECT_TRUE(testing::Names(dir.path()).empty()) << "a reader creates nothing";
  EXPECT_TRUE(reader->GetTableNames()->empty());

  auto written = MustTable(*main, "file_ackdb");
  ASSERT_TRUE(written->Put(StringValue("a"), Int64Value(1)).ok());
  // Closing moves row "a" into the table file, so the next put starts a fresh log and the reader
  // has to combine both files.
  ASSERT_TRUE(main->Close().ok());
  ASSERT_TRUE(written->Put(StringValue("b"), Int64Value(2)).ok());  // in the log only
  WriteFile(dir.Path("file_ackdb.tbl.1699999999000000000"), "\x01");

  // The reader asks for this table only now, because a read-only table shows what its files held
  // when it was opened.
  auto seen = MustTable(*reader, "file_ackdb");
  EXPECT_EQ(seen->GetAll().size(), 2u) << "the table file and the log";
  // A reader leaves a leftover compaction file alone, since it may belong to a writer still at
  // work.
  EXPECT_TRUE(std::filesystem::exists(dir.Path("file_ackdb.tbl.1699999999000000000")));

  EXPECT_EQ(seen->Put(StringValue("c"), Int64Value(3)).message(), "cannot put in table in readonly mode");
  EXPECT_EQ(seen->Delete(StringValue("a")).message(), "cannot delete in table in readonly mode");
  EXPECT_EQ(reader->DropTable(true, "file_ackdb").message(), "cannot drop table in readonly mode");
  EXPECT_EQ(reader->DropDatabase(true).message(), "cannot drop database in readonly mode");
  // Close succeeds in read-only mode as well, but without the compaction that would remove the
  // log.
  ASSERT_TRUE(reader->Close().ok());
  EXPECT_TRUE(std::filesystem::exists(dir.Path("file_ackdb.tbl.l"))) << "closing a reader deletes nothing";
}

}  // namespace
}  // namespace fernwick::core::database
