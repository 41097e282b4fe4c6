// Field descriptors: one description per settings record, read by every generic walk over settings (INI
// unmarshalling, Definition inheritance, annotation parsing, describe printing, masking of secrets). A record
// is described once, in the .cpp file next to its struct, by a static member function `Descriptor()`:
//
//   // header
//   struct Configuration_PipeJoinPattern {
//     bool Disabled = false;
//     std::map<std::string, core::Regexp> MatchRegex;  // a key family: matchRegex.<field>
//     std::optional<core::Regexp> PatternRegex;
//
//     static const core::fields::Record& Descriptor();
//   };
//
//   // .cpp
//   const core::fields::Record& Configuration_PipeJoinPattern::Descriptor() {
//     using T = Configuration_PipeJoinPattern;
//     using F = core::fields::For<T>;
//     static constexpr core::fields::Field kFields[] = {
//         F::Member<&T::Disabled>("Disabled"),
//         F::Member<&T::MatchRegex>("MatchRegex").Ini("matchRegex."),
//         F::Member<&T::PatternRegex>("PatternRegex"),
//     };
//     static constexpr core::fields::Record kRecord("Configuration_PipeJoinPattern", kFields);
//     return kRecord;
//   }
//
// Fields are listed in declaration order; the name is the member's name as written. Options of a field:
//   .Ini("a,b")         the INI keys (or section names) it answers to, in turn; default: its name lower-cased
//   .Annotation("a,b")  the annotation names it answers to instead of its name
//   .Secret()           a credential: printed and archived only masked, never logged
//   .NonNegative()      a duration that annotations may not set below zero
// A base class whose fields count as the record's own (an embedded record) is described with
// F::Embedded<Base>("Base").
//
// Member types are built from: the scalars std::string, bool, int, int64_t, uint32_t, uint64_t,
// core::Duration, ini::Size, core::Regexp, core::Zone; std::optional<V> (absent = not set); std::map of
// std::string to V (a family of keys or sections, or named entries); and described records. Anything else
// does not compile. Descriptions are constant data: describing a record costs nothing at start-up.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/clock.h"

namespace fernwick::core {
class Regexp;
class Zone;
}  // namespace fernwick::core

namespace fernwick::core::fields {

class Record;

enum class Shape : uint8_t {
  kScalar,    // one of the scalar kinds
  kOptional,  // std::optional of the element type
  kMap,       // std::map from text to the element type
  kRecord,    // a described record
};

enum class Scalar : uint8_t {
  kString,
  kBool,
  kInt,
  kInt64,
  kUint,
  kUint64,
  kDuration,
  kSize,
  kRegexp,
  kZone
};

// What the walks need to know about a member's C++ type, with the operations they use on a value of it.
// Values are passed as untyped pointers; the walks cast scalars by `scalar` and reach everything else
// through these functions.
struct Type {
  Shape shape;
  Scalar scalar;              // kScalar
  const Type* element;        // kOptional, kMap
  const Record& (*record)();  // kRecord
  std::string_view name;      // "string", "bool", ..., "Duration", "Size", "Regexp", "Zone" or the record's
  std::string_view kind;      // the coarse kind for messages: "string", "int64", "ptr", "map", "struct"
  void (*assign)(void* to, const void* from);  // *to = *from
  void (*clear)(void* value);                  // *value = a fresh value
  bool (*is_set)(const void* value);           // optional: present; map: not empty; others: true

  // kOptional
  const void* (*get)(const void* optional);  // the held value, or nullptr when absent
  void* (*emplace)(void* optional);          // the held value, made (empty) when absent

  // kMap
  std::vector<std::string> (*keys)(const void* map);           // ascending
  const void* (*find)(const void* map, std::string_view key);  // nullptr when missing
  void* (*at)(void* map, std::string_view key);                // the entry, made (empty) when missing
};

// One member of a record.
struct Field {
  std::string_view name;
  std::string_view ini;         // comma-separated INI names; empty: the name lower-cased
  std::string_view annotation;  // comma-separated annotation names; empty: the name
  bool embedded = false;        // a base record whose fields count as this record's own
  bool secret = false;
  bool non_negative = false;
  const Type* type = nullptr;
  void* (*member)(void* record) = nullptr;

  constexpr Field Ini(std::string_view names) const {
    Field f = *this;
    f.ini = names;
    return f;
  }
  constexpr Field Annotation(std::string_view names) const {
    Field f = *this;
    f.annotation = names;
    return f;
  }
  constexpr Field Secret() const {
    Field f = *this;
    f.secret = true;
    return f;
  }
  constexpr Field NonNegative() const {
    Field f = *this;
    f.non_negative = true;
    return f;
  }

  void* Of(void* record) const { return member(record); }
  const void* Of(const void* record) const { return member(const_cast<void*>(record)); }

  // The INI names, lower-cased, in the order written.
  std::vector<std::string> IniNames() const;
  // Whether an annotation setting name (any case) names this field: one of its annotation names when it
  // has them, else its name.
  bool AnswersTo(std::string_view setting) const;
};

// The description of one record type: its name and its fields in declaration order.
class Record {
 public:
  template <size_t N>
  constexpr Record(std::string_view name, const Field (&fields)[N]) : name_(name), fields_(fields, N) {}

  std::string_view name() const { return name_; }
  std::span<const Field> fields() const { return fields_; }

 private:
  std::string_view name_;
  std::span<const Field> fields_;
};

// Byte counts written with units are a scalar kind of their own ("Size"). ini::Size says it is one by
// specializing this, so that describing records needs nothing of the INI reader.
template <typename V>
struct IsByteSize : std::false_type {};

template <typename T>
concept Described = requires {
  { T::Descriptor() } -> std::same_as<const Record&>;
};

namespace detail {

template <typename T>
struct MemberTraits;
template <typename C, typename V>
struct MemberTraits<V C::*> {
  using Class = C;
  using Value = V;
};

template <typename V>
struct IsOptional : std::false_type {};
template <typename V>
struct IsOptional<std::optional<V>> : std::true_type {};
template <typename V>
struct IsTextMap : std::false_type {};
template <typename V>
struct IsTextMap<std::map<std::string, V>> : std::true_type {};

template <typename V>
constexpr Type MakeType();

template <typename V>
inline constexpr Type kTypeOf = MakeType<V>();

constexpr std::string_view ScalarName(Scalar s) {
  switch (s) {
    case Scalar::kString:
      return "string";
    case Scalar::kBool:
      return "bool";
    case Scalar::kInt:
      return "int";
    case Scalar::kInt64:
      return "int64";
    case Scalar::kUint:
      return "uint";
    case Scalar::kUint64:
      return "uint64";
    case Scalar::kDuration:
      return "Duration";
    case Scalar::kSize:
      return "Size";
    case Scalar::kRegexp:
      return "Regexp";
    case Scalar::kZone:
      return "Zone";
  }
  return "";
}

template <typename V>
constexpr Scalar ScalarOf() {
  if constexpr (std::is_same_v<V, std::string>)
    return Scalar::kString;
  else if constexpr (std::is_same_v<V, bool>)
    return Scalar::kBool;
  else if constexpr (std::is_same_v<V, int32_t>)
    return Scalar::kInt;
  else if constexpr (std::is_same_v<V, int64_t>)
    return Scalar::kInt64;
  else if constexpr (std::is_same_v<V, uint32_t>)
    return Scalar::kUint;
  else if constexpr (std::is_same_v<V, uint64_t>)
    return Scalar::kUint64;
  else if constexpr (std::is_same_v<V, Duration>)
    return Scalar::kDuration;
  else if constexpr (IsByteSize<V>::value)
    return Scalar::kSize;
  else if constexpr (std::is_same_v<V, Regexp>)
    return Scalar::kRegexp;
  else if constexpr (std::is_same_v<V, Zone>)
    return Scalar::kZone;
  else
    static_assert(sizeof(V) == 0, "this member type cannot be described");
}

template <typename V>
constexpr std::string_view ScalarKind() {
  if constexpr (std::is_same_v<V, std::string>)
    return "string";
  else if constexpr (std::is_same_v<V, bool>)
    return "bool";
  else if constexpr (std::is_same_v<V, int32_t>)
    return "int";
  else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, Duration>)
    return "int64";
  else if constexpr (std::is_same_v<V, uint32_t>)
    return "uint";
  else if constexpr (std::is_same_v<V, uint64_t> || IsByteSize<V>::value)
    return "uint64";
  else
    return "struct";
}

template <typename V>
constexpr Type MakeType() {
  Type t{};
  t.assign = [](void* to, const void* from) { *static_cast<V*>(to) = *static_cast<const V*>(from); };
  t.clear = [](void* value) { *static_cast<V*>(value) = V(); };
  t.is_set = [](const void*) { return true; };
  if constexpr (IsOptional<V>::value) {
    using E = typename V::value_type;
    t.shape = Shape::kOptional;
    t.element = &kTypeOf<E>;
    t.name = "ptr";
    t.kind = "ptr";
    t.is_set = [](const void* v) { return static_cast<const V*>(v)->has_value(); };
    t.get = [](const void* v) -> const void* {
      const V& o = *static_cast<const V*>(v);
      return o ? &*o : nullptr;
    };
    t.emplace = [](void* v) -> void* {
      V& o = *static_cast<V*>(v);
      if (!o) o.emplace();
      return &*o;
    };
  } else if constexpr (IsTextMap<V>::value) {
    using E = typename V::mapped_type;
    t.shape = Shape::kMap;
    t.element = &kTypeOf<E>;
    t.name = "map";
    t.kind = "map";
    t.is_set = [](const void* v) { return !static_cast<const V*>(v)->empty(); };
    t.keys = [](const void* v) {
      std::vector<std::string> keys;
      for (const auto& [key, value] : *static_cast<const V*>(v)) keys.push_back(key);
      return keys;
    };
    t.find = [](const void* v, std::string_view key) -> const void* {
      const V& m = *static_cast<const V*>(v);
      auto it = m.find(std::string(key));
      return it == m.end() ? nullptr : &it->second;
    };
    t.at = [](void* v, std::string_view key) -> void* { return &(*static_cast<V*>(v))[std::string(key)]; };
  } else if constexpr (Described<V>) {
    t.shape = Shape::kRecord;
    t.record = &V::Descriptor;
    t.name = "struct";
    t.kind = "struct";
  } else {
    t.shape = Shape::kScalar;
    t.scalar = ScalarOf<V>();
    t.name = ScalarName(t.scalar);
    t.kind = ScalarKind<V>();
  }
  return t;
}

}  // namespace detail

// The type description of a member type.
template <typename V>
constexpr const Type& TypeOf() {
  return detail::kTypeOf<V>;
}

// The field makers of record R.
template <typename R>
struct For {
  // A member of R (or of a base of R) by its pointer: For<R>::Member<&R::Index>("Index").
  template <auto M>
  static constexpr Field Member(std::string_view name) {
    using Traits = detail::MemberTraits<decltype(M)>;
    static_assert(std::is_base_of_v<typename Traits::Class, R>, "the member belongs to another record");
    Field f;
    f.name = name;
    f.type = &detail::kTypeOf<typename Traits::Value>;
    f.member = [](void* record) -> void* { return &(static_cast<R*>(record)->*M); };
    return f;
  }

  // A described base class of R whose fields count as R's own.
  template <typename Base>
  static constexpr Field Embedded(std::string_view name) {
    static_assert(std::is_base_of_v<Base, R> && Described<Base>);
    Field f;
    f.name = name;
    f.embedded = true;
    f.type = &detail::kTypeOf<Base>;
    f.member = [](void* record) -> void* { return static_cast<Base*>(static_cast<R*>(record)); };
    return f;
  }
};

// Fills every setting that `to` leaves unset from `from`, walking both records field by field: an absent
// optional takes the other's value, a map gains the entries it lacks (an entry both have stays whole), a
// record is walked in turn. A plain scalar member is a programming error ("unexpected type").
void OverrideNotSet(const Record& record, const void* from, void* to);

template <Described R>
void OverrideNotSet(const R& from, R& to) {
  OverrideNotSet(R::Descriptor(), &from, &to);
}

// Replaces every set, non-empty text of a secret field, at any depth, by "token-len-<length in bytes>".
void MaskSecrets(const Record& record, void* value);

template <Described R>
void MaskSecrets(R& value) {
  MaskSecrets(R::Descriptor(), &value);
}

}  // namespace fernwick::core::fields
