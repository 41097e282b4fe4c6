#include "pipeline/input/annotations.h"

#include <array>
#include <span>
#include <vector>

#include "core/duration.h"
#include "core/ini/size.h"
#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "core/regexp.h"
#include "core/strconv.h"
#include "core/strings.h"
#include "core/timelayout.h"

namespace fernwick::pipeline::input {
namespace {

using core::fields::Field;
using core::fields::Record;
using core::fields::Scalar;
using core::fields::Shape;
using core::fields::Type;

constexpr std::string_view kUsagePrefix = "annotations_usage_";
constexpr std::string_view kUnknownUsage = "unknown";

// The key and value being applied, for the warnings: the path is the key without prefix and container; the
// object is the pod, container or namespace whose key it is.
struct KeyText {
  std::string_view path;
  std::string_view value;
  std::string_view object;
};

// The warnings name the object first, as a component's lines do, so that their own text stays as it is.
core::log::Logger Warnings(const KeyText& k) {
  return core::log::WithPrefix(k.object.empty() ? std::string() : fmt::format("{} - ", k.object));
}
void WarnInvalid(const KeyText& k) { Warnings(k).Warn().Printf("invalid annotation {}={}", k.path, k.value); }
void WarnInvalid(const KeyText& k, const core::Error& err) {
  Warnings(k).Warn().Printf("invalid annotation {}={}. {}", k.path, k.value, err);
}

// Index, source, sourcetype and host, wherever a definition sets them.
bool IsRouting(const Field* field) {
  for (const Record* record : {&DefinitionEventAnnotations::Descriptor(), &DefinitionOverridePattern::Descriptor()}) {
    for (const Field& f : record->fields()) {
      if (&f == field) return f.name != "Match";
    }
  }
  return false;
}

// C0 controls, DEL and the C1 controls (U+0080..U+009F, 0xC2 0x80..0x9F in UTF-8): no index, source or host
// name holds one, and each would travel with every event of the object.
bool HasControlCharacter(std::string_view value) {
  for (size_t i = 0; i < value.size(); i++) {
    const auto c = static_cast<unsigned char>(value[i]);
    const auto next = i + 1 < value.size() ? static_cast<unsigned char>(value[i + 1]) : 0;
    if (c < 0x20 || c == 0x7f || (c == 0xc2 && next >= 0x80 && next <= 0x9f)) return true;
  }
  return false;
}

// "dev.fernwick" for "fernwick.dev".
std::string Reversed(std::string_view domain) {
  std::string out;
  while (!domain.empty()) {
    const size_t dot = domain.rfind('.');
    if (!out.empty()) out += '.';
    if (dot == std::string_view::npos) {
      out += domain;
      break;
    }
    out += domain.substr(dot + 1);
    domain = domain.substr(0, dot);
  }
  return out;
}

// One part of a path: a field name, and the map entry's name after the first ".".
struct Part {
  std::string_view name;
  std::string_view key;
  bool has_key = false;
};

Part SplitPart(std::string_view part) {
  const size_t dot = part.find('.');
  if (dot == std::string_view::npos) return {part, {}, false};
  return {part.substr(0, dot), part.substr(dot + 1), true};
}

// The field of `record` (embedded records searched in place) that a setting name answers to, and the
// object it is a member of.
struct Found {
  const Field* field = nullptr;
  void* owner = nullptr;
};

Found FindField(const Record& record, void* object, std::string_view name) {
  for (const Field& f : record.fields()) {
    if (f.embedded) {
      const Found inner = FindField(f.type->record(), f.Of(object), name);
      if (inner.field != nullptr) return inner;
      continue;
    }
    if (f.AnswersTo(name)) return {&f, object};
  }
  return {};
}

// Stores a parsed value into a leaf (an optional or a plain scalar); a failed parse leaves it as it was.
template <typename T, typename R>
core::Error Put(const Type& type, void* leaf, core::Result<R> parsed) {
  if (!parsed.ok()) return parsed.error();
  void* slot = type.shape == Shape::kOptional ? type.emplace(leaf) : leaf;
  *static_cast<T*>(slot) = static_cast<T>(std::move(*parsed));
  return {};
}

// Parses `text` into the leaf; with `non_negative`, a negative duration is refused and the leaf stays as
// it was.
core::Error ParseLeaf(const Type& type, void* leaf, std::string_view text, bool non_negative) {
  const Type& scalar = type.shape == Shape::kOptional ? *type.element : type;
  if (non_negative && scalar.scalar == Scalar::kDuration) {
    core::Result<core::Duration> parsed = core::ParseDuration(text);
    if (parsed.ok() && *parsed < core::Duration::zero()) {
      return core::Errorf(core::ErrorKind::kInvalid, "a negative duration is not allowed here");
    }
    return Put<core::Duration>(type, leaf, std::move(parsed));
  }
  switch (scalar.scalar) {
    case Scalar::kString:
      return Put<std::string>(type, leaf, core::Result<std::string>(std::string(text)));
    case Scalar::kBool:
      return Put<bool>(type, leaf, core::ParseBool(text));
    case Scalar::kInt:
      return Put<int32_t>(type, leaf, core::ParseInt(text, 10, 32));
    case Scalar::kInt64:
      return Put<int64_t>(type, leaf, core::ParseInt(text, 10, 64));
    case Scalar::kUint:
      return Put<uint32_t>(type, leaf, core::ParseUint(text, 10, 32));
    case Scalar::kUint64:
      return Put<uint64_t>(type, leaf, core::ParseUint(text, 10, 64));
    case Scalar::kDuration:
      return Put<core::Duration>(type, leaf, core::ParseDuration(text));
    case Scalar::kSize:
      return Put<core::ini::Size>(type, leaf, core::ini::ParseSize(text));
    case Scalar::kRegexp:
      return Put<core::Regexp>(type, leaf, core::Regexp::Compile(text));
    case Scalar::kZone:
      // Only names of the time-zone database: a path names no zone.
      return Put<core::Zone>(type, leaf, core::Zone::Load(text));
  }
  return core::Errorf(core::ErrorKind::kInvalid, "unsupported type {}", scalar.name);
}

// How many parts of the path named a setting (the leaf included); 0 when they named none.
size_t AssignStruct(const Record& record, void* object, std::span<const std::string_view> parts, size_t at,
                    const KeyText& k) {
  if (at == parts.size()) {
    WarnInvalid(k);
    return 0;
  }
  const Part part = SplitPart(parts[at]);
  const Found found = FindField(record, object, part.name);
  if (found.field == nullptr) {
    WarnInvalid(k);
    return 0;
  }
  const Type& type = *found.field->type;
  void* member = found.field->Of(found.owner);
  switch (type.shape) {
    case Shape::kMap: {
      // The entry is made before the rest is applied, and stays even when the rest is bad.
      void* entry = type.at(member, part.key);
      if (type.element->shape != Shape::kRecord) {
        WarnInvalid(k);
        return 0;
      }
      return AssignStruct(type.element->record(), entry, parts, at + 1, k);
    }
    case Shape::kRecord:
      if (part.has_key) {
        WarnInvalid(k);
        return 0;
      }
      return AssignStruct(type.record(), member, parts, at + 1, k);
    case Shape::kOptional:
      if (type.element->shape != Shape::kScalar) break;
      [[fallthrough]];
    case Shape::kScalar:
      if (part.has_key) {
        WarnInvalid(k);
        return 0;
      }
      if (IsRouting(found.field) && k.value.size() > kMaxRoutingValue) {
        WarnInvalid(k, core::Errorf(core::ErrorKind::kInvalid, "value is longer than {} bytes", kMaxRoutingValue));
        return at + 1;
      }
      if (IsRouting(found.field) && HasControlCharacter(k.value)) {
        WarnInvalid(k, core::Error("value holds a control character", core::ErrorKind::kInvalid));
        return at + 1;
      }
      if (core::Error err = ParseLeaf(type, member, k.value, found.field->non_negative); !err.ok()) {
        WarnInvalid(k, err);
      }
      return at + 1;  // parts after the leaf are ignored
  }
  WarnInvalid(k);
  return 0;
}

// The usage counter of a key: its setting's parts lower-cased without map entry names, so that only the
// settings there are (and one counter for everything else) can ever be counted, whatever users write.
void CountUsage(std::span<const std::string_view> setting_parts) {
  std::string name(kUsagePrefix);
  if (setting_parts.empty()) {
    name += kUnknownUsage;
  } else {
    for (size_t i = 0; i < setting_parts.size(); i++) {
      std::string_view part = setting_parts[i];
      const size_t dot = part.find('.');
      if (dot != std::string_view::npos && dot != 0) part = part.substr(0, dot);
      if (i > 0) name += '_';
      name += core::AsciiLower(part);
    }
  }
  core::metrics::GetCounter(name)->Increment();
}

std::vector<std::string_view> SplitDashes(std::string_view path) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t dash = path.find('-');
    parts.push_back(path.substr(0, dash));
    if (dash == std::string_view::npos) return parts;
    path.remove_prefix(dash + 1);
  }
}

void Assign(std::map<std::string, Definition>& result, const std::array<std::string, 4>& prefixes,
            std::string_view key, std::string_view value, std::string_view object) {
  std::string_view rest;
  bool ours = false;
  for (const std::string& prefix : prefixes) {
    if (key.starts_with(prefix)) {
      rest = key.substr(prefix.size());
      ours = true;
      break;
    }
  }
  if (!ours) return;

  std::string_view container;
  std::string_view path = rest;
  if (const size_t split = rest.find("--"); split != std::string_view::npos) {
    container = rest.substr(0, split);
    path = rest.substr(split + 2);
  }
  Definition& definition = result[std::string(container)];

  const std::vector<std::string_view> parts = SplitDashes(path);
  const size_t named = AssignStruct(Definition::Descriptor(), &definition, parts, 0, KeyText{path, value, object});
  CountUsage(std::span<const std::string_view>(parts).first(named));
}

}  // namespace

std::array<std::string, 4> AnnotationPrefixes(std::string_view subdomain) {
  const std::string domain(kAnnotationDomain);
  const std::string reversed = Reversed(kAnnotationDomain);
  const std::string reserved(kReservedSubdomain);
  const std::string sub(subdomain);
  return {
      reserved + "." + domain + "/",
      reversed + "." + reserved + ".",
      sub.empty() ? domain + "/" : sub + "." + domain + "/",
      sub.empty() ? reversed + "." : reversed + "." + sub + ".",
  };
}

std::map<std::string, Definition> ParseAnnotations(const std::map<std::string, std::string>& annotations,
                                                   std::string_view subdomain, std::string_view named) {
  std::map<std::string, Definition> result;
  result.try_emplace("");
  const std::array<std::string, 4> prefixes = AnnotationPrefixes(subdomain);
  for (const auto& [key, value] : annotations) Assign(result, prefixes, key, value, named);

  Definition& object = result.at("");
  object.Normalize();
  for (auto& [name, definition] : result) {
    if (name.empty()) continue;
    definition.Normalize();
    object.OverrideNotSet(definition);
  }
  return result;
}

}  // namespace fernwick::pipeline::input
