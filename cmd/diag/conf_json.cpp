#include "cmd/diag/conf_json.h"

#include <fmt/format.h>

#include "core/fields/fields.h"
#include "core/ini/size.h"
#include "core/json/json.h"

namespace fernwick::cmd::diag {
namespace {

using core::fields::Field;
using core::fields::Record;
using core::fields::Scalar;
using core::fields::Shape;
using core::fields::Type;

std::string Mask(size_t length) { return fmt::format("token-len-{}", length); }

void Indent(int depth, std::string& out) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void EncodeText(std::string_view text, std::string& out) {
  std::string encoded;
  core::json::EncodeString(text, encoded);
  for (const char c : encoded) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
}

void EncodeRecord(const Record& record, const void* value, int depth, std::string& out);

void EncodeScalar(Scalar scalar, const void* value, std::string& out) {
  switch (scalar) {
    case Scalar::kString:
      EncodeText(MaskURLUserInfo(*static_cast<const std::string*>(value)), out);
      return;
    case Scalar::kBool:
      out += *static_cast<const bool*>(value) ? "true" : "false";
      return;
    case Scalar::kInt:
      out += std::to_string(*static_cast<const int32_t*>(value));
      return;
    case Scalar::kInt64:
      out += std::to_string(*static_cast<const int64_t*>(value));
      return;
    case Scalar::kUint:
      out += std::to_string(*static_cast<const uint32_t*>(value));
      return;
    case Scalar::kUint64:
      out += std::to_string(*static_cast<const uint64_t*>(value));
      return;
    case Scalar::kDuration:
      out += std::to_string(static_cast<const core::Duration*>(value)->count());
      return;
    case Scalar::kSize:
      out += std::to_string(static_cast<const core::ini::Size*>(value)->bytes());
      return;
    case Scalar::kRegexp:
    case Scalar::kZone:
      out += "{}";
      return;
  }
}

void EncodeValue(const Type& type, const void* value, int depth, std::string& out) {
  switch (type.shape) {
    case Shape::kScalar:
      EncodeScalar(type.scalar, value, out);
      return;
    case Shape::kOptional: {
      const void* held = type.get(value);
      if (held == nullptr) {
        out += "null";
      } else {
        EncodeValue(*type.element, held, depth, out);
      }
      return;
    }
    case Shape::kMap: {
      const std::vector<std::string> keys = type.keys(value);
      if (keys.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (size_t i = 0; i < keys.size(); i++) {
        if (i > 0) out += ',';
        Indent(depth + 1, out);
        EncodeText(keys[i], out);
        out += ": ";
        EncodeValue(*type.element, type.find(value, keys[i]), depth + 1, out);
      }
      Indent(depth, out);
      out += '}';
      return;
    }
    case Shape::kRecord:
      EncodeRecord(type.record(), value, depth, out);
      return;
  }
}

// The members of a record, embedded records inline; `first` tells whether a member was written yet.
void EncodeMembers(const Record& record, const void* value, int depth, bool& first, std::string& out) {
  for (const Field& f : record.fields()) {
    if (f.embedded) {
      EncodeMembers(f.type->record(), f.Of(value), depth, first, out);
      continue;
    }
    if (!first) out += ',';
    first = false;
    Indent(depth + 1, out);
    EncodeText(f.name, out);
    out += ": ";
    EncodeValue(*f.type, f.Of(value), depth + 1, out);
  }
}

void EncodeRecord(const Record& record, const void* value, int depth, std::string& out) {
  out += '{';
  bool first = true;
  EncodeMembers(record, value, depth, first, out);
  if (first) {
    out += '}';
    return;
  }
  Indent(depth, out);
  out += '}';
}

}  // namespace

std::string MaskURLUserInfo(std::string_view text) {
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  const size_t authority = scheme_end + 3;
  const size_t authority_end = text.find_first_of("/?#", authority);
  const std::string_view host_part = text.substr(authority, authority_end - authority);
  const size_t at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, authority)) + Mask(at) + std::string(text.substr(authority + at));
}

std::string EncodeMaskedConfiguration(const configuration::Configuration& configuration) {
  configuration::Configuration masked = configuration;
  core::fields::MaskSecrets(masked);
  std::string out;
  EncodeRecord(configuration::Configuration::Descriptor(), &masked, 0, out);
  return out;
}

}  // namespace fernwick::cmd::diag
