// The collector's answers: the answer to a batch post, and the answer to an acknowledgement request.
//
//   post:  {"text":"Success","code":0,"ackId":7}
//          {"text":"Invalid data format","code":6,"invalid-event-number":3}
//   ack:   {"acks":{"7":true}}
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace fernwick::pipeline::output::splunk {

struct SplunkResponseData {
  std::string Text;                           // "text"
  int64_t Code = 0;                           // "code"; 0 is success
  std::optional<int64_t> InvalidEventNumber;  // "invalid-event-number", from 0
  std::optional<int64_t> AckId;               // "ackId"
  // Whether the body was a JSON object carrying an integer "code": a collector's answer. A proxy's HTML
  // page is not one, whatever its status.
  bool HasCode = false;
};

// Reads a post answer. On a body that is not a collector answer the error says why, and the result holds
// the members read before the failure.
SplunkResponseData ParseResponseData(std::string_view body, core::Error* error);

// The acknowledgement request for one id: {"acks":[id]}.
std::string AckRequestBody(int64_t ack_id);

// Reads an acknowledgement answer: the "acks" object, from id texts to whether they are acknowledged.
core::Result<std::map<std::string, bool, std::less<>>> ParseAckResponse(std::string_view body);

}  // namespace fernwick::pipeline::output::splunk
