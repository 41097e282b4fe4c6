// WatchRecord: one record of a watch body as the watch stream sees it before anyone decodes it: its type,
// which object it is about, and whether it could be read at all. A watch stream hands on only records of
// objects; an ERROR record (the server's Status in place of an object) ends the watch, and a record that
// cannot be read (over the size limit, not valid JSON or UTF-8) is skipped with a warning that names the
// object, as far as its first bytes tell.
//
//   RecordHead head;
//   core::Error invalid = ReadRecordHead(R"({"type":"ADDED","object":{"kind":"Pod","metadata":{...}}})",
//   &head); head.type == "ADDED"; DescribeObject(head) == "Pod shop/web-1 (uid 5f1c...)"
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace fernwick::pipeline::input::kube::client {

// What the stream reads of a record: "type", and of "object" its kind, metadata and, for a Status, its
// code, reason and message. Member names match without regard to case.
struct RecordHead {
  std::string type;  // "ADDED", "MODIFIED", "DELETED", "BOOKMARK", "ERROR"; empty when the record has none
  std::string kind;
  std::string namespace_;
  std::string name;
  std::string uid;
  std::string resource_version;
  int64_t code = 0;  // of a Status
  std::string reason;
  std::string message;
  bool metadata_whole = false;  // the object's metadata was read to its end
};

struct WatchRecord {
  std::string text;  // the record as the server sent it; empty when it was skipped
  RecordHead head;
  core::Error unreadable;  // set when the record was skipped, saying why
};

// Reads `text` as far as it is valid JSON, filling `head` with what it meets on the way; the error where
// it stops being valid (invalid UTF-8 included), or none when all of it is one valid JSON value. The first
// bytes of a record cut short still tell its type and object.
core::Error ReadRecordHead(std::string_view text, RecordHead* head);

// Which object a record is about.
struct ObjectName {
  std::string namespace_;
  std::string name;
  std::string uid;  // may be empty: the object is then known by namespace and name
  auto operator<=>(const ObjectName&) const = default;
};

// The object a record is about, when its head tells which one for sure: by its uid, else by its name and
// namespace. A name without a namespace counts only when the whole metadata was read (the object has none);
// a head cut short between them tells nothing. Nothing when the head names no object.
std::optional<ObjectName> NameOf(const RecordHead& head);

// "Pod shop/web-1 (uid 5f1c...)": the object a record is about, as far as its head tells; "object of
// unknown name" when it tells nothing.
std::string DescribeObject(const RecordHead& head);

}  // namespace fernwick::pipeline::input::kube::client
