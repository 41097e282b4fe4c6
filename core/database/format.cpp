/*
 * Turns cells into bytes and back. Writing goes through EncodeCellHeader, which checks the payload
 * size against the type before a byte reaches the sink. Reading takes the type byte, then the
 * length where the type has one, then the payload, and gives no cell when the data ends on the
 * way. Only an unknown type or a failing source is an error, so callers decide whether an early
 * end is damage.
 */
#include "core/database/format.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/metrics/metrics.h"

namespace fernwick::core::database {

namespace {

// Bytes per write call of a database file; registered when the program starts.
metrics::Rate* const writer_rate = metrics::GetRate("db_writer_rate");

// The encoder and the reader both ask here whether a length field follows the type byte; a type
// added on one side only would shift every cell after it.
bool HasLength(CellType type) {
  return type == CellType::kBytes || type == CellType::kString || type == CellType::kArray;
}

// The default covers nil, whose payload is empty, and the variable types, for which the reader
// replaces the 0 with the stored length.
size_t FixedWidth(CellType type) {
  switch (type) {
    case CellType::kByte:
    case CellType::kBool:
      return 1;
    case CellType::kInt32:
    case CellType::kUInt32:
    case CellType::kFloat32:
      return 4;
    case CellType::kInt64:
    case CellType::kUInt64:
    case CellType::kFloat64:
    case CellType::kTime:
      return 8;
    default:
      return 0;
  }
}

// Reads through unsigned char, since a plain char of 0x80 or more may be negative and would spread
// its sign over the higher bytes. The bytes 00 00 01 02 give 258.
uint32_t LoadBigEndian32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{u[0]} << 24 | uint32_t{u[1]} << 16 | uint32_t{u[2]} << 8 | uint32_t{u[3]};
}

void StoreBigEndian32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

// Reads exactly `n` bytes; false when the data ends first.
Result<bool> ReadPiece(ByteSource& source, char* dst, size_t n) {
  // A source may hand over less than asked before its end, as Reader does when its buffer runs out
  // in the middle of a cell. With n of 0 the loop is skipped, so an empty payload is read
  // successfully even at the end of the data.
  while (n > 0) {
    FW_ASSIGN_OR_RETURN(size_t got, source.ReadBytes(dst, n));
    if (got == 0) return false;
    dst += got;
    n -= got;
  }
  return true;
}

}  // namespace

Result<size_t> StringSource::ReadBytes(char* dst, size_t n) {
  n = std::min(n, data_.size());
  std::memcpy(dst, data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

Result<size_t> EncodeCellHeader(CellType type, uint64_t size, char (&out)[kMaxCellHeader]) {
  // A string cell "abc" gets the header 03 00 00 00 03, five bytes; an int64 cell gets its type
  // byte alone, and its payload must be 8 bytes.
  out[0] = static_cast<char>(type);
  if (!HasLength(type)) {
    size_t width = FixedWidth(type);
    if (size != width) {
      return Errorf(ErrorKind::kInvalid, "unexpected cell value length. expected is {}", width);
    }
    return 1;
  }
  if (size > std::numeric_limits<uint32_t>::max()) {
    return Errorf(ErrorKind::kInvalid, "cell value too long. length is {}, the most a cell holds is {}", size,
                  std::numeric_limits<uint32_t>::max());
  }
  StoreBigEndian32(out + 1, static_cast<uint32_t>(size));
  return kMaxCellHeader;
}

Error AppendCell(std::string& out, const Value& cell) {
  char header[kMaxCellHeader];
  FW_ASSIGN_OR_RETURN(size_t header_size, EncodeCellHeader(cell.Type(), cell.AsBytes().size(), header));
  out.append(header, header_size);
  out.append(cell.AsBytes());
  return {};
}

Error WriteValueToWriter(ByteSink& sink, const Value& cell) {
  char header[kMaxCellHeader];
  FW_ASSIGN_OR_RETURN(size_t header_size, EncodeCellHeader(cell.Type(), cell.AsBytes().size(), header));
  Result<size_t> n = sink.Write(std::string_view(header, header_size));
  if (!n.ok()) return Wrap(n.error(), "failed to write cell header. {}", n.error());
  writer_rate->Value(static_cast<int64_t>(*n));
  // Runs for an empty payload too, so a nil cell still counts twice in the rate.
  n = sink.Write(cell.AsBytes());
  if (!n.ok()) return Wrap(n.error(), "failed to write cell Value. {}", n.error());
  writer_rate->Value(static_cast<int64_t>(*n));
  return {};
}

Error WriteValuesToWriter(ByteSink& sink, std::span<const Value* const> cells) {
  std::string bytes;
  // All cells are encoded before the write, so one that cannot be encoded leaves the sink
  // untouched.
  for (const Value* cell : cells) FW_RETURN_IF_ERROR(AppendCell(bytes, *cell));
  Result<size_t> n = sink.Write(bytes);
  if (!n.ok()) return Wrap(n.error(), "failed to write cell header. {}", n.error());
  for (const Value* cell : cells) {
    const size_t payload = cell->AsBytes().size();
    char header[kMaxCellHeader];
    // Dereferenced unchecked: AppendCell has already encoded a header for the same type and size.
    writer_rate->Value(static_cast<int64_t>(*EncodeCellHeader(cell->Type(), payload, header)));
    writer_rate->Value(static_cast<int64_t>(payload));
  }
  return {};
}

Result<std::optional<Value>> ReadValueFromReader(ByteSource& source) {
  using Cell = std::optional<Value>;
  char type_byte;
  FW_ASSIGN_OR_RETURN(bool got, ReadPiece(source, &type_byte, 1));
  if (!got) return Cell();
  // Compared unsigned: as a signed char, 0xff would be -1 and pass for a type below the limit.
  if (static_cast<uint8_t>(type_byte) > kMaxCellType) return Error("Invalid cell type", ErrorKind::kCorrupt);
  auto type = static_cast<CellType>(type_byte);

  uint64_t size = FixedWidth(type);
  if (HasLength(type)) {
    char length[4];
    FW_ASSIGN_OR_RETURN(got, ReadPiece(source, length, sizeof length));
    if (!got) return Cell();
    size = LoadBigEndian32(length);
  }
  // A length beyond what is left is a cut or damaged cell: the data ends here, and nothing is reserved.
  if (size > source.Remaining()) return Cell();

  std::string payload(size, '\0');
  FW_ASSIGN_OR_RETURN(got, ReadPiece(source, payload.data(), payload.size()));
  // Still possible after the check above, when a file was cut shorter after it was opened.
  if (!got) return Cell();
  return Cell(MakeCell(type, std::move(payload)));
}

}  // namespace fernwick::core::database
