/*
 * Turns a definition into lines of "key = value" and writes them to standard output.
 * DefinitionText masks the secrets in a copy, then Walk goes through the copy by its field
 * descriptors, building each key from the path of enclosing records and each value with
 * ScalarText. PrintOut is the one place that writes.
 */
#include "cmd/describer/dump.h"

#include <cstdio>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/fields/fields.h"
#include "core/ini/size.h"
#include "core/regexp.h"
#include "core/strings.h"
#include "core/timelayout.h"

namespace fernwick::cmd::describer {
namespace {

using core::fields::Field;
using core::fields::Record;
using core::fields::Scalar;
using core::fields::Shape;
using core::fields::Type;

// The pointer carries no type, so value must point to an object of exactly the type that scalar
// names.
std::string ScalarText(Scalar scalar, const void* value) {
  switch (scalar) {
    case Scalar::kString:
      return *static_cast<const std::string*>(value);
    case Scalar::kBool:
      return *static_cast<const bool*>(value) ? "true" : "false";
    case Scalar::kInt:
      return std::to_string(*static_cast<const int32_t*>(value));
    case Scalar::kInt64:
      return std::to_string(*static_cast<const int64_t*>(value));
    case Scalar::kUint:
      return std::to_string(*static_cast<const uint32_t*>(value));
    case Scalar::kUint64:
      return std::to_string(*static_cast<const uint64_t*>(value));
    case Scalar::kDuration:
      return core::FormatDuration(*static_cast<const core::Duration*>(value));
    case Scalar::kSize:
      return std::to_string(static_cast<const core::ini::Size*>(value)->bytes());
    case Scalar::kRegexp:
      return static_cast<const core::Regexp*>(value)->String();
    case Scalar::kZone:
      return static_cast<const core::Zone*>(value)->name();
  }
  return {};
}

// A path of "prometheus.metrics" and the last part "password" give "prometheus.metrics-password".
std::string Key(const std::vector<std::string>& path, std::string_view last) {
  std::string key;
  for (const std::string& part : path) key.append(part).append("-");
  return key + std::string(last);
}

void Walk(const Record& record, const void* value, std::vector<std::string>& path, std::string& out) {
  for (const Field& f : record.fields()) {
    const void* member = f.Of(value);
    // An embedded record adds no part to the path, so its fields print as if they belonged to the
    // enclosing record.
    if (f.embedded) {
      Walk(f.type->record(), member, path, out);
      continue;
    }
    const std::string name = core::AsciiLower(f.name);
    const Type& type = *f.type;
    switch (type.shape) {
      case Shape::kRecord:
        path.push_back(name);
        Walk(type.record(), member, path, out);
        path.pop_back();
        break;
      case Shape::kMap:
        for (const std::string& key : type.keys(member)) {
          // Each entry gets its map key after a dot, and the pop below must match this push, or
          // later keys would carry the entry's name.
          path.push_back(name + "." + key);
          Walk(type.element->record(), type.find(member, key), path, out);
          path.pop_back();
        }
        break;
      case Shape::kOptional: {
        // Null when the optional is unset; the line is still printed, with nothing after the
        // equals sign.
        const void* held = type.get(member);
        out.append(Key(path, name)).append(" = ");
        if (held != nullptr) out.append(ScalarText(type.element->scalar, held));
        out += '\n';
        break;
      }
      case Shape::kScalar:
        out.append(Key(path, name)).append(" = ").append(ScalarText(type.scalar, member)).append("\n");
        break;
    }
  }
}

}  // namespace

std::string DefinitionText(const pipeline::Definition& definition) {
  // Masking overwrites values, so it works on a copy and the caller's definition keeps its
  // secrets.
  pipeline::Definition masked = definition;
  core::fields::MaskSecrets(masked);
  std::string out;
  std::vector<std::string> path;
  Walk(pipeline::Definition::Descriptor(), &masked, path, out);
  return out;
}

void dumpDefinition(const pipeline::Definition& definition) { PrintOut(DefinitionText(definition)); }

void PrintOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Standard output to a pipe or file is buffered, so without the flush the text could appear
  // after later messages on standard error.
  std::fflush(stdout);
}

}  // namespace fernwick::cmd::describer
