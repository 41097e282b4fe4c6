// Reading API objects (Kubernetes, Docker Engine) the way the APIs' own clients do: member names match
// without regard to case (an exact match first), unknown members are ignored, and null leaves a field as it
// was.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace fernwick::pipeline::input {

// The member `name` of an object; nullptr when `value` is no object, lacks the member or holds null there.
const nlohmann::json* Member(const nlohmann::json& value, std::string_view name);

// Decoders of one member into a field. A member of the wrong type is an error naming `name`.
core::Error ReadString(const nlohmann::json& object, std::string_view name, std::string* out);
core::Error ReadInt(const nlohmann::json& object, std::string_view name, int64_t* out);
core::Error ReadInt32(const nlohmann::json& object, std::string_view name, int32_t* out);
core::Error ReadUint64(const nlohmann::json& object, std::string_view name, uint64_t* out);
core::Error ReadBool(const nlohmann::json& object, std::string_view name, bool* out);
core::Error ReadStringList(const nlohmann::json& object, std::string_view name, std::vector<std::string>* out);
core::Error ReadStringMap(const nlohmann::json& object, std::string_view name,
                          std::map<std::string, std::string>* out);
core::Error ReadStringMapList(const nlohmann::json& object, std::string_view name,
                              std::vector<std::map<std::string, std::string>>* out);

// Parses a whole JSON text: "failed to parse JSON. <detail>" when it is not one JSON value. A byte of
// invalid UTF-8 reads as U+FFFD instead of failing the whole text.
// `message` starts the error's sentence.
core::Error ParseJSON(std::string_view text, nlohmann::json* out, std::string_view message = "failed to parse JSON. ");

}  // namespace fernwick::pipeline::input
