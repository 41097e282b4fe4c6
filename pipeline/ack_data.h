// AckData: an event's position in the stream of its origin, in the origin's own terms (a file: the byte
// range of the line; the journal: the entry's cursor). Only the origin that made it reads it.
//
// Small trivially copyable values (at most kInlineSize bytes) are kept in place, so giving every line its
// position allocates nothing; any other value is kept in a std::any.
#pragma once

#include <any>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace fernwick::pipeline {

class AckData {
 public:
  static constexpr size_t kInlineSize = 24;

  AckData() = default;
  template <typename T>
  requires(!std::same_as<std::decay_t<T>, AckData>) AckData(T value) : type_(&Tag<T>::id) {
    if constexpr (kInline<T>) {
      ::new (static_cast<void*>(bytes_)) T(value);
    } else {
      other_ = std::move(value);
    }
  }

  bool has_value() const { return type_ != nullptr; }

  // The value, or nullptr when it holds none or one of another type.
  template <typename T>
  const T* get() const {
    if (type_ != &Tag<T>::id) return nullptr;
    if constexpr (kInline<T>) {
      return std::launder(reinterpret_cast<const T*>(bytes_));
    } else {
      return std::any_cast<T>(&other_);
    }
  }
  template <typename T>
  T* get() {
    return const_cast<T*>(std::as_const(*this).get<T>());
  }

 private:
  template <typename T>
  static constexpr bool kInline =
      std::is_trivially_copyable_v<T> && sizeof(T) <= kInlineSize && alignof(T) <= 8;
  // One address per type names the type held.
  template <typename T>
  struct Tag {
    static constexpr char id = 0;
  };

  const void* type_ = nullptr;
  alignas(8) unsigned char bytes_[kInlineSize] = {};
  std::any other_;
};

}  // namespace fernwick::pipeline
