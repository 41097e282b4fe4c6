// Checks of programming contracts. A violation is a bug in the caller: the message, prefixed with the
// caller's file and line, goes to standard error and the process ends at once with status 2. Nothing
// catches it.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/contract/source_location.h"

namespace fernwick::core::contract {

// "<file>:<line>: <message>" for the given call site.
std::string wrapWithFile(std::string_view message, SourceLocation location);

[[noreturn]] void Violated(std::string_view message, SourceLocation location);

inline void True(bool condition, SourceLocation location = SourceLocation::Current()) {
  if (!condition) Violated("true expected", location);
}

namespace detail {

template <typename T>
bool IsNil(const T& v) {
  if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    return v == nullptr;
  } else if constexpr (requires { v.ok(); }) {
    return v.ok();  // a success core::Error is the absent error
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else {
    return !static_cast<bool>(v);  // smart pointers, functions
  }
}

template <typename T>
std::string Describe(const T& v);

template <typename T>
std::string Describe(const T& v) {
  if constexpr (requires {
                  v.has_value();
                  *v;
                }) {
    return Describe(*v);
  } else if constexpr (fmt::is_formattable<T>::value && !std::is_pointer_v<T>) {
    return fmt::format("{}", v);
  } else if constexpr (std::is_pointer_v<T>) {
    return fmt::format("{}", static_cast<const void*>(v));
  } else if constexpr (requires { v.get(); }) {
    return fmt::format("{}", static_cast<const void*>(v.get()));
  } else {
    return "value";
  }
}

}  // namespace detail

// A present value (pointer, smart pointer, function, optional) is required.
template <typename T>
void NotNil(const T& value, SourceLocation location = SourceLocation::Current()) {
  if (detail::IsNil(value)) Violated("not nil expected", location);
}

// An absent value (a null pointer, a success Error, an empty optional) is required.
template <typename T>
void Nil(const T& value, SourceLocation location = SourceLocation::Current()) {
  if (!detail::IsNil(value)) Violated("nil expected, have " + detail::Describe(value), location);
}

}  // namespace fernwick::core::contract
