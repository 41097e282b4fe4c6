#include "pipeline/input/docker/event_record.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/json/json.h"
#include "core/log/log.h"
#include "core/utf8.h"
#include "pipeline/input/docker/raw_json.h"
#include "pipeline/input/json_member.h"
#include "pipeline/input/label_budget.h"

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

// The attributes of `attributes` (an object text) that fit the bound, smallest first, in the order written;
// `cut` gains the names of the others. Sizes are counted as written, "name=value".
std::string BoundedAttributes(std::string_view attributes, std::vector<std::string>* cut) {
  const std::vector<std::pair<std::string_view, std::string_view>> members = RawObjectMembers(attributes);
  std::vector<size_t> by_size(members.size());
  for (size_t i = 0; i < by_size.size(); i++) by_size[i] = i;
  const auto bytes = [&](size_t i) { return members[i].first.size() - 2 + 1 + members[i].second.size(); };
  std::stable_sort(by_size.begin(), by_size.end(), [&](size_t a, size_t b) { return bytes(a) < bytes(b); });
  std::vector<bool> kept(members.size());
  size_t left = kMaxLabelBytes;
  for (size_t i : by_size) {
    if (bytes(i) > left) continue;
    left -= bytes(i);
    kept[i] = true;
  }
  std::string out = "{";
  for (size_t i = 0; i < members.size(); i++) {
    if (!kept[i]) {
      cut->push_back(MemberName(members[i].first));
      continue;
    }
    if (out.size() > 1) out += ',';
    out.append(members[i].first).append(":").append(members[i].second);
  }
  return out += '}';
}

// The Actor object text with its Attributes bounded, when they are over the bound; else nothing.
std::optional<std::string> BoundedActor(std::string_view actor, std::vector<std::string>* cut) {
  if (actor.size() <= kMaxLabelBytes || actor.front() != '{') return std::nullopt;
  const std::vector<std::pair<std::string_view, std::string_view>> members = RawObjectMembers(actor);
  std::string out = "{";
  bool bounded = false;
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ',';
    out.append(name).append(":");
    if (value.size() > kMaxLabelBytes && value.front() == '{' && MemberName(name) == "Attributes") {
      out += BoundedAttributes(value, cut);
      bounded = true;
    } else {
      out.append(value);
    }
  }
  if (!bounded) return std::nullopt;
  return out += '}';
}

// "container web (0123456789ab)": the type, the actor's name attribute and its ID, as far as the event has
// them.
std::string ActorText(const nlohmann::json& doc, std::string* id) {
  const auto member = [](const nlohmann::json* v, std::string_view name) {
    return v != nullptr ? Member(*v, name) : nullptr;
  };
  const auto text = [](const nlohmann::json* v) {
    return v != nullptr && v->is_string() ? v->get<std::string>() : "";
  };
  const nlohmann::json* actor = member(&doc, "Actor");
  *id = text(member(actor, "ID"));
  std::string type = text(member(&doc, "Type"));
  const std::string name = text(member(member(actor, "Attributes"), "name"));
  std::string out = type.empty() ? "object" : std::move(type);
  if (!name.empty()) out += " " + name;
  if (!id->empty()) out += " (" + id->substr(0, 12) + ")";
  return out;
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
    std::optional<std::string> bounded;
    if (key == "Actor") bounded = BoundedActor(value, &record.cut);
    AppendCompactJSON(bounded ? std::string_view(*bounded) : value, out);
  }
  out += '}';
  record.actor = ActorText(doc, &record.actor_id);
  record.ack.timestamp = core::UnixNanos(record.time);
  return record;
}

}  // namespace fernwick::pipeline::input::docker
