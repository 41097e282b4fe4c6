// JSON strings written by hand on hot paths.
//
// Every JSON string the daemon writes itself (field names and values, messages, routing values) goes through
// EncodeString or EncodeBytes: one pass over the input, unescaped runs copied with one write each, nothing
// allocated besides the destination's own growth.
//
// Escaping: tab, line feed and carriage return as \t \n \r; the quote and the backslash with a backslash;
// other bytes below 0x20 as \u00xx (lower-case hex); U+2028 and U+2029 as \u2028 and \u2029 (so the text is
// also valid JavaScript); every byte that does not start a valid, complete, shortest-form UTF-8 sequence (or
// that starts a surrogate half) as \ufffd, one per byte. Everything else, "<", ">", "&", "/" and DEL
// included, is written unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace fernwick::core::json {

// A destination that can fail (a stream, a socket). Appending to a std::string cannot, and has its own,
// faster overloads below.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view bytes) = 0;
};

// What a call through a Writer did: the bytes written, and the writer's first error. Nothing is written
// after a failed write.
struct Written {
  size_t n = 0;
  Error error;
};

// Appends `text` as one JSON string to `out`; returns the number of bytes appended.
size_t EncodeString(std::string_view text, std::string& out);
size_t EncodeBytes(std::span<const uint8_t> bytes, std::string& out);

Written EncodeString(std::string_view text, Writer& out);
Written EncodeBytes(std::span<const uint8_t> bytes, Writer& out);

}  // namespace fernwick::core::json
