#include "cmd/diag/tar_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace fernwick::cmd::diag {

TarWriter::TarWriter(int fd) : a_(archive_write_new()) {
  if (a_ == nullptr) {
    open_ = core::Error("out of memory");
    return;
  }
  if (archive_write_set_format_ustar(a_) != ARCHIVE_OK || archive_write_add_filter_gzip(a_) != ARCHIVE_OK ||
      // the gzip header carries no time, so equal content gives equal bytes
      archive_write_set_filter_option(a_, "gzip", "timestamp", nullptr) != ARCHIVE_OK ||
      archive_write_open_fd(a_, fd) != ARCHIVE_OK) {
    open_ = Failure("open");
  }
}

TarWriter::~TarWriter() {
  if (a_ != nullptr) archive_write_free(a_);
}

core::Error TarWriter::Failure(std::string_view what) const {
  const char* text = a_ == nullptr ? nullptr : archive_error_string(a_);
  return core::Error(std::string(what) + ": " + (text != nullptr ? text : "unknown error"));
}

core::Error TarWriter::WriteHeader(std::string_view name, size_t size) {
  if (!open_.ok()) return open_;
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
  if (!entry) return core::Error("out of memory");
  archive_entry_set_pathname(entry.get(), std::string(name).c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0600);
  archive_entry_set_uid(entry.get(), 0);
  archive_entry_set_gid(entry.get(), 0);
  archive_entry_set_mtime(entry.get(), 0, 0);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
  if (archive_write_header(a_, entry.get()) != ARCHIVE_OK) return Failure("header of " + std::string(name));
  return core::Error();
}

core::Error TarWriter::WriteBody(std::string_view body) {
  if (!open_.ok()) return open_;
  while (!body.empty()) {
    const la_ssize_t n = archive_write_data(a_, body.data(), body.size());
    if (n <= 0) return Failure("body");
    body.remove_prefix(static_cast<size_t>(n));
  }
  return core::Error();
}

core::Error TarWriter::Close() {
  if (!open_.ok()) return open_;
  if (archive_write_close(a_) != ARCHIVE_OK) return Failure("close");
  return core::Error();
}

}  // namespace fernwick::cmd::diag
