/*
 * Finds where values begin and end in a JSON text by scanning its characters, without building a
 * tree. SkipString and SkipValue find the ends, NextValue combines them, and the array and object
 * readers step from one comma to the next. The views handed back point into the caller's text,
 * which must outlive them; AppendCompactJSON copies instead.
 */
#include "pipeline/input/docker/raw_json.h"

namespace fernwick::pipeline::input::docker {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view text, size_t i) {
  while (i < text.size() && IsSpace(text[i])) i++;
  return i;
}

// The index just past the string whose opening quote is at `i`.
size_t SkipString(std::string_view text, size_t i) {
  for (i++; i < text.size(); i++) {
    if (text[i] == '\\') {
      // The character after a backslash is passed over unseen, so an escaped quote does not end
      // the string.
      i++;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// The index of the "," or the closing bracket that ends the value starting at `i`.
size_t SkipValue(std::string_view text, size_t i) {
  // One counter serves both bracket kinds, as valid JSON pairs them. For {"a":[1,2]},3 the comma
  // at 7 has depth 2 and is passed; the one at 11 has depth 0 and is returned.
  int depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      // Brackets and commas inside a string must not count.
      i = SkipString(text, i);
      continue;
    }
    if (c == '{' || c == '[') {
      depth++;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      depth--;
    } else if (c == ',' && depth == 0) {
      return i;
    }
    i++;
  }
  return i;
}

// The value starting at or after `i` (white space trimmed) and the index of what ends it.
std::pair<std::string_view, size_t> NextValue(std::string_view text, size_t i) {
  const size_t start = SkipSpace(text, i);
  const size_t end = SkipValue(text, start);
  return {TrimJSONSpace(text.substr(start, end - start)), end};
}

}  // namespace

std::string_view TrimJSONSpace(std::string_view text) {
  size_t start = SkipSpace(text, 0);
  size_t end = text.size();
  while (end > start && IsSpace(text[end - 1])) end--;
  return text.substr(start, end - start);
}

std::vector<std::string_view> RawArrayElements(std::string_view array) {
  std::vector<std::string_view> elements;
  size_t i = SkipSpace(array, 0) + 1;  // past "["
  // Without this check the loop would report one empty element for an empty array.
  if (SkipSpace(array, i) < array.size() && array[SkipSpace(array, i)] == ']') return elements;
  while (i < array.size()) {
    auto [value, end] = NextValue(array, i);
    elements.push_back(value);
    if (end >= array.size() || array[end] != ',') break;
    i = end + 1;
  }
  return elements;
}

std::vector<std::pair<std::string_view, std::string_view>> RawObjectMembers(std::string_view object) {
  std::vector<std::pair<std::string_view, std::string_view>> members;
  size_t i = SkipSpace(object, 0) + 1;  // past "{"
  while (true) {
    i = SkipSpace(object, i);
    // An empty object stops here on its first pass, so it needs no check of its own.
    if (i >= object.size() || object[i] != '"') break;  // "}"
    const size_t name_end = SkipString(object, i);
    const std::string_view name = object.substr(i, name_end - i);
    auto [value, end] = NextValue(object, SkipSpace(object, name_end) + 1);  // past ":"
    members.emplace_back(name, value);
    if (end >= object.size() || object[end] != ',') break;
    i = end + 1;
  }
  return members;
}

void AppendCompactJSON(std::string_view json, std::string& out) {
  for (size_t i = 0; i < json.size();) {
    const char c = json[i];
    if (c != '"') {
      if (!IsSpace(c)) out += c;
      i++;
      continue;
    }
    const size_t end = SkipString(json, i);
    // Strings keep their spaces, and escapes already in them pass through unchanged.
    for (; i < end; i++) {
      switch (json[i]) {
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default: out += json[i];
      }
    }
  }
}

}  // namespace fernwick::pipeline::input::docker
