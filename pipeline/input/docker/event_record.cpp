#include "pipeline/input/docker/event_record.h"

#include <openssl/evp.h>

#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "core/json/json.h"
#include "core/log/log.h"
#include "core/utf8.h"
#include "pipeline/input/docker/raw_json.h"
#include "pipeline/input/json_member.h"

namespace fernwick::pipeline::input::docker {
namespace {

std::array<uint8_t, 32> Sha256(std::string_view bytes) {
  std::array<uint8_t, 32> sum{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), sum.data(), &n, EVP_sha256(), nullptr);
  return sum;
}

// A JSON integer in the int64 range; a fraction, an exponent or anything else is none.
bool ParseInt64(std::string_view text, int64_t* out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end && !text.empty();
}

// A member name as decoded text, with bytes that are no UTF-8 replaced as the decoder of the whole line
// replaces them (names that differ only there are one name); `quoted` is the name as written, with its quotes.
std::string MemberName(std::string_view quoted) {
  if (quoted.find('\\') == std::string_view::npos) return core::ToValidUtf8(quoted.substr(1, quoted.size() - 2));
  nlohmann::json decoded;
  if (ParseJSON(quoted, &decoded).ok() && decoded.is_string()) return decoded.get<std::string>();
  return std::string();
}

}  // namespace

core::Result<DockerEventRecord> ParseDockerEvent(std::string_view line, core::Time now) {
  DockerEventRecord record;
  record.ack.sha = Sha256(line);

  nlohmann::json doc;
  FW_RETURN_IF_ERROR(ParseJSON(line, &doc, "failed to decode a docker event. "));
  if (!doc.is_object()) {
    return core::Errorf(core::ErrorKind::kInvalid, "failed to decode a docker event: a JSON {} is no object",
                        doc.type_name());
  }
  // By name in byte order; of a name given twice the last value, as a decoder into a map keeps it.
  std::map<std::string, std::string_view> members;
  for (const auto& [name, value] : RawObjectMembers(line)) members.insert_or_assign(MemberName(name), value);

  record.time = now;
  auto nano = members.find("timeNano");
  if (nano == members.end()) {
    core::log::Warn().Printf("Response does not have timeNano field");
  } else if (int64_t ns = 0; !ParseInt64(nano->second, &ns)) {
    core::log::Warn().Printf("Could not unmarshal timestamp");
  } else {
    record.time = core::FromUnixNanos(ns);
    members.erase(nano);
    members.erase("time");
  }

  std::string& out = record.message;
  out.reserve(line.size());
  out += '{';
  std::string name;
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ',';
    name.clear();
    core::json::EncodeString(key, name);
    AppendCompactJSON(name, out);
    out += ':';
    AppendCompactJSON(value, out);
  }
  out += '}';
  record.ack.timestamp = core::UnixNanos(record.time);
  return record;
}

}  // namespace fernwick::pipeline::input::docker
