// The stored format of the state database: how a cell becomes bytes and back. Package-internal; the
// tables use it through writer.h and reader.h.
//
// Every database file, a table file or a write-ahead log, starts with the format version byte 0x01 and
// holds cells after it:
//
//   cell := type:uint8  [length:uint32]  payload
//
// The length is there only for the variable types bytes (1), string (3) and array (10); every other type
// has a fixed payload width: nil 0; byte and bool 1; int32, uint32 and float32 4; int64, uint64, float64
// and time 8. Integers are big-endian, floats their IEEE 754 bits, a time signed nanoseconds since the Unix
// epoch, and an array's payload its element cells one after another, with no count.
//
//   table file      := 0x01 (key value)*        each key once, in no particular order
//   write-ahead log := 0x01 (key op [value])*   op is the byte cell 1 (put: a value follows) or 2 (delete)
//
// A cell cut short is the end of the data, as though it had never been written: that is what a stop in
// the middle of an append leaves. A length running past the end of the file is treated the same way, so a
// damaged length never makes the reader reserve memory the file cannot fill. A type above 12 is damage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/database/value.h"
#include "core/error.h"
#include "core/result.h"

namespace fernwick::core::database {

inline constexpr char kFormatVersion = 1;
inline constexpr uint8_t kOpPut = 1;
inline constexpr uint8_t kOpDelete = 2;
// The longest cell header: the type byte and a 32-bit length.
inline constexpr size_t kMaxCellHeader = 5;

// Where cells are written.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of `bytes` or fails; returns how many bytes were written.
  virtual Result<size_t> Write(std::string_view bytes) = 0;
};

// Where cells are read from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Copies up to `n` bytes into `dst`; fewer only where the data ends.
  virtual Result<size_t> ReadBytes(char* dst, size_t n) = 0;
  // How many bytes are left at most.
  virtual uint64_t Remaining() const = 0;
};

// Bytes in memory as a source: an array's payload, or data under test.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  Result<size_t> ReadBytes(char* dst, size_t n) override;
  uint64_t Remaining() const override { return data_.size(); }

 private:
  std::string_view data_;
};

// Encodes the header of a cell of `type` with a payload of `size` bytes into `out` and returns its length.
// Fails for a fixed-width type whose payload has another size, and for a payload of 4 GiB or more, whose
// length the 32-bit field cannot hold.
Result<size_t> EncodeCellHeader(CellType type, uint64_t size, char (&out)[kMaxCellHeader]);

// Appends the encoding of a cell to `out`; fails as EncodeCellHeader does.
Error AppendCell(std::string& out, const Value& cell);

// Writes one cell in two writes, header and payload, each counted in the rate db_writer_rate.
Error WriteValueToWriter(ByteSink& sink, const Value& cell);

// Writes `cells` in one write: a log record costs one system call, not two per cell. The rate
// db_writer_rate counts each header and payload as WriteValueToWriter does.
Error WriteValuesToWriter(ByteSink& sink, std::span<const Value* const> cells);

// Reads one cell; nothing where the data ends, before or inside the cell.
Result<std::optional<Value>> ReadValueFromReader(ByteSource& source);

}  // namespace fernwick::core::database
