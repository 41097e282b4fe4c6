// gzip streams (RFC 1952) on zlib: a decompressing Reader for response bodies, and a compressing writer
// into memory for the response cache.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/http/reader.h"

namespace fernwick::core::http {

// Decompresses a gzip stream read from `source` (which must outlive it). Concatenated gzip members read as
// one stream. Damaged data fails with kCorrupt ("gzip: invalid header", "gzip: invalid data ...").
class GzipReader final : public Reader {
 public:
  explicit GzipReader(Reader& source);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  Result<size_t> Read(char* buf, size_t n) override;

 private:
  struct State;
  Reader& source_;
  std::unique_ptr<State> state_;
};

// Compresses into `out`, appending. Close writes the trailer; nothing may be written after it.
class GzipWriter {
 public:
  static constexpr int kDefaultCompression = -1;

  explicit GzipWriter(std::string* out, int level = kDefaultCompression);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // False when the compressor refused the level (zlib takes -1 to 9); every call then fails.
  bool ok() const;
  Error Write(std::string_view data);
  // Writes out everything given so far, ending on a byte boundary (a sync flush), so that `out` holds
  // all of it; the stream goes on.
  Error Flush();
  Error Close();

 private:
  struct State;
  std::string* out_;
  std::unique_ptr<State> state_;
};

// One-shot helpers.
std::string GzipCompress(std::string_view data, int level = GzipWriter::kDefaultCompression);
Result<std::string> GzipDecompress(std::string_view data);

}  // namespace fernwick::core::http
