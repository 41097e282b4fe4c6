// A gzip'd ustar stream written to an open file: regular entries with mode 0600, owner and group 0 without
// names, modification time 0; a gzip member without file name or time.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

struct archive;

namespace fernwick::cmd::diag {

class TarWriter {
 public:
  // Writes to `fd`, which stays the caller's.
  explicit TarWriter(int fd);
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  core::Error WriteHeader(std::string_view name, size_t size);
  core::Error WriteBody(std::string_view body);
  // Ends the tar stream and the gzip member; call once.
  core::Error Close();

 private:
  core::Error Failure(std::string_view what) const;

  archive* a_;
  core::Error open_;
};

}  // namespace fernwick::cmd::diag
