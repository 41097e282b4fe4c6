#include "core/database/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/log/log.h"

namespace fernwick::core::database {

namespace {

constexpr size_t kBufferSize = 64 << 10;

// The operation of a log record; every way of not being a put or a delete is damage.
Result<uint8_t> ReadOperation(ByteSource& source) {
  FW_ASSIGN_OR_RETURN(std::optional<Value> op, ReadValueFromReader(source));
  if (!op) return Error("file corrupted, failed to read operation type", ErrorKind::kCorrupt);
  if (op->Type() != CellType::kByte) return Error("file corrupted, missing operation", ErrorKind::kCorrupt);
  auto code = static_cast<uint8_t>(op->AsBytes()[0]);
  if (code != kOpPut && code != kOpDelete) {
    return Errorf(ErrorKind::kCorrupt, "file corrupted, unexpected operation {}", code);
  }
  return code;
}

// The value cell of a row: a key without one is a record cut short.
Result<Value> ReadRowValue(ByteSource& source) {
  FW_ASSIGN_OR_RETURN(std::optional<Value> value, ReadValueFromReader(source));
  if (!value) return Error("file corrupted, failed to read value", ErrorKind::kCorrupt);
  return std::move(*value);
}

}  // namespace

Reader::Reader(std::string path, int fd, uint64_t size)
    : path_(std::move(path)),
      fd_(fd),
      unread_(size),
      buffer_(new char[std::clamp<uint64_t>(size, 1, kBufferSize)]),
      capacity_(std::clamp<uint64_t>(size, 1, kBufferSize)) {}

Reader::Reader(Reader&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      unread_(other.unread_),
      buffer_(std::move(other.buffer_)),
      capacity_(other.capacity_),
      next_(other.next_),
      end_(other.end_) {}

Reader::~Reader() { (void)Close(); }  // a destructor has no one to tell; callers that care close first

Error Reader::Close() {
  if (fd_ < 0) return {};
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return Error::FromErrno(fmt::format("close {}", path_), errno);
  return {};
}

// Reads no further than the size the file had when it was opened: a writer appending meanwhile (another
// process on the same directory) cannot make the data run on into a half-written record.
Error Reader::Fill() {
  next_ = end_ = 0;
  while (unread_ > 0) {
    ssize_t n = ::read(fd_, buffer_.get(), std::min<uint64_t>(capacity_, unread_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(fmt::format("read {}", path_), errno);
    }
    // A file cut shorter since it was opened ends here.
    unread_ = n == 0 ? 0 : unread_ - static_cast<uint64_t>(n);
    end_ = static_cast<size_t>(n);
    break;
  }
  return {};
}

Result<size_t> Reader::ReadBytes(char* dst, size_t n) {
  if (next_ == end_) FW_RETURN_IF_ERROR(Fill());
  size_t k = std::min(n, end_ - next_);
  std::memcpy(dst, buffer_.get() + next_, k);
  next_ += k;
  return k;
}

Result<Reader> NewReader(std::string path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(fmt::format("open {}", path), errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error e = Error::FromErrno(fmt::format("stat {}", path), errno);
    ::close(fd);
    return e;
  }
  Reader reader(std::move(path), fd, static_cast<uint64_t>(st.st_size));

  char version = 0;
  Result<size_t> n = reader.ReadBytes(&version, 1);
  Error e = n.error();
  if (e.ok() && *n == 0) e = Error("EOF", ErrorKind::kCorrupt);
  if (e.ok() && version != kFormatVersion) e = Error("Unexpected file format version", ErrorKind::kCorrupt);
  if (e.ok()) return reader;
  Error closed = reader.Close();
  if (!closed.ok()) log::Error().Printf("Failed to close file {}. {}", reader.path_, closed);
  return e;
}

Error ApplyRecords(ByteSource& source, Rows& rows, bool is_log) {
  for (;;) {
    Result<std::optional<Value>> key = ReadValueFromReader(source);
    if (!key.ok()) {
      log::Debug().Printf("failed to read next value. {}", key.error());
      return key.error();
    }
    if (!*key) return {};
    if (is_log) {
      FW_ASSIGN_OR_RETURN(uint8_t op, ReadOperation(source));
      if (op == kOpDelete) {
        DeleteRow(rows, (*key)->AsBytes());
        continue;
      }
    }
    FW_ASSIGN_OR_RETURN(Value value, ReadRowValue(source));
    PutRow(rows, std::move(**key), std::move(value));
  }
}

Error ReadAll(const std::string& path, Rows& rows, bool is_log) {
  Result<Reader> reader = NewReader(path);
  if (!reader.ok()) return reader.error().Is(ErrorKind::kNotFound) ? Error() : reader.error();
  Error e = ApplyRecords(*reader, rows, is_log);
  Error closed = reader->Close();
  if (!closed.ok()) log::Debug().Printf("failed to close file {}. {}", path, closed);
  return e;
}

}  // namespace fernwick::core::database
