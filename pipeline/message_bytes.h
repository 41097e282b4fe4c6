// The message of an event: bytes the event owns. Trimming either end moves a bound and copies nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fernwick::pipeline {

class MessageBytes {
 public:
  MessageBytes() = default;
  MessageBytes(std::string bytes) : data_(std::move(bytes)) {}
  MessageBytes(std::string_view bytes) : data_(bytes) {}
  MessageBytes(const char* bytes) : data_(bytes) {}

  MessageBytes& operator=(std::string bytes) {
    data_ = std::move(bytes);
    head_ = 0;
    return *this;
  }

  std::string_view view() const { return std::string_view(data_).substr(head_); }
  size_t size() const { return data_.size() - head_; }
  bool empty() const { return size() == 0; }

  // Drop n bytes from the front or the back (n at most size()).
  void RemovePrefix(size_t n) { head_ += n; }
  void RemoveSuffix(size_t n) { data_.resize(data_.size() - n); }

  // The bytes as a string to change in place; a trimmed front is dropped from the storage first.
  std::string& mutable_string() {
    Compact();
    return data_;
  }
  // Moves the bytes out; the message is empty afterwards.
  std::string Release() {
    Compact();
    std::string out = std::move(data_);
    data_.clear();
    return out;
  }

  bool operator==(std::string_view other) const { return view() == other; }

 private:
  void Compact() {
    if (head_ > 0) data_.erase(0, head_);
    head_ = 0;
  }

  std::string data_;
  size_t head_ = 0;  // bytes at the front that were trimmed away
};

}  // namespace fernwick::pipeline
