// Checks of record descriptions (core/fields) for the tests of the packages that describe records.
#pragma once

#include "core/fields/fields.h"

namespace fernwick::testing {

// Expects the fields of `record` and of every record reachable from it to be listed in declaration order,
// each member once: member addresses within `object` must strictly increase. Optional records and map
// entries are made in `object` to reach them, so pass a scratch value.
void ExpectDeclarationOrder(const core::fields::Record& record, void* object);

template <core::fields::Described R>
void ExpectDeclarationOrder() {
  R scratch{};
  ExpectDeclarationOrder(R::Descriptor(), &scratch);
}

}  // namespace fernwick::testing
