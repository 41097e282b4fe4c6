/*
 * Pins the byte encoding of cells, the conversions of their getters, and the text and kind of each
 * error. The typed constructors build well-formed cells; MakeCell pairs a type with raw bytes,
 * which lets a test build a cell whose length does not fit its type. Tables drive most tests, and
 * the expected bytes and messages are written out in full, so a change of the format or of the
 * wording shows up here.
 */
#include "core/database/value.h"

#include <gtest/gtest.h>

#include "core/database/format.h"
#include "core/database/database_testing.h"

namespace fernwick::core::database {
namespace {

using namespace testing;

// Iterating as unsigned char keeps a byte such as 0xFF from turning negative before it is
// formatted.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
  return out;
}

// A cell is a type byte and then its payload. Numbers are big-endian: Int32Value(-2) gives 08 and
// FFFFFFFE. Strings, bytes and arrays put a four-byte length first; the array's is 0x12 = 18, two
// elements of 9 bytes each.
TEST(DatabaseValue, EncodingsAndRoundTrip) {
  struct Case {
    Value cell;
    const char* hex;
  } cases[] = {
      {Value(), "00"},
      {ByteValue(7), "0207"},
      {StringValue("abc"), "0300000003616263"},
      {BytesValue(""), "0100000000"},
      {Int64Value(1), "040000000000000001"},
      {Int32Value(-2), "08FFFFFFFE"},
      {UInt64Value(0x0102030405060708), "0B0102030405060708"},
      {TimeValue(FromUnixNanos(-1)), "06FFFFFFFFFFFFFFFF"},
      {ArrayValue({UInt64Value(1), UInt64Value(2)}), "0A000000120B00000000000000010B0000000000000002"},
  };
  for (const Case& c : cases) {
    std::string encoded = Encode({c.cell});
    EXPECT_EQ(Hex(encoded), c.hex) << String(c.cell.Type());
    StringSource source(encoded);
    Result<std::optional<Value>> back = ReadValueFromReader(source);
    // The Result tells whether reading failed, the optional whether there was a cell; both must
    // hold before **back below.
    ASSERT_TRUE(back.ok() && back->has_value()) << c.hex;
    EXPECT_EQ(**back, c.cell) << c.hex;
  }
}

TEST(DatabaseValue, GettersConvertBetweenTypesOfTheSameWidth) {
  EXPECT_EQ(*TimeValue(FromUnixNanos(1'700'000'000'123)).AsInt64(), 1'700'000'000'123);
  // The same 64 bits are read as unsigned, so -1 becomes the largest value.
  EXPECT_EQ(*Int64Value(-1).AsUInt64(), UINT64_MAX);
  EXPECT_EQ(*UInt64Value(42).AsTime(), FromUnixNanos(42));
  EXPECT_EQ(*Int32Value(-7).AsInt32(), -7);
  // The explicit length of 4 keeps the zero bytes, at which a plain C string would end.
  EXPECT_EQ(*MakeCell(CellType::kUInt32, std::string("\x80\0\0\1", 4)).AsUInt32(), 0x80000001u);
  // 3FF8000000000000 is 1.5 as a big-endian IEEE 754 double.
  EXPECT_EQ(*MakeCell(CellType::kFloat64, std::string("\x3f\xf8\0\0\0\0\0\0", 8)).AsFloat64(), 1.5);
  EXPECT_EQ(*MakeCell(CellType::kFloat32, std::string("\x3e\x80\0\0", 4)).AsFloat32(), 0.25f);
  EXPECT_EQ(*MakeCell(CellType::kBool, "\x01").AsByte(), 1);
  EXPECT_EQ(*ByteValue(2).AsBool(), true);
  EXPECT_EQ(*ByteValue(0).AsBool(), false);
}

// A cell of the type asked for, but of the wrong length, is kCorrupt: the stored data is damaged.
// A cell of another type whose length does not fit is kInvalid: the caller asked for the wrong
// thing.
TEST(DatabaseValue, GetterErrorsTellDamageFromAWrongType) {
  struct Case {
    Result<int64_t> got;  // every getter's result, widened
    const char* message;
    ErrorKind kind;
  };
  // Carries the error over untouched, so that getters with different result types fit one table.
  auto widen = [](auto r) -> Result<int64_t> {
    if (!r.ok()) return r.error();
    return static_cast<int64_t>(*r);
  };
  Case cases[] = {
      {widen(Int64Value(1).AsUInt32()),
       "Cannot convert Value with type int64 to uint32, expected len is 4, current is 8.",
       ErrorKind::kInvalid},
      {widen(MakeCell(CellType::kInt64, std::string(7, '\0')).AsInt64()),
       "Cell Value is corrupted. Len should be 8 for int64, but len is 7.", ErrorKind::kCorrupt},
      {widen(MakeCell(CellType::kInt32, "").AsInt32()),
       "Cell Value is corrupted. Len should be 4 for int32, but len is 0.", ErrorKind::kCorrupt},
      {widen(StringValue("abc").AsFloat64()),
       "Cannot convert Value with type string to float64, expected len is 8, current is 3.",
       ErrorKind::kInvalid},
      {widen(BytesValue("").AsBool()), "Cannot convert Value to bool, has more than one byte stored.",
       ErrorKind::kInvalid},
      {widen(MakeCell(CellType::kByte, "").AsByte()),
       "Cell Value is corrupted. Expected len 1 for byte, has len = 0.", ErrorKind::kCorrupt},
      {widen(MakeCell(CellType::kBool, "ab").AsBool()),
       "Cell Value is corrupted. Expected len 1 for bool, has len = 2.", ErrorKind::kCorrupt},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.message;
    EXPECT_EQ(c.got.error().message(), c.message);
    EXPECT_TRUE(c.got.error().Is(c.kind)) << c.message;
  }
  // AsTime stands apart from the table because its result is a Time, not a number to widen.
  Result<Time> t = StringValue("x").AsTime();
  EXPECT_EQ(t.error().message(),
            "Cannot convert Value with type string to time, expected len is 8, current is 1.");
}

// Floats print six decimals, and a bool is true for any nonzero byte, here 5. Unsigned 32-bit and
// 64-bit integers and arrays have no text form; their error names the type by its number, 11 being
// the 0B of the encodings above.
TEST(DatabaseValue, AsStringByType) {
  struct Case {
    Value cell;
    const char* text;  // nullptr: the error
    const char* error;
  } cases[] = {
      {Value(), "", nullptr},
      {BytesValue("raw"), "raw", nullptr},
      {StringValue("text"), "text", nullptr},
      {ByteValue(200), "200", nullptr},
      {Int64Value(-9'000'000'000), "-9000000000", nullptr},
      {Int32Value(-5), "-5", nullptr},
      {MakeCell(CellType::kFloat64, std::string("\x3f\xf8\0\0\0\0\0\0", 8)), "1.500000", nullptr},
      {MakeCell(CellType::kFloat32, std::string("\x3e\x80\0\0", 4)), "0.250000", nullptr},
      {MakeCell(CellType::kBool, "\x05"), "true", nullptr},
      {MakeCell(CellType::kBool, std::string(1, '\0')), "false", nullptr},
      {UInt64Value(1), nullptr, "Cannot preset type 11 as string"},
      {MakeCell(CellType::kUInt32, std::string(4, '\0')), nullptr, "Cannot preset type 12 as string"},
      {ArrayValue({}), nullptr, "Cannot preset type 10 as string"},
      {MakeCell(CellType::kInt64, "1"), nullptr,
       "Cell Value is corrupted. Len should be 8 for int64, but len is 1."},
  };
  for (const Case& c : cases) {
    Result<std::string> got = c.cell.AsString();
    // A null value has the text "", so only a nullptr here marks a row that must fail.
    if (c.text != nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.text);
    } else {
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(DatabaseValue, AsStringOfATimeInTheLocalZone) {
  // The local zone of the test machine decides the offset and name; the layout is fixed.
  Time t = FromUnixNanos(1'700'000'000'500'000'000);
  std::string text = *TimeValue(t).AsString();
  // The positions below need a text this long. Date and time take 19 characters, as in "2023-11-14
  // 22:13:20", so index 19 holds either the fraction's point or the space before the offset.
  ASSERT_GE(text.size(), 30u) << text;
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text.substr(19, 3), ".5 ") << text;
  std::string whole = *TimeValue(FromUnixNanos(1'700'000'000'000'000'000)).AsString();
  EXPECT_EQ(whole[19], ' ') << "no fraction point for a whole second: " << whole;
}

TEST(DatabaseValue, AsArray) {
  // The empty string and the null value check that elements without payload keep their place in
  // the list.
  std::vector<Value> elements = {UInt64Value(1), UInt64Value(2), StringValue(""), Value()};
  Result<std::vector<Value>> back = ArrayValue(elements).AsArray();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, elements);

  EXPECT_EQ(Int64Value(1).AsArray().error().message(), "Value has a type int64");

  // An element cut short ends the list; a damaged one fails the call.
  std::string cut = Encode({ByteValue(1), StringValue("abcdef")});
  // The string cell announces 6 bytes and now has 4, so only the byte cell before it is complete.
  cut.resize(cut.size() - 2);
  back = MakeCell(CellType::kArray, cut).AsArray();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, std::vector<Value>{ByteValue(1)});
  // The first element is readable, but 0D is no cell type, and the call fails as a whole instead
  // of returning a partial list.
  back = MakeCell(CellType::kArray, Encode({ByteValue(1)}) + "\x0d").AsArray();
  EXPECT_EQ(back.error().message(), "Invalid cell type");
  EXPECT_TRUE(back.error().Is(ErrorKind::kCorrupt));
}

}  // namespace
}  // namespace fernwick::core::database
