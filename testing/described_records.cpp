#include "testing/described_records.h"

#include <gtest/gtest.h>

namespace fernwick::testing {

using core::fields::Field;
using core::fields::Shape;
using core::fields::Type;

namespace {

// The record that a value of this type holds, made in place when it is optional or a map entry.
void* ReachRecord(const Type& type, void* value, const Type*& record_type) {
  switch (type.shape) {
    case Shape::kRecord:
      record_type = &type;
      return value;
    case Shape::kOptional:
      return type.element->shape == Shape::kRecord
                 ? ReachRecord(*type.element, type.emplace(value), record_type)
                 : nullptr;
    case Shape::kMap:
      return type.element->shape == Shape::kRecord
                 ? ReachRecord(*type.element, type.at(value, ""), record_type)
                 : nullptr;
    case Shape::kScalar:
      return nullptr;
  }
  return nullptr;
}

}  // namespace

void ExpectDeclarationOrder(const core::fields::Record& record, void* object) {
  const char* previous = nullptr;
  std::string_view previous_name;
  for (const Field& field : record.fields()) {
    const char* at = static_cast<const char*>(field.Of(object));
    // An embedded base starts where the record does, as may the first member of a record.
    if (previous != nullptr && !field.embedded) {
      EXPECT_GT(at, previous) << record.name() << ": " << field.name << " is listed after " << previous_name;
    }
    if (!field.embedded) {
      previous = at;
      previous_name = field.name;
    }
    const Type* record_type = nullptr;
    if (void* inner = ReachRecord(*field.type, field.Of(object), record_type)) {
      ExpectDeclarationOrder(record_type->record(), inner);
    }
  }
}

}  // namespace fernwick::testing
