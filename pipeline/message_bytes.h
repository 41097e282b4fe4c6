// The message of an event: bytes the event owns. Trimming either end moves a bound and copies nothing.
//
// The bytes are a string of their own, or lie in the event's own allocation behind it (a line an input read:
// one allocation for the event and its line, with spare room behind the line). Bytes of the second kind are
// copied into a string of their own when they are changed in place, released, or moved or copied into
// another message, so that a message never points into an event it does not belong to; Replace alone
// writes into that allocation, when the new bytes fit.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace fernwick::pipeline {

class Event;

class MessageBytes {
 public:
  MessageBytes() = default;
  MessageBytes(std::string bytes) : data_(std::move(bytes)) {}
  MessageBytes(std::string_view bytes) : data_(bytes) {}
  MessageBytes(const char* bytes) : data_(bytes) {}
  MessageBytes(const MessageBytes& other) : data_(other.view()) {}
  MessageBytes(MessageBytes&& other) noexcept { *this = std::move(other); }
  MessageBytes& operator=(const MessageBytes& other) {
    if (this != &other) *this = std::string(other.view());
    return *this;
  }
  MessageBytes& operator=(MessageBytes&& other) noexcept {
    if (this == &other) return *this;
    if (other.inner_ != nullptr) {
      data_.assign(other.view());
      head_ = 0;
    } else {
      data_ = std::move(other.data_);
      head_ = other.head_;
    }
    inner_ = nullptr;
    inner_size_ = inner_room_ = 0;
    other.Clear();
    return *this;
  }
  MessageBytes& operator=(std::string bytes) {
    data_ = std::move(bytes);
    head_ = 0;
    inner_ = nullptr;
    inner_size_ = inner_room_ = 0;
    return *this;
  }

  std::string_view view() const {
    return inner_ != nullptr ? std::string_view(inner_ + head_, inner_size_ - head_)
                             : std::string_view(data_).substr(head_);
  }
  size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }
  // How many allocated bytes lie behind the end of view(): a parser that reads past the end of its input
  // (simdjson) can read the bytes where they lie when there are enough.
  size_t spare() const {
    return inner_ != nullptr ? inner_room_ - inner_size_ : data_.capacity() - data_.size();
  }

  // The bytes become `text` (which may lie in them). Bytes in the event's allocation are overwritten where
  // `text` fits in their room, without allocating.
  void Replace(std::string_view text) {
    if (inner_ != nullptr && text.size() <= inner_room_) {
      if (!text.empty()) std::memmove(inner_, text.data(), text.size());
      head_ = 0;
      inner_size_ = text.size();
      return;
    }
    data_.assign(text);
    head_ = 0;
    inner_ = nullptr;
    inner_size_ = inner_room_ = 0;
  }

  // Drop n bytes from the front or the back (n at most size()).
  void RemovePrefix(size_t n) { head_ += n; }
  void RemoveSuffix(size_t n) {
    if (inner_ != nullptr) {
      inner_size_ -= n;
    } else {
      data_.resize(data_.size() - n);
    }
  }

  // The bytes as a string to change in place; a trimmed front is dropped from the storage first.
  std::string& mutable_string() {
    Own();
    return data_;
  }
  // Moves the bytes out; the message is empty afterwards.
  std::string Release() {
    Own();
    std::string out = std::move(data_);
    data_.clear();
    return out;
  }

  bool operator==(std::string_view other) const { return view() == other; }

 private:
  friend class Event;
  // The `n` bytes at `bytes`, in the allocation of the event that holds this message, with `room` bytes
  // (n or more) allocated from `bytes` on.
  void SetInner(char* bytes, size_t n, size_t room) {
    Clear();
    inner_ = bytes;
    inner_size_ = n;
    inner_room_ = room;
  }

  // The bytes in data_ alone, from its start.
  void Own() {
    if (inner_ != nullptr) {
      data_.assign(view());
      inner_ = nullptr;
      inner_size_ = inner_room_ = 0;
    } else if (head_ > 0) {
      data_.erase(0, head_);
    }
    head_ = 0;
  }
  void Clear() {
    data_.clear();
    head_ = 0;
    inner_ = nullptr;
    inner_size_ = inner_room_ = 0;
  }

  std::string data_;
  size_t head_ = 0;        // bytes at the front that were trimmed away
  char* inner_ = nullptr;  // the bytes, when they lie in the event's allocation
  size_t inner_size_ = 0;
  size_t inner_room_ = 0;  // allocated from inner_ on
};

}  // namespace fernwick::pipeline
