// TrickleReader: a body handed out a few bytes at a time, as network reads come, optionally ending in an
// error instead of the normal end.
#pragma once

#include <algorithm>
#include <string>

#include "core/http/reader.h"

namespace fernwick::testing {

class TrickleReader final : public core::http::Reader {
 public:
  explicit TrickleReader(std::string data, size_t step = 7, core::Error end = {})
      : data_(std::move(data)), step_(step), end_(std::move(end)) {}

  core::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == data_.size() && !end_.ok()) return end_;
    const size_t count = std::min({n, step_, data_.size() - pos_});
    data_.copy(buf, count, pos_);
    pos_ += count;
    return count;
  }
  // The bytes handed out so far.
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t step_;
  core::Error end_;
  size_t pos_ = 0;
};

}  // namespace fernwick::testing
