/*
 * Packs typed values into cells whose numbers are big-endian bytes, and reads them back. The
 * constructors go through MakeCell, which takes a payload without checking it, so the numeric
 * getters check its length each time. They go by width rather than type: a payload of the right
 * width is reinterpreted, while a wrong width is corruption in a cell of the getter's own type and
 * an invalid conversion in another. AsString picks the getter by the cell's type and formats its
 * result. Arrays are cells encoded one after another inside the payload of an outer cell.
 */
#include "core/database/value.h"

#include <fmt/format.h>

#include <bit>

#include "core/database/format.h"
#include "core/timelayout.h"

namespace fernwick::core::database {

namespace {

// Fills from the last byte back, taking the low eight bits each time: 258 at width 4 becomes 00 00
// 01 02. Bits above the width are dropped.
std::string BigEndian(uint64_t v, size_t width) {
  std::string out(width, '\0');
  for (size_t i = width; i-- > 0; v >>= 8) out[i] = static_cast<char>(v & 0xff);
  return out;
}

uint64_t LoadBigEndian(std::string_view bytes) {
  uint64_t v = 0;
  // The unsigned loop variable matters: a signed byte of 0x80 or more would extend its sign over
  // the bytes already loaded.
  for (unsigned char c : bytes) v = v << 8 | c;
  return v;
}

// A payload of one byte converts whatever the cell's type. Any other length is damage in a cell of the
// getter's own type, and a conversion that cannot be made in a cell of another.
Result<uint8_t> OneByte(const Value& cell, CellType own) {
  std::string_view payload = cell.AsBytes();
  // The byte is taken as it is, not parsed: a string cell "7" gives 55, its character code.
  if (payload.size() == 1) return static_cast<uint8_t>(payload[0]);
  if (cell.Type() == own) {
    return Errorf(ErrorKind::kCorrupt, "Cell Value is corrupted. Expected len 1 for {}, has len = {}.",
                  String(own), payload.size());
  }
  return Errorf(ErrorKind::kInvalid, "Cannot convert Value to {}, has more than one byte stored.",
                String(own));
}

// The same rule for payloads of 4 and 8 bytes: any cell of that width reinterprets its bits.
Result<uint64_t> Word(const Value& cell, CellType wanted, size_t width) {
  std::string_view payload = cell.AsBytes();
  // Bits are reinterpreted, not converted: a float32 cell of 1.0 read by AsInt32 gives 1065353216.
  // Nothing is widened, so AsInt64 of an int32 cell is an error.
  if (payload.size() == width) return LoadBigEndian(payload);
  if (cell.Type() == wanted) {
    return Errorf(ErrorKind::kCorrupt, "Cell Value is corrupted. Len should be {} for {}, but len is {}.",
                  width, String(wanted), payload.size());
  }
  return Errorf(ErrorKind::kInvalid,
                "Cannot convert Value with type {} to {}, expected len is {}, current is {}.",
                String(cell.Type()), String(wanted), width, payload.size());
}

template <typename T>
Result<std::string> Decimal(const Result<T>& v) {
  if (!v.ok()) return v.error();
  // fmt prints uint8_t as a number, so a byte cell of 65 gives "65" and not "A".
  return fmt::format("{}", *v);
}

template <typename T>
Result<std::string> SixDecimals(const Result<T>& v) {
  if (!v.ok()) return v.error();
  // Small values lose their digits: 0.0000001 gives "0.000000", so the text cannot stand in for
  // the number.
  return fmt::format("{:f}", static_cast<double>(*v));
}

}  // namespace

std::string_view String(CellType type) {
  // Indexed by the type's code, so the order must follow the enum. Raising kMaxCellType without
  // adding a name here would read past the end.
  static constexpr std::string_view kNames[] = {"nil",     "bytes",  "byte",  "string", "int64",
                                                "float64", "time",   "bool",  "int32",  "float32",
                                                "array",   "uint64", "uint32"};
  auto code = static_cast<uint8_t>(type);
  return code <= kMaxCellType ? kNames[code] : "unknown";
}

// The one friend of Value, and so the way to its private constructor. A payload of the wrong
// length is accepted here and found by a getter or on writing.
Value MakeCell(CellType type, std::string payload) { return Value(type, std::move(payload)); }

Value StringValue(std::string text) { return MakeCell(CellType::kString, std::move(text)); }
Value BytesValue(std::string bytes) { return MakeCell(CellType::kBytes, std::move(bytes)); }
Value ByteValue(uint8_t b) { return MakeCell(CellType::kByte, std::string(1, static_cast<char>(b))); }
// Keeps the two's complement bits: -1 is stored as ff ff ff ff, and AsInt32 casts back the same
// way.
Value Int32Value(int32_t v) { return MakeCell(CellType::kInt32, BigEndian(static_cast<uint32_t>(v), 4)); }
Value Int64Value(int64_t v) { return MakeCell(CellType::kInt64, BigEndian(static_cast<uint64_t>(v), 8)); }
Value UInt64Value(uint64_t v) { return MakeCell(CellType::kUInt64, BigEndian(v, 8)); }
Value TimeValue(Time t) {
  return MakeCell(CellType::kTime, BigEndian(static_cast<uint64_t>(UnixNanos(t)), 8));
}

Value ArrayValue(const std::vector<Value>& elements) {
  // No count is stored; the elements simply follow each other, and an empty vector gives an empty
  // payload.
  std::string payload;
  // Cells made by the constructors always encode; an element too long for its length field makes the
  // array too long as well, and writing the array refuses it.
  for (const Value& element : elements) (void)AppendCell(payload, element);
  return MakeCell(CellType::kArray, std::move(payload));
}

Result<uint8_t> Value::AsByte() const { return OneByte(*this, CellType::kByte); }

Result<bool> Value::AsBool() const {
  Result<uint8_t> b = OneByte(*this, CellType::kBool);
  if (!b.ok()) return b.error();
  // Any byte but zero is true, so a byte cell of 2 reads as true.
  return *b != 0;
}

Result<int32_t> Value::AsInt32() const {
  Result<uint64_t> w = Word(*this, CellType::kInt32, 4);
  if (!w.ok()) return w.error();
  return static_cast<int32_t>(static_cast<uint32_t>(*w));
}

Result<uint32_t> Value::AsUInt32() const {
  Result<uint64_t> w = Word(*this, CellType::kUInt32, 4);
  if (!w.ok()) return w.error();
  return static_cast<uint32_t>(*w);
}

Result<float> Value::AsFloat32() const {
  Result<uint64_t> w = Word(*this, CellType::kFloat32, 4);
  if (!w.ok()) return w.error();
  // bit_cast needs types of equal size, so the word is narrowed to 32 bits first.
  return std::bit_cast<float>(static_cast<uint32_t>(*w));
}

Result<int64_t> Value::AsInt64() const {
  Result<uint64_t> w = Word(*this, CellType::kInt64, 8);
  if (!w.ok()) return w.error();
  return static_cast<int64_t>(*w);
}

Result<uint64_t> Value::AsUInt64() const { return Word(*this, CellType::kUInt64, 8); }

Result<double> Value::AsFloat64() const {
  Result<uint64_t> w = Word(*this, CellType::kFloat64, 8);
  if (!w.ok()) return w.error();
  return std::bit_cast<double>(*w);
}

Result<Time> Value::AsTime() const {
  Result<uint64_t> w = Word(*this, CellType::kTime, 8);
  if (!w.ok()) return w.error();
  return FromUnixNanos(static_cast<int64_t>(*w));
}

Result<std::string> Value::AsString() const {
  switch (cell_type_) {
    case CellType::kNil:
      // Nil gives empty text, not an error, so the text alone does not tell it from an empty
      // string cell.
      return std::string();
    case CellType::kBytes:
    case CellType::kString:
      return cell_raw_value_;
    case CellType::kByte:
      return Decimal(AsByte());
    case CellType::kInt64:
      return Decimal(AsInt64());
    case CellType::kInt32:
      return Decimal(AsInt32());
    case CellType::kFloat64:
      return SixDecimals(AsFloat64());
    case CellType::kFloat32:
      return SixDecimals(AsFloat32());
    case CellType::kBool: {
      Result<bool> b = AsBool();
      if (!b.ok()) return b.error();
      return std::string(*b ? "true" : "false");
    }
    case CellType::kTime: {
      Result<Time> t = AsTime();
      if (!t.ok()) return t.error();
      // The local zone makes the text depend on the machine's settings.
      return FormatTime(*t, "2006-01-02 15:04:05.999999999 -0700 MST", Zone::Local());
    }
    default:
      return Errorf(ErrorKind::kInvalid, "Cannot preset type {} as string", static_cast<int>(cell_type_));
  }
}

Result<std::vector<Value>> Value::AsArray() const {
  // Unlike the numeric getters, this one goes by type: a bytes cell with the same payload is
  // refused.
  if (cell_type_ != CellType::kArray) {
    return Errorf(ErrorKind::kInvalid, "Value has a type {}", String(cell_type_));
  }
  std::vector<Value> elements;
  StringSource source(cell_raw_value_);
  for (;;) {
    // An error leaves the method here and discards the elements read so far; an empty optional
    // marks the end of the payload.
    FW_ASSIGN_OR_RETURN(std::optional<Value> element, ReadValueFromReader(source));
    if (!element) return elements;
    elements.push_back(std::move(*element));
  }
}

}  // namespace fernwick::core::database
