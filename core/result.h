// core::Result<T>: a value or an Error, shaped like std::expected (which g++ 12 offers only in C++23 mode and
// clang++ 14 cannot compile against libstdc++ 12).
//
//   core::Result<Config> r = Load(path);
//   if (!r.ok()) return core::Wrap(r.error(), "failed to load {}. {}", path, r.error());
//   Use(*r);
#pragma once

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.h"

namespace fernwick::core {

template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, Error>,
                "use core::Error for operations without a value");

 public:
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, Result> &&
                                                    !std::is_same_v<std::decay_t<U>, Error>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {
    if (std::get<1>(v_).ok()) Abort("core::Result built from a success Error");
  }

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return Checked(); }
  const T& value() const& { return const_cast<Result*>(this)->Checked(); }
  T&& value() && { return std::move(Checked()); }
  T& operator*() & { return Checked(); }
  const T& operator*() const& { return const_cast<Result*>(this)->Checked(); }
  T&& operator*() && { return std::move(Checked()); }
  T* operator->() { return &Checked(); }
  const T* operator->() const { return &const_cast<Result*>(this)->Checked(); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  // The error; success when the result holds a value.
  const Error& error() const noexcept {
    static const Error kSuccess;
    return ok() ? kSuccess : std::get<1>(v_);
  }

 private:
  [[noreturn]] static void Abort(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::_Exit(2);
  }
  T& Checked() {
    if (!ok()) Abort("core::Result: value() of an error");
    return std::get<0>(v_);
  }

  std::variant<T, Error> v_;
};

}  // namespace fernwick::core

// Returns the error of an expression yielding core::Error, when it is one.
#define FW_RETURN_IF_ERROR(expr)                \
  do {                                          \
    ::fernwick::core::Error fw_error_ = (expr); \
    if (!fw_error_.ok()) return fw_error_;      \
  } while (0)

#define FW_CONCAT_INNER(a, b) a##b
#define FW_CONCAT(a, b) FW_CONCAT_INNER(a, b)

// Declares `lhs` from the value of a core::Result expression, or returns its error:
//   FW_ASSIGN_OR_RETURN(auto file, OpenFile(path));
#define FW_ASSIGN_OR_RETURN(lhs, expr) FW_ASSIGN_OR_RETURN_IMPL(FW_CONCAT(fw_result_, __LINE__), lhs, expr)
#define FW_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return tmp.error();             \
  lhs = std::move(*tmp)
