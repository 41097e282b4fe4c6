#include "cmd/init_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/metrics/metrics.h"

namespace fernwick::cmd {
namespace {

namespace fs = std::filesystem;

class InitDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("fernwick-initdb-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    general_.DataPath = (root_ / "data").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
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
  ASSERT_TRUE((*db)->Close().ok());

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
  orphan.DataPath = (root_ / "missing" / "data").string();
  InstanceIdentity id;
  auto r = initDB(orphan, id, clock_);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(std::string(r.error().message()), ::testing::HasSubstr("No such file or directory"));

  configuration::Configuration_General addon = general_;
  addon.Addon = true;
  fs::create_directories(general_.DataPath);
  r = initDB(addon, id, clock_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "add-on cannot write to db, waiting for daemon set to initialize the db");

  // Tables exist but the identity is missing.
  {
    auto db = core::database::OpenWithConfiguration(general_.DataPath, {});
    ASSERT_TRUE(db.ok());
    auto meta = (*db)->GetTable("meta");
    ASSERT_TRUE(meta.ok());
    ASSERT_TRUE((*meta)->Put(core::database::ByteValue(1), core::database::StringValue("x")).ok());
    ASSERT_TRUE((*db)->Close().ok());
  }
  r = initDB(general_, id, clock_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "could not read meta values from table");
}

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

// Damaged bytes are repaired by the database as far as they can be; a meta table left without the
// identity stops start-up rather than inventing a new identity behind the operator's back.
TEST_F(InitDBTest, AMetaTableWithoutItsIdentityStopsStartUp) {
  fs::create_directories(general_.DataPath);
  std::ofstream(general_.DataPath + "/meta.tbl") << "\x07garbage";
  InstanceIdentity id;
  auto db = initDB(general_, id, clock_);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(), "could not read meta values from table");
}

}  // namespace
}  // namespace fernwick::cmd
