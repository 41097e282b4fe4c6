// The body of one HEC post while it is built.
//
// Without compression, messages are encoded straight into the body. With it, they are encoded into a
// 4096-byte staging buffer that is handed to the gzip stream when full, so the body holds only what the
// compressor has pushed out; Push forces everything out (a sync flush) and Finish ends the gzip member.
// The body keeps its storage from batch to batch.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/http/gzip.h"
#include "core/log/log.h"
#include "core/result.h"

namespace fernwick::pipeline::output::splunk {

class Batch {
 public:
  static constexpr size_t kBufferSize = 4096;

  // Level 0: no compression; any other level: gzip at that level (-1 is zlib's default). A level the
  // compressor refuses is replaced by -1 for good, with a warning on `log`.
  Batch(int gzip_level, const core::log::Logger* log);

  // Where the next message is encoded. Call Wrote after each message.
  std::string& Target() { return compressed() ? staging_ : body_; }
  void Wrote() {
    if (compressed() && staging_.size() >= kBufferSize) Compress();
  }
  // Moves every byte written so far into the body.
  void Push();
  // Completes the body: a compressed one becomes whole gzip members. Messages written after this start a
  // new member, so the body stays valid.
  void Finish();
  // Empties the body (keeping its storage) and starts a new gzip stream.
  void Reset();

  // The bytes pushed so far; after Finish, the whole request body.
  const std::string& body() const { return body_; }
  // The bytes of the messages written so far, before compression.
  size_t plain_size() const { return compressed() ? plain_ + staging_.size() : body_.size(); }
  bool compressed() const { return level_ != 0; }
  int level() const { return level_; }
  // The body as plain text: a decompressed copy when compressed.
  core::Result<std::string> Plain() const;

 private:
  void Compress();
  void OpenStream();

  const core::log::Logger* log_;
  int level_;
  std::string body_;
  std::string staging_;
  size_t plain_ = 0;                              // what left the staging buffer for the compressor
  std::unique_ptr<core::http::GzipWriter> gzip_;  // absent until the first compressed write of a member
};

}  // namespace fernwick::pipeline::output::splunk
