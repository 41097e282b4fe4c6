/*
 * Decodes single members of parsed API objects into C++ fields. ParseJSON turns text into a json
 * value, and the Read functions then look up one member each through Member. When Member gives
 * nullptr they report success without touching the output, so the caller's initial value stands. A
 * value of an unfit type becomes a kInvalid error that names the field.
 */
#include "pipeline/input/kube/client/json_member.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/strings.h"

namespace fernwick::pipeline::input::kube::client {
namespace {

const char* TypeName(const nlohmann::json& v) { return v.type_name(); }

// A number where ReadString wants "phase" reads "json: cannot unmarshal number into field phase of
// type string".
core::Error WrongType(std::string_view name, const nlohmann::json& v, std::string_view want) {
  return core::Errorf(core::ErrorKind::kInvalid, "json: cannot unmarshal {} into field {} of type {}",
                      TypeName(v), name, want);
}

// Adds to `out` without clearing it, so keys already there stay unless the object names them too.
// An item of the wrong type ends the loop with the earlier ones already stored.
core::Error StringMap(std::string_view name, const nlohmann::json& v, std::map<std::string, std::string>* out) {
  if (!v.is_object()) return WrongType(name, v, "map[string]string");
  for (const auto& [key, item] : v.items()) {
    if (item.is_null()) continue;
    if (!item.is_string()) return WrongType(name, item, "string");
    (*out)[key] = item.get<std::string>();
  }
  return core::Error();
}

}  // namespace

const nlohmann::json* Member(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const nlohmann::json* found = nullptr;
  auto exact = value.find(std::string(name));
  if (exact != value.end()) {
    found = &*exact;
  } else {
    // Keys come in sorted order, so of "NAME" and "Name" the lookup of "name" takes "NAME".
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (core::EqualFoldAscii(it.key(), name)) {
        found = &*it;
        break;
      }
    }
  }
  // An exact match holding null hides other spellings: {"name":null,"Name":"x"} gives nullptr for
  // "name".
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
  if (v->is_number_integer()) {
    *out = v->get<int64_t>();
    return core::Error();
  }
  if (v->is_number_unsigned() || v->is_number_float()) {
    // A number written with a fraction or exponent is refused, not rounded, even when whole, as
    // 3.0 is.
    return core::Errorf(core::ErrorKind::kInvalid, "json: cannot unmarshal number {} into field {} of type int64",
                        v->dump(), name);
  }
  return WrongType(name, *v, "int64");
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
    // A null item still adds an empty map, so entries keep the positions of the array.
    if (!item.is_null()) FW_RETURN_IF_ERROR(StringMap(name, item, &entry));
    out->push_back(std::move(entry));
  }
  return core::Error();
}

core::Error ParseJSON(std::string_view text, nlohmann::json* out) {
  try {
    *out = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return core::Errorf(core::ErrorKind::kInvalid, "failed to parse JSON. {}", e.what());
  }
  return core::Error();
}

}  // namespace fernwick::pipeline::input::kube::client
