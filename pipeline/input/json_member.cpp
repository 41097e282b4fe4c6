/*
 * Copies members of a parsed JSON object into C++ fields with type and range checks. Each reader
 * finds its value through Member, so an absent member counts as success and the field keeps its
 * earlier value, which lets callers preset defaults. Scalars are written only after their checks
 * pass, whereas lists and maps are filled as they are walked and can be left partly filled by an
 * error.
 */
#include "pipeline/input/json_member.h"

#include <fmt/format.h>

#include <climits>
#include <nlohmann/json.hpp>

#include "core/json/parse.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace fernwick::pipeline::input {
namespace {

const char* TypeName(const nlohmann::json& v) { return v.type_name(); }

core::Error WrongType(std::string_view name, const nlohmann::json& v, std::string_view want) {
  return core::Errorf(core::ErrorKind::kInvalid, "json: cannot unmarshal {} into field {} of type {}",
                      TypeName(v), name, want);
}

// Merges into `out` without clearing it: keys already there stay unless the object has them too. A
// null item is skipped, so it does not erase an existing key.
core::Error StringMap(std::string_view name, const nlohmann::json& v, std::map<std::string, std::string>* out) {
  if (!v.is_object()) return WrongType(name, v, "map[string]string");
  for (const auto& [key, item] : v.items()) {
    if (item.is_null()) continue;
    // The error names the enclosing field, not the key inside it. Items before this one have
    // already been stored.
    if (!item.is_string()) return WrongType(name, item, "string");
    (*out)[key] = item.get<std::string>();
  }
  return core::Error();
}

}  // namespace

// The result points into `value` and is valid only while that document lives unchanged.
const nlohmann::json* Member(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const nlohmann::json* found = nullptr;
  auto exact = value.find(std::string(name));
  // An exact match ends the search even when it holds null: for "name", {"Name": "x", "name":
  // null} gives nullptr, not "x".
  if (exact != value.end()) {
    found = &*exact;
  } else {
    // nlohmann keeps keys sorted by byte value, so among several inexact matches the smallest
    // wins: "NAME" before "Name".
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (core::EqualFoldAscii(it.key(), name)) {
        found = &*it;
        break;
      }
    }
  }
  return found != nullptr && !found->is_null() ? found : nullptr;
}

core::Error ReadString(const nlohmann::json& object, std::string_view name, std::string* out) {
  const nlohmann::json* v = Member(object, name);
  if (v == nullptr) return core::Error();
  if (!v->is_string()) return WrongType(name, *v, "string");
  *out = v->get<std::string>();
  return core::Error();
}

core::Error ReadInt(const nlohmann::json& object, std::string_view name, int64_t* out) {
  const nlohmann::json* v = Member(object, name);
  if (v == nullptr) return core::Error();
  // nlohmann keeps every non-negative integer as unsigned: one above INT64_MAX must not wrap around.
  const bool fits = v->is_number_integer() && (!v->is_number_unsigned() || v->get<uint64_t>() <= INT64_MAX);
  if (fits) {
    *out = v->get<int64_t>();
    return core::Error();
  }
  // Reached by numbers an int64_t field cannot take: 9223372036854775808, one above the maximum,
  // but also 1.5 and 1.0, which nlohmann holds as floating point.
  if (v->is_number()) {
    return core::Errorf(core::ErrorKind::kInvalid, "json: cannot unmarshal number {} into field {} of type int64",
                        v->dump(), name);
  }
  return WrongType(name, *v, "int64");
}

core::Error ReadInt32(const nlohmann::json& object, std::string_view name, int32_t* out) {
  // Starts from the current value, so that an absent member passes the range check and writes back
  // what was there.
  int64_t wide = *out;
  FW_RETURN_IF_ERROR(ReadInt(object, name, &wide));
  // 2147483648 passes ReadInt and is refused here. A number beyond int64 or with a fraction
  // already failed in ReadInt, with an error that says int64.
  if (wide < INT32_MIN || wide > INT32_MAX) {
    return core::Errorf(core::ErrorKind::kInvalid, "json: cannot unmarshal number {} into field {} of type int32",
                        wide, name);
  }
  *out = static_cast<int32_t>(wide);
  return core::Error();
}

core::Error ReadUint64(const nlohmann::json& object, std::string_view name, uint64_t* out) {
  const nlohmann::json* v = Member(object, name);
  if (v == nullptr) return core::Error();
  // Parsed non-negative integers are held as unsigned, so this covers the whole uint64 range; -1
  // and 1.5 fall through to the number error.
  if (v->is_number_unsigned()) {
    *out = v->get<uint64_t>();
    return core::Error();
  }
  if (v->is_number()) {
    return core::Errorf(core::ErrorKind::kInvalid, "json: cannot unmarshal number {} into field {} of type uint64",
                        v->dump(), name);
  }
  return WrongType(name, *v, "uint64");
}

core::Error ReadBool(const nlohmann::json& object, std::string_view name, bool* out) {
  const nlohmann::json* v = Member(object, name);
  if (v == nullptr) return core::Error();
  if (!v->is_boolean()) return WrongType(name, *v, "bool");
  *out = v->get<bool>();
  return core::Error();
}

core::Error ReadStringList(const nlohmann::json& object, std::string_view name, std::vector<std::string>* out) {
  const nlohmann::json* v = Member(object, name);
  if (v == nullptr) return core::Error();
  if (!v->is_array()) return WrongType(name, *v, "[]string");
  // Cleared only once the member is known to be an array, so a wrong type leaves the old list in
  // place. Unlike maps, lists replace their former content.
  out->clear();
  for (const nlohmann::json& item : *v) {
    if (item.is_null()) {
      // A null item becomes an empty string, which keeps the positions: ["a", null, "b"] gives
      // "a", "", "b".
      out->emplace_back();
      continue;
    }
    if (!item.is_string()) return WrongType(name, item, "string");
    out->push_back(item.get<std::string>());
  }
  return core::Error();
}

core::Error ReadStringMap(const nlohmann::json& object, std::string_view name,
                          std::map<std::string, std::string>* out) {
  const nlohmann::json* v = Member(object, name);
  return v == nullptr ? core::Error() : StringMap(name, *v, out);
}

core::Error ReadStringMapList(const nlohmann::json& object, std::string_view name,
                              std::vector<std::map<std::string, std::string>>* out) {
  const nlohmann::json* v = Member(object, name);
  if (v == nullptr) return core::Error();
  if (!v->is_array()) return WrongType(name, *v, "[]map[string]string");
  out->clear();
  for (const nlohmann::json& item : *v) {
    std::map<std::string, std::string> entry;
    // A null item skips the decoding and still adds an empty map, so the list has as many entries
    // as the array.
    if (!item.is_null()) FW_RETURN_IF_ERROR(StringMap(name, item, &entry));
    out->push_back(std::move(entry));
  }
  return core::Error();
}

core::Error ParseJSON(std::string_view text, nlohmann::json* out, std::string_view message) {
  // Only text with invalid UTF-8 pays for a repaired copy; valid text is parsed as it stands.
  const core::Error err = core::ValidUtf8(text) ? core::json::Parse(text, out)
                                                 : core::json::Parse(core::ToValidUtf8(text), out);
  // `message` is put directly before the detail, so it has to bring its own closing punctuation
  // and space.
  if (!err.ok()) return core::Errorf(core::ErrorKind::kInvalid, "{}{}", message, err.message());
  return core::Error();
}

}  // namespace fernwick::pipeline::input
