/*
 * Gathers message bytes for one request body. With compression on, bytes wait in staging_ until
 * they go through a gzip stream into body_; Push makes them readable there while the stream stays
 * open, Finish ends the stream, and Reset starts over.
 */
#include "pipeline/output/splunk/batch.h"

namespace fernwick::pipeline::output::splunk {

Batch::Batch(int gzip_level, const core::log::Logger* log) : log_(log), level_(gzip_level) {
  staging_.reserve(2 * kBufferSize);
  if (compressed()) OpenStream();
}

void Batch::OpenStream() {
  gzip_ = std::make_unique<core::http::GzipWriter>(&body_, level_);
  if (!gzip_->ok()) {
    log_->Warn().Printf("failed to create gzip writer with gzip compression level {}. using default level",
                        level_);
    // The fallback level is kept, so streams opened after a Reset use it too.
    level_ = core::http::GzipWriter::kDefaultCompression;
    gzip_ = std::make_unique<core::http::GzipWriter>(&body_, level_);
  }
}

void Batch::Compress() {
  if (!gzip_) OpenStream();
  // Writing into memory fails only when zlib is out of memory; the message is then lost from the body and
  // the collector's answer tells.
  core::Error err = gzip_->Write(staging_);
  if (!err.ok()) log_->Fatal().Print(err);
  plain_ += staging_.size();
  staging_.clear();
}

void Batch::Push() {
  if (!compressed()) return;
  if (!staging_.empty()) Compress();
  if (gzip_) {
    // Forces out what the compressor still holds back, without ending the stream.
    core::Error err = gzip_->Flush();
    if (!err.ok()) log_->Fatal().Print(err);
  }
}

void Batch::Finish() {
  if (!compressed()) return;
  // Staged bytes must go in before Close writes the gzip trailer.
  if (!staging_.empty()) Compress();
  if (!gzip_) return;
  core::Error err = gzip_->Close();
  if (!err.ok()) log_->Fatal().Print(err);
  gzip_.reset();
}

void Batch::Reset() {
  body_.clear();
  staging_.clear();
  plain_ = 0;
  gzip_.reset();
  if (compressed()) OpenStream();
}

// Covers body_ only; bytes still in staging_ are not included until Push or Finish.
core::Result<std::string> Batch::Plain() const {
  if (!compressed()) return body_;
  return core::http::GzipDecompress(body_);
}

}  // namespace fernwick::pipeline::output::splunk
