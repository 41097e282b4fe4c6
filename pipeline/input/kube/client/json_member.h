// Reading API objects the way the API's own clients do: member names match without regard to case (an
// exact match first), unknown members are ignored, and null leaves a field as it was.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace fernwick::pipeline::input::kube::client {

// The member `name` of an object; nullptr when `value` is no object, lacks the member or holds null there.
const nlohmann::json* Member(const nlohmann::json& value, std::string_view name);

// Decoders of one member into a field. A member of the wrong type is an error naming `name`.
core::Error ReadString(const nlohmann::json& object, std::string_view name, std::string* out);
core::Error ReadInt(const nlohmann::json& object, std::string_view name, int64_t* out);
core::Error ReadStringMap(const nlohmann::json& object, std::string_view name,
                          std::map<std::string, std::string>* out);
core::Error ReadStringMapList(const nlohmann::json& object, std::string_view name,
                              std::vector<std::map<std::string, std::string>>* out);

// Parses a whole JSON text: "failed to parse JSON. <detail>" when it is not one JSON value.
core::Error ParseJSON(std::string_view text, nlohmann::json* out);

}  // namespace fernwick::pipeline::input::kube::client
