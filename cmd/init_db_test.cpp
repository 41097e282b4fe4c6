/*
 * Runs initDB on real directories under a temporary root and checks the result, the identity it
 * fills in and the files it leaves. Most scenarios start the database more than once over one data
 * path, as a main instance or, with Addon set, as a read-only one, and compare the identities.
 * Whether a database was started over shows from outside, in a snapshot entry in its directory and
 * in a counter. The counter outlives a single call, so tests compare it with a reading taken
 * beforehand.
 */
#include "cmd/init_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "core/metrics/metrics.h"
#include "testing/temp_dir.h"

namespace fernwick::cmd {
namespace {

namespace fs = std::filesystem;

class InitDBTest : public ::testing::Test {
 protected:
  // Only names the directory. It does not exist yet, so a test either lets initDB create it or
  // creates it itself.
  void SetUp() override { general_.DataPath = (root_ / "data").string(); }

  fernwick::testing::TempDir dir_;
  // Initialized from dir_, so it must stay declared after it.
  const fs::path root_ = dir_.path();
  configuration::Configuration_General general_;
  core::ManualClock clock_;
};

TEST_F(InitDBTest, CreatesTheDirectoryAndKeepsTheIdentityAcrossStarts) {
  InstanceIdentity first;
  auto db = initDB(general_, first, clock_);
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_EQ(first.InstanceID.size(), 26u);
  EXPECT_EQ(first.CreatedAt, clock_.Now());
  EXPECT_EQ(fs::status(general_.DataPath).permissions() & fs::perms::others_all, fs::perms::none);
  // Must come before the next initDB: the assignment to db destroys the old object only after the
  // new one has been opened on the same files.
  ASSERT_TRUE((*db)->Close().ok());

  // With the clock moved, an identity created anew would carry a later CreatedAt, so equal times
  // prove that it was read back.
  clock_.Advance(std::chrono::hours(5));
  InstanceIdentity second;
  db = initDB(general_, second, clock_);
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_EQ(second.InstanceID, first.InstanceID);
  EXPECT_EQ(second.CreatedAt, first.CreatedAt);

  // An add-on beside it reads the same identity.
  configuration::Configuration_General addon = general_;
  addon.Addon = true;
  InstanceIdentity third;
  auto ro = initDB(addon, third, clock_);
  ASSERT_TRUE(ro.ok()) << ro.error().message();
  EXPECT_EQ(third.InstanceID, first.InstanceID);
}

TEST_F(InitDBTest, Failures) {
  configuration::Configuration_General orphan = general_;
  // mkdir creates one level only. With the parent missing too, stat and then mkdir fail with
  // ENOENT, and that text reaches the caller.
  orphan.DataPath = (root_ / "missing" / "data").string();
  InstanceIdentity id;
  auto r = initDB(orphan, id, clock_);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(std::string(r.error().message()), ::testing::HasSubstr("No such file or directory"));

  configuration::Configuration_General addon = general_;
  addon.Addon = true;
  // An existing but empty directory lists no tables, so the database counts as fresh, and an
  // add-on may not create the identity.
  fs::create_directories(general_.DataPath);
  r = initDB(addon, id, clock_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "add-on cannot write to db, waiting for daemon set to initialize the db");
}

// rfind from position 0 can match only at the start of the name, which makes it a prefix test.
bool HasSnapshot(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("snapshot-", 0) == 0) return true;
  }
  return false;
}

// A meta table that cannot be read for a reason other than damage (here: a directory in its place) ends
// start-up with that error; starting over would wipe every stored read position and cure nothing.
TEST_F(InitDBTest, AnUnreadableMetaTableIsNotWipedAway) {
  fs::create_directories(general_.DataPath + "/meta.tbl");
  // One byte is enough, as the test only asks whether the file is still there afterwards.
  std::ofstream(general_.DataPath + "/file_ackdb.tbl") << "\x01";
  const int64_t before = core::metrics::GetCounter("db_meta_failure_recreate_database")->Get();
  InstanceIdentity id;
  auto db = initDB(general_, id, clock_);
  ASSERT_FALSE(db.ok());
  EXPECT_FALSE(db.error().Is(core::ErrorKind::kCorrupt)) << db.error().message();
  EXPECT_TRUE(fs::exists(general_.DataPath + "/file_ackdb.tbl"));
  EXPECT_FALSE(HasSnapshot(general_.DataPath));
  EXPECT_EQ(core::metrics::GetCounter("db_meta_failure_recreate_database")->Get(), before);
}

// Keeps the leading fraction of the file, rounded down: 0.5 of 101 bytes leaves 50.
void Truncate(const std::string& path, double keep) {
  fs::resize_file(path, static_cast<uintmax_t>(static_cast<double>(fs::file_size(path)) * keep));
}

// Keeps the length and replaces the content. The size has to be read first, because opening with
// trunc empties the file.
void Overwrite(const std::string& path, char byte) {
  const std::string bytes(fs::file_size(path), byte);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every kind of damage that leaves the meta table without a readable identity: the main instance moves
// the database into a snapshot and starts with a new identity, once; the add-on beside it keeps waiting.
TEST_F(InitDBTest, ADamagedMetaTableIsMovedAsideAndANewIdentityMade) {
  const std::string meta = "/meta.tbl";
  const struct {
    const char* name;
    bool kill = false;  // the first run ends without closing the database, as a kill -9 leaves it
    std::function<void(const std::string& dir)> damage;
  } cases[] = {
      {"truncated table file", false, [&](const std::string& d) { Truncate(d + meta, 0.5); }},
      {"zeroed table file", false, [&](const std::string& d) { Overwrite(d + meta, '\0'); }},
      {"garbage table file", false, [&](const std::string& d) { Overwrite(d + meta, '\x07'); }},
      {"deleted table file", false, [&](const std::string& d) { fs::remove(d + meta); }},
      {"damaged log after a kill", true, [&](const std::string& d) { Truncate(d + meta + ".l", 0.2); }},
      {"garbage log after a kill", true, [&](const std::string& d) { Overwrite(d + meta + ".l", '\x07'); }},
      {"a table without the creation time", false,
       [&](const std::string& d) {
         // Rebuilds meta with cell 1 alone. ReadIdentity then finds the ID but no cell 2, and
         // reports kCorrupt.
         auto db = core::database::OpenWithConfiguration(d, {});
         ASSERT_TRUE(db.ok());
         ASSERT_TRUE((*db)->DropTable(false, "meta").ok());
         auto table = (*db)->GetTable("meta");
         ASSERT_TRUE(table.ok());
         ASSERT_TRUE((*table)->Put(core::database::ByteValue(1), core::database::StringValue("x")).ok());
         ASSERT_TRUE((*db)->Close().ok());
       }},
      // A first start on a full disk leaves nothing but an empty table file.
      {"empty table file of a first start", false,
       [&](const std::string& d) {
         for (const auto& entry : fs::directory_iterator(d)) fs::remove_all(entry.path());
         std::ofstream(d + meta);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configuration::Configuration_General general = general_;
    // A directory for each case, named after it, keeps one case's snapshot from satisfying the
    // check of another. Case names must therefore be unique and usable as file names.
    general.DataPath = (root_ / c.name).string();
    InstanceIdentity first;
    {
      auto db = initDB(general, first, clock_);
      ASSERT_TRUE(db.ok()) << db.error().message();
      auto positions = (*db)->GetTable("file_ackdb");
      ASSERT_TRUE(positions.ok());
      // A second table matters when meta.tbl is deleted: if no table were listed, initDB would
      // take the database for fresh and create an identity without a snapshot.
      ASSERT_TRUE((*positions)->Put(core::database::ByteValue(1), core::database::StringValue("pos")).ok());
      if (!c.kill) {
        ASSERT_TRUE((*db)->Close().ok());
      }
    }
    c.damage(general.DataPath);

    configuration::Configuration_General addon = general;
    addon.Addon = true;
    InstanceIdentity waiting;
    // The add-on goes first, while the damage is still there; the main instance's start below
    // repairs it.
    auto ro = initDB(addon, waiting, clock_);
    ASSERT_FALSE(ro.ok()) << "an add-on cannot repair, it waits";

    // Read anew in each case, since earlier cases have already raised it: if one leaves it at 3,
    // the next expects 4.
    const int64_t before = core::metrics::GetCounter("db_meta_failure_recreate_database")->Get();
    InstanceIdentity second;
    auto db = initDB(general, second, clock_);
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_EQ(second.InstanceID.size(), 26u);
    EXPECT_NE(second.InstanceID, first.InstanceID);
    EXPECT_TRUE(HasSnapshot(general.DataPath));
    EXPECT_EQ(core::metrics::GetCounter("db_meta_failure_recreate_database")->Get(), before + 1);
    ASSERT_TRUE((*db)->Close().ok());

    // The repair has to last: this start reads the identity just made and leaves the counter
    // alone.
    InstanceIdentity third;
    db = initDB(general, third, clock_);
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_EQ(third.InstanceID, second.InstanceID);
    EXPECT_EQ(core::metrics::GetCounter("db_meta_failure_recreate_database")->Get(), before + 1);
    // The same add-on settings that failed above now succeed, with the main instance's database
    // still open.
    ro = initDB(addon, waiting, clock_);
    ASSERT_TRUE(ro.ok()) << ro.error().message();
    EXPECT_EQ(waiting.InstanceID, second.InstanceID);
  }
}

}  // namespace
}  // namespace fernwick::cmd
