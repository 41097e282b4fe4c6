/*
 * Checks the exact bytes of a stored row, the choice between the two keys when rows are old or
 * damaged, and the recovery from a table that cannot be opened. The tests run on real databases in
 * temporary directories. The fixture holds the same table twice, once inside the AckDB and once
 * directly, so a test can plant raw rows and read them through GetPos, or save a point and inspect
 * its cells.
 */
#include "pipeline/input/file/db/ackdb.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/metrics/metrics.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::file::db {
namespace {

namespace database = core::database;

// Names come in whatever order readdir gives them, so a caller has to search the result, not index
// it.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

class AckDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::OpenWithConfiguration(dir_.path(), {});
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(*opened);
    auto ack = NewAckDB(*db_, std::chrono::hours(1));
    ASSERT_TRUE(ack.ok()) << ack.error().message();
    ack_ = *ack;
    table_ = *db_->GetTable("file_ackdb");
  }

  // Declared first and so destroyed last, after the database and table handles that work inside
  // the directory.
  testing::TempDir dir_;
  std::unique_ptr<database::DB> db_;
  std::shared_ptr<AckDB> ack_;
  std::shared_ptr<database::Table> table_;
  // The three parts differ, so a key with swapped or dropped parts cannot pass the byte
  // comparison.
  const FileID id_{0x801, 0x1234, 0xfeedbeefcafef00dull};
};

TEST_F(AckDBTest, StoresPositionsUnderTheThreePartKey) {
  EXPECT_EQ(ack_->GetPos(id_), (FileAckPoint{0, 0}));
  ASSERT_TRUE(ack_->SavePos(id_, "/var/log/a.log", {4096, 77}).ok());
  EXPECT_EQ(ack_->GetPos(id_), (FileAckPoint{4096, 77}));
  EXPECT_EQ(ack_->ttl(), std::chrono::hours(1));

  // The row as other programs of the system read it: array cells of typed 8-byte numbers.
  const std::string key(db_encodeFileKey2(id_).AsBytes());
  // Each cell is a type byte and 8 big-endian bytes: Dev 0x801 ends in 08 01. The length 27 is
  // given because the literal contains zero bytes, at which a plain C string would end.
  EXPECT_EQ(key, std::string("\x0b\0\0\0\0\0\0\x08\x01"
                             "\x0b\0\0\0\0\0\0\x12\x34"
                             "\x0b\xfe\xed\xbe\xef\xca\xfe\xf0\x0d",
                             27));
  std::optional<database::Value> value = table_->Get(db_encodeFileKey2(id_));
  ASSERT_TRUE(value);
  ASSERT_EQ(value->AsBytes().size(), 27u);
  // Position 4096 is 0x1000, hence the last two bytes 10 00. The checksum cell starts at byte 18,
  // after two cells of 9 bytes, and 77 is 0x4d.
  EXPECT_EQ(value->AsBytes().substr(0, 9), std::string("\x04\0\0\0\0\0\0\x10\0", 9));
  // Only the type byte of the time is compared, since its content comes from the running clock.
  EXPECT_EQ(value->AsBytes()[9], '\x06');
  EXPECT_EQ(value->AsBytes().substr(18), std::string("\x0b\0\0\0\0\0\0\0\x4d", 9));
}

TEST_F(AckDBTest, ReadsOlderAndDamagedRows) {
  using database::ArrayValue;
  using database::Int64Value;
  using database::MakeCell;
  const core::Time saved = core::FromUnixNanos(1'700'000'000'000'000'000);
  struct Case {
    std::string name;
    std::optional<database::Value> row3;  // under the three-part key
    std::optional<database::Value> row2;  // under the older two-part key
    FileAckPoint want;
  } cases[] = {
      {"two items: no checksum",
       ArrayValue({Int64Value(300), database::TimeValue(saved)}),
       std::nullopt,
       {300, 0}},
      {"older key only", std::nullopt, db_encodePos(500, saved, 9), {500, 9}},
      {"four items: the older key is read",
       ArrayValue({Int64Value(1), database::TimeValue(saved), database::UInt64Value(2), Int64Value(3)}),
       db_encodePos(700, saved, 5),
       {700, 5}},
      {"short checksum: position kept",
       ArrayValue(
           {Int64Value(900), database::TimeValue(saved), MakeCell(database::CellType::kUInt64, "abcd")}),
       std::nullopt,
       {900, 0}},
      {"short time: the older key is read",
       ArrayValue({Int64Value(100), MakeCell(database::CellType::kTime, "abc")}),
       std::nullopt,
       {0, 0}},
      {"not an array", Int64Value(42), db_encodePos(11, saved, 0), {11, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both keys are cleared so that no row of the case before can answer for this one; deleting a
    // row that is not there has to succeed too.
    ASSERT_TRUE(table_->Delete(db_encodeFileKey2(id_)).ok());
    ASSERT_TRUE(table_->Delete(db_encodeFileKey1(id_)).ok());
    if (c.row3) {
      ASSERT_TRUE(table_->Put(db_encodeFileKey2(id_), *c.row3).ok());
    }
    if (c.row2) {
      ASSERT_TRUE(table_->Put(db_encodeFileKey1(id_), *c.row2).ok());
    }
    // In the short time case, position 100 decodes but HasTime stays false, so GetPos turns to the
    // older key, finds no row and returns {0, 0}. A short checksum comes after the time, so
    // position 900 survives with checksum 0.
    EXPECT_EQ(ack_->GetPos(id_), c.want);
  }

  DecodedPos four = db_decodePos(
      ArrayValue({Int64Value(1), database::TimeValue(saved), database::UInt64Value(2), Int64Value(3)}));
  EXPECT_EQ(four.error.message(), "unexpected key. length is 4");

  // Once saved, the three-part row wins over the older one, which stays.
  ASSERT_TRUE(table_->Put(db_encodeFileKey1(id_), db_encodePos(500, saved, 9)).ok());
  ASSERT_TRUE(table_->Delete(db_encodeFileKey2(id_)).ok());
  ASSERT_TRUE(ack_->SavePos(id_, "a.log", {600, 9}).ok());
  EXPECT_EQ(ack_->GetPos(id_), (FileAckPoint{600, 9}));
  EXPECT_TRUE(table_->Get(db_encodeFileKey1(id_)).has_value());
}

TEST(AckDBRecreate, AnUnreadableTableIsSetAsideAndStartedAfresh) {
  testing::TempDir dir;
  // A table file that cannot be read at all (damage alone only costs rows).
  ASSERT_EQ(::mkdir(dir.Path("file_ackdb.tbl").c_str(), 0700), 0);
  auto db = database::OpenWithConfiguration(dir.path(), {});
  ASSERT_TRUE(db.ok());
  core::metrics::Counter* recreated = core::metrics::GetCounter("db_ackdb_recreate");
  // The counter is looked up by name and may already have been raised, so the test compares the
  // difference and not the value.
  const int64_t before = recreated->Get();

  auto ack = NewAckDB(**db, std::chrono::hours(1));
  ASSERT_TRUE(ack.ok()) << ack.error().message();
  EXPECT_EQ(recreated->Get(), before + 1);
  const FileID id{1, 2, 3};
  EXPECT_EQ((*ack)->GetPos(id), (FileAckPoint{0, 0}));
  ASSERT_TRUE((*ack)->SavePos(id, "a.log", {10, 0}).ok());
  EXPECT_EQ((*ack)->GetPos(id), (FileAckPoint{10, 0}));

  bool snapshot = false;
  // Searching backwards from position 0 can match only at the start of the name, which makes this
  // a prefix test.
  for (const std::string& name : Entries(dir.path())) snapshot |= name.rfind("snapshot-file_ackdb-", 0) == 0;
  EXPECT_TRUE(snapshot);
}

}  // namespace
}  // namespace fernwick::pipeline::input::file::db
