// Value: one typed cell of the state database, a key or a value of a table row.
//
// A cell is a type code and the payload bytes it owns; format.h says how it is stored. Cells are made by the
// constructors below or read from a file, and read back through the As* getters, which also convert between
// types of the same width (AsInt64 of a time cell gives its nanoseconds).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace fernwick::core::database {

enum class CellType : uint8_t {
  kNil = 0,
  kBytes = 1,
  kByte = 2,
  kString = 3,
  kInt64 = 4,
  kFloat64 = 5,
  kTime = 6,
  kBool = 7,
  kInt32 = 8,
  kFloat32 = 9,
  kArray = 10,
  kUInt64 = 11,
  kUInt32 = 12,
};
inline constexpr uint8_t kMaxCellType = 12;

// The type's name: "nil", "bytes", "byte", "string", "int64", ...
std::string_view String(CellType type);

class Value {
 public:
  // The nil cell.
  Value() = default;

  CellType Type() const { return cell_type_; }
  // The payload itself.
  std::string_view AsBytes() const { return cell_raw_value_; }
  Value Clone() const { return *this; }

  Result<uint8_t> AsByte() const;
  Result<bool> AsBool() const;
  Result<int32_t> AsInt32() const;
  Result<uint32_t> AsUInt32() const;
  Result<float> AsFloat32() const;
  Result<int64_t> AsInt64() const;
  Result<uint64_t> AsUInt64() const;
  Result<double> AsFloat64() const;
  Result<Time> AsTime() const;
  // Text of the cell: the bytes of a bytes or string cell, numbers in decimal, floats with six decimals,
  // booleans as true/false, times as "2006-01-02 15:04:05.999999999 -0700 MST" in the local zone.
  // Arrays, uint64 and uint32 cells have no text.
  Result<std::string> AsString() const;
  // The elements of an array cell.
  Result<std::vector<Value>> AsArray() const;

  bool operator==(const Value& other) const = default;

 private:
  friend Value MakeCell(CellType type, std::string payload);
  Value(CellType type, std::string payload) : cell_type_(type), cell_raw_value_(std::move(payload)) {}

  CellType cell_type_ = CellType::kNil;
  std::string cell_raw_value_;
};

// A cell of any type with the given payload, as a reader makes it. The constructors below are what the
// system uses to make cells.
Value MakeCell(CellType type, std::string payload);

Value StringValue(std::string text);
Value BytesValue(std::string bytes);
Value ByteValue(uint8_t b);
Value Int32Value(int32_t v);
Value Int64Value(int64_t v);
Value UInt64Value(uint64_t v);
Value TimeValue(Time t);
Value ArrayValue(const std::vector<Value>& elements);

// One row of a table.
struct KeyValuePair {
  database::Value Key;
  database::Value Value;
};

}  // namespace fernwick::core::database
