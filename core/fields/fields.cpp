/*
 * Walks described records through their field tables, without naming the C++ record types. Each
 * walk is a pair of functions that call each other: the public one goes over a record's fields and
 * hands each value's type and address to a helper, which switches on the shape and returns to the
 * public one for nested records. The name lookups split the comma-separated tags of a field.
 */
#include "core/fields/fields.h"

#include <fmt/format.h>

#include "core/contract/contract.h"
#include "core/strings.h"

namespace fernwick::core::fields {
namespace {

// The comma-separated names of a tag, in order.
std::vector<std::string_view> SplitNames(std::string_view tag) {
  // An empty tag would give one empty name, so both callers handle that case first.
  std::vector<std::string_view> names;
  while (true) {
    const size_t comma = tag.find(',');
    names.push_back(tag.substr(0, comma));
    if (comma == std::string_view::npos) return names;
    tag.remove_prefix(comma + 1);
  }
}

void OverrideValue(const Type& type, const void* from, void* to) {
  switch (type.shape) {
    case Shape::kOptional:
      // Copies the whole optional: an absent source leaves the target absent, and a target already
      // set is not merged inside.
      if (!type.is_set(to)) type.assign(to, from);
      return;
    case Shape::kMap:
      for (const std::string& key : type.keys(from)) {
        if (type.find(to, key) == nullptr) type.element->assign(type.at(to, key), type.find(from, key));
      }
      return;
    case Shape::kRecord:
      OverrideNotSet(type.record(), from, to);
      return;
    case Shape::kScalar:
      break;
  }
  contract::Violated("unexpected type", contract::SourceLocation::Current());
}

void MaskValue(const Type& type, bool secret, void* value) {
  switch (type.shape) {
    case Shape::kScalar:
      if (secret && type.scalar == Scalar::kString) {
        auto& text = *static_cast<std::string*>(value);
        if (!text.empty()) text = fmt::format("token-len-{}", text.size());
      }
      return;
    case Shape::kOptional:
      // The value is already present, so emplace creates nothing and only supplies a writable
      // pointer.
      if (type.is_set(value)) MaskValue(*type.element, secret, type.emplace(value));
      return;
    case Shape::kMap:
      for (const std::string& key : type.keys(value)) MaskValue(*type.element, secret, type.at(value, key));
      return;
    case Shape::kRecord:
      // The flag is not passed on: inside a record each field's own secret mark decides.
      MaskSecrets(type.record(), value);
      return;
  }
}

}  // namespace

std::vector<std::string> Field::IniNames() const {
  std::vector<std::string> names;
  if (ini.empty()) {
    names.push_back(AsciiLower(name));
  } else {
    for (std::string_view n : SplitNames(ini)) names.push_back(AsciiLower(n));
  }
  return names;
}

bool Field::AnswersTo(std::string_view setting) const {
  if (annotation.empty()) return EqualFoldAscii(name, setting);
  for (std::string_view n : SplitNames(annotation)) {
    if (EqualFoldAscii(n, setting)) return true;
  }
  return false;
}

void OverrideNotSet(const Record& record, const void* from, void* to) {
  for (const Field& f : record.fields()) OverrideValue(*f.type, f.Of(from), f.Of(to));
}

void MaskSecrets(const Record& record, void* value) {
  for (const Field& f : record.fields()) MaskValue(*f.type, f.secret, f.Of(value));
}

}  // namespace fernwick::core::fields
