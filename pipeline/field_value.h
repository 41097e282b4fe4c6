// The value of one event field: a small closed set of kinds, never a JSON tree.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.h"

namespace fernwick::pipeline {

// A list of texts, shared between field sets after Clone or Merge and therefore never changed in place.
using TextList = std::shared_ptr<const std::vector<std::string>>;

class FieldValue {
 public:
  using Variant =
      std::variant<std::monostate, std::string, TextList, core::Time, int64_t, uint64_t, double, bool>;

  FieldValue() = default;  // absent; written as "<nil>"
  FieldValue(std::string v) : v_(std::move(v)) {}
  FieldValue(std::string_view v) : v_(std::string(v)) {}
  FieldValue(const char* v) : v_(std::string(v)) {}
  FieldValue(std::vector<std::string> v)
      : v_(std::make_shared<const std::vector<std::string>>(std::move(v))) {}
  // A shared list; an absent one is stored as an empty list, so a stored list is never absent.
  FieldValue(TextList v);
  FieldValue(core::Time v) : v_(v) {}
  template <std::signed_integral T>
  FieldValue(T v) : v_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FieldValue(T v) : v_(static_cast<uint64_t>(v)) {}
  FieldValue(double v) : v_(v) {}
  FieldValue(float v) : v_(static_cast<double>(v)) {}
  FieldValue(bool v) : v_(v) {}

  const Variant& variant() const { return v_; }
  bool absent() const { return std::holds_alternative<std::monostate>(v_); }
  // The text, or nullptr when the value is of another kind.
  const std::string* text() const { return std::get_if<std::string>(&v_); }
  // The list of texts, or nullptr when the value is of another kind.
  const std::vector<std::string>* texts() const {
    const TextList* l = std::get_if<TextList>(&v_);
    return l ? l->get() : nullptr;
  }
  const TextList* shared_texts() const { return std::get_if<TextList>(&v_); }

  // Appends the value as a JSON value the way outputs send fields: always a JSON string (numbers and
  // booleans in quotes), except a list of texts, which is an array of strings. A time is its Unix time in
  // seconds with six decimals.
  void AppendJson(std::string& out) const;
  // The default text form, as messages print the value: texts as they are, integers in decimal, floats in
  // the shortest form, booleans as true or false, absent as <nil>, a list as [a b], a time in RFC 3339.
  std::string String() const;

  bool operator==(const FieldValue& other) const;

 private:
  Variant v_;
};

}  // namespace fernwick::pipeline
