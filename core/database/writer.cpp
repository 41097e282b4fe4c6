#include "core/database/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/log/log.h"

namespace fernwick::core::database {

namespace {

// Collects the many small writes of a whole table file into few system calls. Only for table files: they
// count once flushed and renamed, whereas every log append must reach the file before it returns.
class BufferedSink final : public ByteSink {
 public:
  explicit BufferedSink(Writer& file) : file_(file) { buffer_.reserve(kCapacity); }

  Result<size_t> Write(std::string_view bytes) override {
    if (buffer_.size() + bytes.size() > kCapacity) FW_RETURN_IF_ERROR(Drain());
    if (bytes.size() >= kCapacity) return file_.Write(bytes);
    buffer_.append(bytes);
    return bytes.size();
  }

  Error Drain() {
    if (buffer_.empty()) return {};
    Result<size_t> n = file_.Write(buffer_);
    buffer_.clear();
    return n.error();
  }

 private:
  static constexpr size_t kCapacity = 64 << 10;
  Writer& file_;
  std::string buffer_;
};

Error WriteRows(Writer& file, const Rows& rows) {
  BufferedSink sink(file);
  for (const auto& [key, row] : rows) {
    FW_RETURN_IF_ERROR(WriteValueToWriter(sink, row.Key));
    FW_RETURN_IF_ERROR(WriteValueToWriter(sink, row.Value));
  }
  return sink.Drain();
}

}  // namespace

Writer::Writer(Writer&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

Writer& Writer::operator=(Writer&& other) noexcept {
  if (this != &other) {
    (void)Close();  // whoever needs the outcome of closing calls Close before reassigning
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

Writer::~Writer() { (void)Close(); }  // a destructor has no one to tell; callers that care close first

Result<size_t> Writer::Write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(fmt::format("write {}", path_), errno);
    }
    done += static_cast<size_t>(n);
    size_ += n;
  }
  return done;
}

Error Writer::Flush() {
  if (::fsync(fd_) != 0) return Error::FromErrno(fmt::format("sync {}", path_), errno);
  return {};
}

Error Writer::Truncate(int64_t size) {
  if (::ftruncate(fd_, size) != 0) return Error::FromErrno(fmt::format("truncate {}", path_), errno);
  size_ = size;
  return {};
}

Error Writer::Close() {
  if (fd_ < 0) return {};
  // The descriptor is gone whatever close reports.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return Error::FromErrno(fmt::format("close {}", path_), errno);
  return {};
}

Result<Writer> NewWriter(std::string path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno(fmt::format("open {}", path), errno);
  Writer file(std::move(path), fd);
  Result<size_t> n = file.Write(std::string_view(&kFormatVersion, 1));
  Error e = n.ok() ? file.Flush() : Wrap(n.error(), "failed to write file header. {}", n.error());
  if (e.ok()) return file;
  // The file stays on disk; whoever made it tells from the error what to do with it.
  Error closed = file.Close();
  if (!closed.ok()) log::Error().Printf("failed to close file {}. {}", file.path(), closed);
  return e;
}

Error WriteAll(const std::string& path, const Rows& rows) {
  FW_ASSIGN_OR_RETURN(Writer file, NewWriter(path));
  Error e = WriteRows(file, rows);
  if (e.ok()) e = file.Flush();
  Error closed = file.Close();
  if (!closed.ok()) log::Error().Printf("Failed to close file {}. {}", path, closed);
  return e;
}

}  // namespace fernwick::core::database
