/*
 * Decodes a response body as JSON, or passes it on in chunks, for callers that hold the body as
 * bytes or as a Reader.
 */
#include "core/http/response_body.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "core/log/log.h"

namespace fernwick::core::http {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

Error DecodeJSONBody(std::string_view body, nlohmann::json* target, bool empty_message) {
  size_t first = 0;
  while (first < body.size() && IsBlank(body[first])) first++;
  // Without empty_message a blank body goes on to the parser, whose exception becomes the error.
  if (first == body.size() && empty_message) {
    return Error("failed to parse response as JSON. body is empty", ErrorKind::kInvalid);
  }
  // The stream form parses one value and stops after it, as a streaming decoder would.
  std::istringstream in{std::string(body)};
  try {
    in >> *target;
  } catch (const nlohmann::json::exception& e) {
    return Errorf(ErrorKind::kInvalid, "failed to parse response as JSON. error: {}", e.what());
  }
  std::streamoff consumed = in.tellg();
  // tellg gives -1 once the stream has reached its end, so there is no rest to look at.
  if (consumed < 0) return Error();  // the value ended the body
  size_t rest = static_cast<size_t>(consumed);
  while (rest < body.size() && IsBlank(body[rest])) rest++;
  // After {"a":1} the rest "]" passes silently, while "x" is logged; neither makes the call fail.
  if (rest < body.size() && body[rest] != ']' && body[rest] != '}') {
    log::Debug().Printf("response has more data:\n{}", body.substr(rest));
  }
  return Error();
}

Error CopyBody(Reader& reader, const ClientResponse::WriteFunc& write) {
  char chunk[32 << 10];
  while (true) {
    FW_ASSIGN_OR_RETURN(size_t n, reader.Read(chunk, sizeof(chunk)));
    if (n == 0) return Error();
    // The view is into chunk, which the next read overwrites, so write must use or copy the bytes
    // before it returns. Its first error ends the copy.
    FW_RETURN_IF_ERROR(write(std::string_view(chunk, n)));
  }
}

}  // namespace fernwick::core::http
