/*
 * Decompresses and compresses gzip data piece by piece with zlib. The reader refills a fixed input
 * buffer from its source and inflates straight into the caller's memory, while flags in its State
 * carry the position between calls. The writer deflates through a stack chunk and appends to the
 * caller's string, and it needs Close as the last step to complete the stream. The one-shot
 * helpers run the same two classes over memory.
 */
#include "core/http/gzip.h"

#include <zlib.h>

#include <cstring>

namespace fernwick::core::http {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // a 32 KiB window, gzip framing

}  // namespace

struct GzipReader::State {
  z_stream z{};
  bool initialized = false;
  bool member_ended = false;  // the current member's trailer was read
  bool source_eof = false;
  // Tells an empty source, which is a valid empty stream, from one that broke off.
  bool any_input = false;
  bool any_output = false;
  char in[32 << 10];
};

GzipReader::GzipReader(Reader& source) : source_(source), state_(std::make_unique<State>()) {
  // A constructor has no Result to return, so the outcome is kept here and Read reports it.
  state_->initialized = inflateInit2(&state_->z, kGzipWindowBits) == Z_OK;
}

GzipReader::~GzipReader() {
  if (state_->initialized) inflateEnd(&state_->z);
}

// A return of 0 for a nonzero n means the end of the stream, so the loop goes on while inflate
// takes input without giving output, as it may when a piece holds little more than the header.
Result<size_t> GzipReader::Read(char* buf, size_t n) {
  State& s = *state_;
  if (!s.initialized) return Error("gzip: cannot initialize zlib", ErrorKind::kFailed);
  // With no room for output inflate could make no progress, and the loop would not end.
  if (n == 0) return size_t{0};
  while (true) {
    // Refilling overwrites the buffer, so it must wait until inflate has taken every byte in it.
    if (s.z.avail_in == 0 && !s.source_eof) {
      FW_ASSIGN_OR_RETURN(size_t got, source_.Read(s.in, sizeof(s.in)));
      if (got == 0) {
        s.source_eof = true;
      } else {
        s.z.next_in = reinterpret_cast<Bytef*>(s.in);
        s.z.avail_in = static_cast<uInt>(got);
        s.any_input = true;
      }
    }
    if (s.member_ended) {
      // Another member may follow; only an empty rest ends the stream.
      if (s.z.avail_in == 0) {
        if (s.source_eof) return size_t{0};
        continue;
      }
      // The reset leaves next_in and avail_in alone, so bytes of the next member that are already
      // buffered are kept.
      inflateReset(&s.z);
      s.member_ended = false;
    }
    if (s.z.avail_in == 0 && s.source_eof) {
      if (!s.any_input) return size_t{0};  // an empty body is an empty stream
      // A source of 5 bytes ends before any output and counts as a bad header; one cut off after
      // some output is an unexpected EOF.
      return Error(s.any_output ? "gzip: unexpected EOF" : "gzip: invalid header", ErrorKind::kCorrupt);
    }
    s.z.next_out = reinterpret_cast<Bytef*>(buf);
    // avail_out is narrower than size_t on common 64-bit platforms, so one call asks for at most 1
    // GiB. The subtraction below must use the same cap: with n = 100 and 40 bytes left over, 60
    // were produced.
    s.z.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    int rc = inflate(&s.z, Z_NO_FLUSH);
    size_t produced = std::min<size_t>(n, 1u << 30) - s.z.avail_out;
    if (rc == Z_STREAM_END) {
      s.member_ended = true;
    } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
      const char* detail = s.z.msg ? s.z.msg : "invalid data";
      // any_output is not cleared between members, so a bad header after a member that gave data
      // is reported as invalid data.
      if (!s.any_output && std::strstr(detail, "header") != nullptr) {
        return Error("gzip: invalid header", ErrorKind::kCorrupt);
      }
      return Error(std::string("gzip: invalid data: ") + detail, ErrorKind::kCorrupt);
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Error("gzip: decompression failed", ErrorKind::kCorrupt);
    }
    if (produced > 0) {
      s.any_output = true;
      return produced;
    }
  }
}

struct GzipWriter::State {
  z_stream z{};
  bool initialized = false;
  bool closed = false;
};

GzipWriter::GzipWriter(std::string* out, int level) : out_(out), state_(std::make_unique<State>()) {
  state_->initialized =
      deflateInit2(&state_->z, level, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipWriter::~GzipWriter() {
  if (state_->initialized) deflateEnd(&state_->z);
}

namespace {

Error Deflate(z_stream& z, std::string& out, int flush) {
  char chunk[32 << 10];
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof(chunk);
    int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) return Error("gzip: compression failed");
    out.append(chunk, sizeof(chunk) - z.avail_out);
    // Finishing is done at Z_STREAM_END. In the other modes all input must be taken and the chunk
    // must have room left, since a full chunk may mean that zlib still holds output.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_in == 0 && z.avail_out != 0) return Error();
  }
}

}  // namespace

Error GzipWriter::Write(std::string_view data) {
  State& s = *state_;
  if (!s.initialized) return Error("gzip: cannot initialize zlib");
  if (s.closed) return Error("gzip: write after close", ErrorKind::kClosed);
  while (!data.empty()) {
    // Large input goes in steps that fit avail_in: 2.5 GiB is fed as 1, 1 and 0.5 GiB. Deflate
    // succeeds only when the whole step is taken, so the step can then be dropped.
    size_t step = std::min<size_t>(data.size(), 1u << 30);
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.z.avail_in = static_cast<uInt>(step);
    FW_RETURN_IF_ERROR(Deflate(s.z, *out_, Z_NO_FLUSH));
    data.remove_prefix(step);
  }
  return Error();
}

bool GzipWriter::ok() const { return state_->initialized; }

Error GzipWriter::Flush() {
  State& s = *state_;
  if (!s.initialized) return Error("gzip: cannot initialize zlib");
  if (s.closed) return Error("gzip: write after close", ErrorKind::kClosed);
  // The pointer left by the last Write refers to the caller's data, which may be gone by now.
  s.z.next_in = nullptr;
  s.z.avail_in = 0;
  return Deflate(s.z, *out_, Z_SYNC_FLUSH);
}

Error GzipWriter::Close() {
  State& s = *state_;
  if (!s.initialized) return Error("gzip: cannot initialize zlib");
  // A second Close succeeds without adding another trailer.
  if (s.closed) return Error();
  s.closed = true;
  s.z.next_in = nullptr;
  s.z.avail_in = 0;
  return Deflate(s.z, *out_, Z_FINISH);
}

std::string GzipCompress(std::string_view data, int level) {
  std::string out;
  GzipWriter w(&out, level);
  // Compressing into memory cannot fail.
  (void)w.Write(data);
  (void)w.Close();
  return out;
}

Result<std::string> GzipDecompress(std::string_view data) {
  BytesReader source(data);
  // The reader holds a reference to source, which is therefore declared first and destroyed last.
  GzipReader reader(source);
  return ReadAll(reader);
}

}  // namespace fernwick::core::http
