/*
 * Holds the parts of the client that need no connection: building and reading queries, the
 * end-of-stream error and decoding a Node. NodeInfo::Decode parses the text once, then fills each
 * section through the shared member readers and stops at the first error.
 */
#include "pipeline/input/kube/client/client.h"

#include <nlohmann/json.hpp>

#include "core/http/url.h"
#include "pipeline/input/json_member.h"

namespace fernwick::pipeline::input::kube::client {

std::string EncodeQuery(const Query& query) {
  std::string out;
  for (const auto& [key, values] : query) {
    std::string k = core::http::QueryEscape(key);
    for (const std::string& value : values) {
      // The separator depends on the output so far, not on the key, so a key without values leaves
      // no stray "&".
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += core::http::QueryEscape(value);
    }
  }
  return out;
}

std::string_view FirstValue(const Query& query, std::string_view key) {
  auto it = query.find(std::string(key));
  if (it == query.end() || it->second.empty()) return {};
  // The view points into `query` and lasts only as long as that value stays unchanged.
  return it->second.front();
}

core::Error ErrEndOfStream() { return core::Error("EOF", core::ErrorKind::kExhausted); }

// Goes by the kind, not the text "EOF", so any kExhausted error counts as the end.
bool IsEndOfStream(const core::Error& err) { return err.Is(core::ErrorKind::kExhausted); }

core::Result<NodeInfo> NodeInfo::Decode(std::string_view json) {
  nlohmann::json doc;
  FW_RETURN_IF_ERROR(ParseJSON(json, &doc));
  NodeInfo node;
  // A missing section is no error: "{}" decodes to a NodeInfo with empty fields.
  if (const nlohmann::json* metadata = Member(doc, "metadata")) {
    FW_RETURN_IF_ERROR(ReadString(*metadata, "name", &node.Metadata.Name));
    FW_RETURN_IF_ERROR(ReadString(*metadata, "uid", &node.Metadata.UID));
    FW_RETURN_IF_ERROR(ReadStringMap(*metadata, "labels", &node.Metadata.Labels));
  }
  if (const nlohmann::json* status = Member(doc, "status")) {
    FW_RETURN_IF_ERROR(ReadStringMap(*status, "nodeInfo", &node.Status.NodeInfo));
    FW_RETURN_IF_ERROR(ReadStringMap(*status, "capacity", &node.Status.Capacity));
    FW_RETURN_IF_ERROR(ReadStringMap(*status, "allocatable", &node.Status.Allocatable));
    FW_RETURN_IF_ERROR(ReadStringMapList(*status, "conditions", &node.Status.Conditions));
  }
  return node;
}

}  // namespace fernwick::pipeline::input::kube::client
