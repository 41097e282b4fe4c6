#include "core/ini/unmarshal.h"

#include "core/duration.h"
#include "core/ini/size.h"
#include "core/log/log.h"
#include "core/regexp.h"
#include "core/strconv.h"
#include "core/timelayout.h"

namespace fernwick::core::ini {
namespace {

using fields::Field;
using fields::Record;
using fields::Scalar;
using fields::Shape;
using fields::Type;

template <typename T>
T& As(void* value) {
  return *static_cast<T*>(value);
}

// Stores a reader's result, or returns its error.
template <typename T, typename R>
Error Store(void* value, Result<R> parsed) {
  if (!parsed.ok()) return parsed.error();
  As<T>(value) = static_cast<T>(*parsed);
  return Error();
}

// Converts a non-empty text into a scalar.
Error ScalarFromText(std::string_view text, Scalar scalar, void* value) {
  switch (scalar) {
    case Scalar::kString:
      As<std::string>(value) = text;
      return Error();
    case Scalar::kBool:
      return Store<bool>(value, ParseBool(text));
    case Scalar::kInt:
      return Store<int32_t>(value, ParseInt(text, 0, 32));
    case Scalar::kInt64:
      return Store<int64_t>(value, ParseInt(text, 0, 64));
    case Scalar::kUint:
      return Store<uint32_t>(value, ParseUint(text, 0, 32));
    case Scalar::kUint64:
      return Store<uint64_t>(value, ParseUint(text, 0, 64));
    case Scalar::kDuration:
      return Store<Duration>(value, ParseDuration(text));
    case Scalar::kSize:
      return Store<Size>(value, ParseSize(text));
    case Scalar::kRegexp:
      return Store<Regexp>(value, Regexp::Compile(text));
    case Scalar::kZone:
      return Store<Zone>(value, Zone::Load(text));
  }
  return Error();
}

// An empty text gives the scalar's zero value; a zone has none and stays as it is.
Error ScalarFromMaybeEmptyText(std::string_view text, const Type& type, void* value) {
  if (!text.empty()) return ScalarFromText(text, type.scalar, value);
  if (type.scalar != Scalar::kZone) type.clear(value);
  return Error();
}

// Converts one text into a value of a section record (unmarshalFieldValue).
Error ValueFromText(std::string_view text, const Type& type, void* value) {
  switch (type.shape) {
    case Shape::kScalar:
      return ScalarFromMaybeEmptyText(text, type, value);
    case Shape::kOptional: {
      const Type& element = *type.element;
      if (element.shape != Shape::kScalar) {
        return Errorf(ErrorKind::kInvalid, "unsupported struct type='{}', kind='{}'", element.name,
                      element.kind);
      }
      const bool absent_when_empty = element.scalar == Scalar::kRegexp || element.scalar == Scalar::kZone;
      if (text.empty() && absent_when_empty) return Error();
      return ScalarFromMaybeEmptyText(text, element, type.emplace(value));
    }
    case Shape::kMap:
    case Shape::kRecord:
      break;
  }
  return Errorf(ErrorKind::kInvalid, "unsupported type='{}', kind='{}'", type.name, type.kind);
}

// Fills a key family from every key that begins with `prefix` (unmarshalFieldMap).
Error FillKeyFamily(const Values& values, std::string_view prefix, const Type& type, void* map) {
  for (const auto& [key, text] : values) {
    if (log::TraceEnabled()) log::Trace().Printf("k={}, fieldName={}", key, prefix);
    if (!std::string_view(key).starts_with(prefix)) continue;
    void* entry = type.at(map, std::string_view(key).substr(prefix.size()));
    type.element->clear(entry);
    FW_RETURN_IF_ERROR(ValueFromText(text, *type.element, entry));
  }
  return Error();
}

// Fills one field of a section record from the key `name` (unmarshalField).
Error FillField(const Values& values, const std::string& name, const Type& type, void* value) {
  if (type.shape == Shape::kMap) return FillKeyFamily(values, name, type, value);
  auto it = values.find(name);
  if (it == values.end()) {
    if (log::TraceEnabled()) log::Trace().Printf("{} don't have value", name);
    return Error();
  }
  return ValueFromText(it->second, type, value);
}

// Fills a section record from its keys (unmarshalValues).
Error FillSection(std::string_view section, const Values& values, const Record& record, void* target) {
  for (const Field& field : record.fields()) {
    if (field.embedded) {
      FW_RETURN_IF_ERROR(FillSection(section, values, field.type->record(), field.Of(target)));
      continue;
    }
    for (const std::string& name : field.IniNames()) {
      if (log::TraceEnabled()) log::Trace().Printf("handling fieldName={}", name);
      Error err = FillField(values, name, *field.type, field.Of(target));
      if (!err.ok()) return Wrap(err, "section [{}], key='{}'. Failed to parse. {}", section, name, err);
    }
  }
  return Error();
}

// Fills a section family: every section whose name begins with `prefix`.
Error FillSectionFamily(const Content& content, std::string_view prefix, const Type& type, void* map) {
  const Type& element = *type.element;
  if (element.shape != Shape::kRecord) {
    return Errorf(ErrorKind::kInvalid, "unsupported type='{}', kind='{}'", element.name, element.kind);
  }
  for (const auto& [section, values] : content.sections) {
    if (!std::string_view(section).starts_with(prefix)) continue;
    void* entry = type.at(map, std::string_view(section).substr(prefix.size()));
    element.clear(entry);
    FW_RETURN_IF_ERROR(FillSection(section, values, element.record(), entry));
  }
  return Error();
}

// Fills the section field from the first of its names that the content has. Returns whether one was.
Result<bool> FillSectionField(const Content& content, const std::string& name, const Type& type,
                              void* value) {
  const Values* values = content.Find(name);
  if (values == nullptr) {
    if (log::TraceEnabled()) log::Trace().Printf("Field={} does not have parsed content to be set", name);
    return false;
  }
  if (type.shape == Shape::kOptional) {
    FW_RETURN_IF_ERROR(FillSection(name, *values, type.element->record(), type.emplace(value)));
  } else {
    FW_RETURN_IF_ERROR(FillSection(name, *values, type.record(), value));
  }
  return true;
}

bool IsSectionShape(const Type& type) {
  return type.shape == Shape::kRecord ||
         (type.shape == Shape::kOptional && type.element->shape == Shape::kRecord);
}

}  // namespace

Error UnmarshalContent(const Content& content, const Record& record, void* target) {
  for (const Field& field : record.fields()) {
    const Type& type = *field.type;
    if (log::TraceEnabled()) log::Trace().Printf("Setting field={} kind={}", field.name, type.kind);
    for (const std::string& name : field.IniNames()) {
      if (log::TraceEnabled()) log::Trace().Printf("handling section {}", name);
      if (type.shape == Shape::kMap) {
        FW_RETURN_IF_ERROR(FillSectionFamily(content, name, type, field.Of(target)));
        break;  // a family uses its first name only
      }
      if (!IsSectionShape(type)) return Errorf(ErrorKind::kInvalid, "Unsupported kind {}", type.kind);
      Result<bool> filled = FillSectionField(content, name, type, field.Of(target));
      if (!filled.ok()) return filled.error();
      if (*filled) break;
    }
  }
  return Error();
}

}  // namespace fernwick::core::ini
