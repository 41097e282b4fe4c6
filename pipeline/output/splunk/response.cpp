/*
 * Reads the collector's JSON answers to a post and to an acknowledgement query, and builds the
 * body of that query. Both parsers go through ParseObject, so anything but a JSON object is an
 * error. ParseResponseData returns what it could read even alongside an error, which Writer::Post
 * takes as a sign that the answer is not the collector's own.
 */
#include "pipeline/output/splunk/response.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json/parse.h"

namespace fernwick::pipeline::output::splunk {
namespace {

using nlohmann::json;

core::Result<json> ParseObject(std::string_view body) {
  json doc;
  FW_RETURN_IF_ERROR(core::json::Parse(body, &doc));
  if (!doc.is_object()) {
    return core::Errorf(core::ErrorKind::kInvalid, "expected a JSON object, got {}", doc.type_name());
  }
  return doc;
}

// An integer member; null and absence both leave `out` unset.
core::Error ReadInteger(const json& doc, const char* name, std::optional<int64_t>* out) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return {};
  // An unsigned value above INT64_MAX would not fit the signed result, so it is refused; so is
  // 7.0, which is stored as a floating-point number.
  if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
    *out = it->get<int64_t>();
    return {};
  }
  return core::Errorf(core::ErrorKind::kInvalid, "member \"{}\" is not an integer", name);
}

}  // namespace

SplunkResponseData ParseResponseData(std::string_view body, core::Error* error) {
  SplunkResponseData data;
  core::Result<json> doc = ParseObject(body);
  if (!doc.ok()) {
    *error = doc.error();
    return data;
  }
  *error = {};
  auto text = doc->find("text");
  if (text != doc->end() && text->is_string()) {
    data.Text = text->get<std::string>();
  } else if (text != doc->end() && !text->is_null()) {
    *error = core::Error("member \"text\" is not a string", core::ErrorKind::kInvalid);
  }
  std::optional<int64_t> code;
  for (auto [name, slot] :
       {std::pair{"code", &code}, std::pair{"invalid-event-number", &data.InvalidEventNumber},
        std::pair{"ackId", &data.AckId}}) {
    core::Error err = ReadInteger(*doc, name, slot);
    // Reading goes on after a failure so the other members are still filled in, and the first
    // error is the one kept.
    if (!err.ok() && error->ok()) *error = err;
  }
  data.HasCode = code.has_value();
  data.Code = code.value_or(0);
  // Code 0 means accepted to Deliver, so a missing code must be an error, or {} with status 200
  // would pass as a delivery.
  if (!data.HasCode && error->ok())
    *error = core::Error("the answer has no \"code\"", core::ErrorKind::kInvalid);
  return data;
}

std::string AckRequestBody(int64_t ack_id) { return fmt::format("{{\"acks\":[{}]}}", ack_id); }

core::Result<std::map<std::string, bool, std::less<>>> ParseAckResponse(std::string_view body) {
  FW_ASSIGN_OR_RETURN(json doc, ParseObject(body));
  std::map<std::string, bool, std::less<>> acks;
  auto it = doc.find("acks");
  // An id that is missing or null reads as not acknowledged yet, so WaitAck asks again until its
  // deadline; {"acks":{"7":true,"8":null}} gives 7 true and 8 false.
  if (it == doc.end() || it->is_null()) return acks;
  if (!it->is_object()) return core::Error("member \"acks\" is not an object", core::ErrorKind::kInvalid);
  for (const auto& [id, value] : it->items()) {
    if (value.is_null()) {
      acks[id] = false;
    } else if (value.is_boolean()) {
      acks[id] = value.get<bool>();
    } else {
      return core::Errorf(core::ErrorKind::kInvalid, "acknowledgement of {} is not a boolean", id);
    }
  }
  return acks;
}

}  // namespace fernwick::pipeline::output::splunk
