// Database files written and read back, whole and damaged.
#include "core/database/format.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/database/reader.h"
#include "core/database/database_testing.h"
#include "core/database/writer.h"
#include "core/metrics/metrics.h"

namespace fernwick::core::database {
namespace {

using namespace std::string_literals;
using namespace testing;

// Follows one file through its life: created, appended to, truncated, given a whole record,
// closed. The file's bytes are compared after each stage, so a wrong offset after Truncate or a
// stray byte shows up at once.
TEST(DatabaseWriter, CreatesAPrivateFileWithItsVersionByteAndNeverReplacesOne) {
  TempDir dir;
  std::string path = dir.Path("t.tbl");
  Result<Writer> w = NewWriter(path);
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_EQ(testing::Mode(path), 0600);
  EXPECT_EQ(ReadFile(path), "\x01");
  EXPECT_EQ(w->Size(), 1);

  metrics::Rate* rate = metrics::GetRate("db_writer_rate");
  // The rate is shared by the whole process and may hold counts from other tests, or nothing yet,
  // so only differences are compared.
  int64_t before = rate->Get() ? rate->Get()->Count : 0;
  ASSERT_TRUE(w->Append(StringValue("abc")).ok());
  ASSERT_TRUE(w->Append(Value()).ok());
  EXPECT_EQ(rate->Get()->Count - before, 4) << "two writes per cell";
  // The version byte, then the string cell (type 1, length 4, payload 3), then the nil cell, which
  // is a type byte alone.
  EXPECT_EQ(w->Size(), 1 + 8 + 1);
  EXPECT_EQ(ReadFile(path), File({StringValue("abc"), Value()}));

  // Cuts at byte 9, just behind the string cell, which drops the nil cell. The next append must
  // land there and leave no gap.
  ASSERT_TRUE(w->Truncate(1 + 8).ok());
  ASSERT_TRUE(w->Append(ByteValue(9)).ok());
  EXPECT_EQ(ReadFile(path), File({StringValue("abc"), ByteValue(9)}));

  // A whole record in one write reads back, and is counted, as its cells one by one.
  before = rate->Get()->Count;
  const Value key = StringValue("k"), op = ByteValue(1), row = Int64Value(5);
  const Value* record[] = {&key, &op, &row};
  ASSERT_TRUE(w->AppendAll(record).ok());
  // Three cells, each counted once for its header and once for its payload, though the sink got a
  // single write.
  EXPECT_EQ(rate->Get()->Count - before, 6);
  const std::string all =
      File({StringValue("abc"), ByteValue(9), StringValue("k"), ByteValue(1), Int64Value(5)});
  EXPECT_EQ(ReadFile(path), all);
  ASSERT_TRUE(w->Close().ok());

  // Creating over an existing file must fail with EEXIST and leave its bytes alone.
  // Table::EnsureTableFile relies on that errno to tell a table file already there from a real
  // failure.
  Result<Writer> again = NewWriter(path);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().sys_errno(), EEXIST);
  EXPECT_EQ(ReadFile(path), all);
}

TEST(DatabaseWriter, RefusesCellsItCannotEncode) {
  TempDir dir;
  Result<Writer> w = NewWriter(dir.Path("t.tbl"));
  ASSERT_TRUE(w.ok());
  // MakeCell lets the 7-byte int64 through, so the refusal comes from encoding.
  Error e = w->Append(MakeCell(CellType::kInt64, std::string(7, '\0')));
  EXPECT_EQ(e.message(), "unexpected cell value length. expected is 8");
  EXPECT_EQ(w->Size(), 1) << "nothing is written";

  // The 32-bit length field cannot hold 4 GiB: such a payload is refused, never written with a wrapped
  // length.
  char header[kMaxCellHeader];
  // Only the size is passed, so no 4 GiB payload is needed. Cut to 32 bits, this size would become
  // 0 and the cell would look empty.
  Result<size_t> n = EncodeCellHeader(CellType::kBytes, uint64_t{1} << 32, header);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(ErrorKind::kInvalid));
  // The largest length that fits, one below the refused size.
  n = EncodeCellHeader(CellType::kString, UINT32_MAX, header);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(header, *n), "\x03\xff\xff\xff\xff");
}

// Cuts a cell at each of its parts. A cut gives a successful result without a cell, while an
// unknown type gives an error; ReadAll depends on telling the two apart. The last two cases are
// whole cells with no payload bytes, which must not be taken for the end of the data.
TEST(DatabaseReader, CellsEndWhereTheDataEnds) {
  struct Case {
    const char* name;
    std::string bytes;
    bool cell;  // a whole cell comes back
  } cases[] = {
      {"nothing", "", false},
      {"type byte only", "\x04", false},
      {"length cut", std::string("\x03\x00\x00", 3), false},
      {"payload cut",
       std::string("\x03\x00\x00\x00\x05"
                   "abc",
                   8),
       false},
      // A damaged length announcing up to 4 GiB reserves nothing and ends the data.
      {"length past the end",
       std::string("\x01\xff\xff\xff\xf0"
                   "abc",
                   8),
       false},
      {"empty payload", std::string("\x03\x00\x00\x00\x00", 5), true},
      {"nil", std::string(1, '\0'), true},
  };
  for (const Case& c : cases) {
    StringSource source(c.bytes);
    Result<std::optional<Value>> got = ReadValueFromReader(source);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->has_value(), c.cell) << c.name;
  }
  // 0x0d is 13, the first value above the highest cell type, 12.
  StringSource bad("\x0d");
  Result<std::optional<Value>> got = ReadValueFromReader(bad);
  EXPECT_EQ(got.error().message(), "Invalid cell type");
  EXPECT_TRUE(got.error().Is(ErrorKind::kCorrupt));
}

TEST(DatabaseReader, VersionByte) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // nullptr: opens
  } cases[] = {
      {"version only", "\x01", nullptr},
      {"empty", "", "EOF"},
      {"other version", "\x02", "Unexpected file format version"},
  };
  for (const Case& c : cases) {
    WriteFile(dir.Path(c.name), c.bytes);
    Result<Reader> r = NewReader(dir.Path(c.name));
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      // A file of just the version byte is valid and empty: the first read succeeds and finds no
      // cell.
      Result<std::optional<Value>> cell = r->Read();
      EXPECT_TRUE(cell.ok() && !cell->has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_TRUE(r.error().Is(ErrorKind::kCorrupt)) << c.name;
    }
  }
  // A missing file has its own kind, unlike an empty one, which is corrupt. ReadAll turns
  // kNotFound into success with no rows.
  Result<Reader> missing = NewReader(dir.Path("missing"));
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
}

// Where the data stops decides the outcome. A cut inside a key ends the file quietly, as if the
// record had never been started; a cut after a whole key is damage, because the key promised more.
// In the cut cases the tail announces 9 payload bytes and holds 2.
TEST(DatabaseReadAll, TableFilesAndLogs) {
  Value abc = StringValue("abc");
  struct Case {
    const char* name;
    std::string bytes;
    bool is_log;
    Texts want;         // rows afterwards; rows before the damage stay
    const char* error;  // nullptr: success
  } cases[] = {
      {"missing table file", "", false, {}, nullptr},
      {"table: version only", File({}), false, {}, nullptr},
      {"table: rows",
       File({abc, Int64Value(1), BytesValue("k"), StringValue("v")}),
       false,
       {{"abc", std::string("\0\0\0\0\0\0\0\1", 8)}, {"k", "v"}},
       nullptr},
      {"table: last key cut inside its payload",
       File({BytesValue("k"), StringValue("v")}) + "\x03\0\0\0\x09"s + "ab",
       false,
       {{"k", "v"}},
       nullptr},
      {"table: last value cut inside its payload",
       File({BytesValue("k"), StringValue("v"), abc}) + "\x03\0\0\0\x09"s + "ab",
       false,
       {{"k", "v"}},
       "file corrupted, failed to read value"},
      {"table: garbage tail",
       File({BytesValue("k"), StringValue("v")}) + "\xff\x13\x37",
       false,
       {{"k", "v"}},
       "Invalid cell type"},
      {"table: bad version",
       "\x02" + Encode({BytesValue("k"), StringValue("v")}),
       false,
       {},
       "Unexpected file format version"},
      {"log: put, delete, put",
       File({abc, Put(), StringValue("1"), abc, Del(), abc, Put(), StringValue("3")}),
       true,
       {{"abc", "3"}},
       nullptr},
      {"log: delete of a key never put",
       File({abc, Put(), StringValue("1"), BytesValue("x"), Del()}),
       true,
       {{"abc", "1"}},
       nullptr},
      {"log: string and bytes keys are one row",
       File({abc, Put(), StringValue("1"), BytesValue("abc"), Put(), StringValue("2")}),
       true,
       {{"abc", "2"}},
       nullptr},
      {"log: cut after the key",
       File({abc, Put(), StringValue("1"), BytesValue("k")}),
       true,
       {{"abc", "1"}},
       "file corrupted, failed to read operation type"},
      {"log: cut after the operation",
       File({abc, Put(), StringValue("1"), BytesValue("k"), Put()}),
       true,
       {{"abc", "1"}},
       "file corrupted, failed to read value"},
      {"log: operation of another type",
       File({abc, StringValue("x")}),
       true,
       {},
       "file corrupted, missing operation"},
      {"log: unknown operation",
       File({abc, ByteValue(5)}),
       true,
       {},
       "file corrupted, unexpected operation 5"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::string path = dir.Path(c.name);
    // The first case leaves its file unwritten, so ReadAll meets a path that does not exist.
    if (!std::string_view(c.name).starts_with("missing")) WriteFile(path, c.bytes);
    Rows rows;
    Error e = ReadAll(path, rows, c.is_log);
    if (c.error == nullptr) {
      EXPECT_TRUE(e.ok()) << c.name << ": " << e.message();
    } else {
      EXPECT_EQ(e.message(), c.error) << c.name;
      EXPECT_TRUE(e.Is(ErrorKind::kCorrupt)) << c.name;
    }
    // Checked after failures as well: rows applied before the damage must stay, since Table::Open
    // carries on with them.
    EXPECT_EQ(TextsOf(rows), c.want) << c.name;
  }
}

TEST(DatabaseReadAll, ARowKeepsTheKeyCellOfItsLatestPut) {
  TempDir dir;
  // Both records have the key bytes abc, first in a string cell, then in a bytes cell. Rows are
  // found by payload alone, so the second put replaces the first.
  WriteFile(dir.Path("t.tbl.l"),
            File({StringValue("abc"), Put(), ByteValue(1), BytesValue("abc"), Put(), ByteValue(2)}));
  Rows rows;
  ASSERT_TRUE(ReadAll(dir.Path("t.tbl.l"), rows, true).ok());
  ASSERT_EQ(rows.size(), 1u);
  // The row must carry the bytes cell; GetAll hands this key cell out to callers.
  EXPECT_EQ(rows.begin()->second.Key.Type(), CellType::kBytes);
}

TEST(DatabaseReadAll, AnUnreadableFileIsAnIoErrorNotDamage) {
  TempDir dir;
  Rows rows;
  // The open and fstat succeed on a directory, and the first read, for the version byte, fails
  // with EISDIR. The kind matters: Table::Open goes on after kCorrupt but stops at other errors,
  // so that it does not rewrite a table file it could not read.
  Error e = ReadAll(dir.path(), rows, false);  // a directory opens but cannot be read
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.Is(ErrorKind::kIo)) << e.message();
  EXPECT_EQ(e.sys_errno(), EISDIR);
}

TEST(DatabaseWriteAll, WritesEveryRowAndReadsBackTheSame) {
  TempDir dir;
  Rows rows;
  // Value lengths run from 0 to 39. Each row takes 9 bytes for the key cell and 5 plus the length
  // for the value cell, 167500 bytes in all. That is more than the reader's 64 KiB buffer, so it
  // is refilled several times and cells may be split across refills.
  for (int i = 0; i < 5000; i++) PutRow(rows, Int64Value(i), StringValue(std::string(i % 40, 'x')));
  ASSERT_TRUE(WriteAll(dir.Path("t.tbl"), rows).ok());
  EXPECT_EQ(testing::Mode(dir.Path("t.tbl")), 0600);
  Rows back;
  ASSERT_TRUE(ReadAll(dir.Path("t.tbl"), back, false).ok());
  // Compared as whole maps, since a table file holds its rows in no particular order.
  EXPECT_EQ(TextsOf(back), TextsOf(rows));
  EXPECT_EQ(WriteAll(dir.Path("t.tbl"), rows).sys_errno(), EEXIST) << "never over an existing file";
}

}  // namespace
}  // namespace fernwick::core::database
