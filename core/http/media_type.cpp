/*
 * Parses Content-Type values and compares them with a wanted type. ParseMediaType lowers and
 * checks the part before the first semicolon, then walks the parameters to validate them, but
 * returns the bare type without them. The Consume helpers each split a piece off the front and
 * hand back the rest, which drives that walk. HasMediaType applies the parser to each element of a
 * comma-separated list until one matches or fails.
 */
#include "core/http/media_type.h"

#include <set>

namespace fernwick::core::http {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool IsTSpecial(char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return true;
  }
  return false;
}

bool IsTokenChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // Spaces, control characters and bytes from 0x7f up are no token characters.
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits a leading token off s.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view s) {
  // The token may be empty when s starts with another character, so callers check for that: "a/b"
  // splits into "a" and "/b", and "/b" into "" and "/b".
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) n++;
  return {s.substr(0, n), s.substr(n)};
}

// Splits a leading token or quoted string off s; an empty value with s unchanged means none.
std::pair<std::string, std::string_view> ConsumeValue(std::string_view s) {
  if (s.empty() || s[0] != '"') {
    auto [token, rest] = ConsumeToken(s);
    return {std::string(token), rest};
  }
  std::string value;
  for (size_t i = 1; i < s.size(); i++) {
    char c = s[i];
    if (c == '"') return {value, s.substr(i + 1)};
    // A backslash escapes only the special characters above. In "C:\dev" the d is not one of them,
    // so the backslash stays in the value.
    if (c == '\\' && i + 1 < s.size() && IsTSpecial(s[i + 1])) {
      value += s[++i];
      continue;
    }
    if (c == '\r' || c == '\n') break;
    value += c;
  }
  // Reached when the closing quote is missing or a line break comes first. Handing back s
  // untouched tells this from a quoted empty string, which shortens the rest.
  return {"", s};
}

Error CheckMediaType(std::string_view s) {
  auto [type, rest] = ConsumeToken(s);
  if (type.empty()) return Error("mime: no media type", ErrorKind::kInvalid);
  // A lone token without a slash, such as "text", is accepted.
  if (rest.empty()) return Error();
  if (rest[0] != '/') return Error("mime: expected slash after first token", ErrorKind::kInvalid);
  auto [subtype, after] = ConsumeToken(rest.substr(1));
  if (subtype.empty()) return Error("mime: expected token after slash", ErrorKind::kInvalid);
  if (!after.empty()) return Error("mime: unexpected content after media subtype", ErrorKind::kInvalid);
  return Error();
}

}  // namespace

Result<std::string> ParseMediaType(std::string_view value) {
  size_t semicolon = value.find(';');
  // Without a semicolon the position is npos and substr takes the whole value. "Text/HTML ;
  // charset=utf-8" gives "text/html".
  std::string media_type = Lower(Trim(value.substr(0, semicolon)));
  FW_RETURN_IF_ERROR(CheckMediaType(media_type));

  std::set<std::string> seen;
  std::string_view v = semicolon == std::string_view::npos ? std::string_view() : value.substr(semicolon);
  while (true) {
    v = TrimLeft(v);
    if (v.empty()) break;
    // One "; name=value" parameter.
    std::string_view rest = TrimLeft(v.substr(1));
    auto [name, after_name] = ConsumeToken(rest);
    after_name = TrimLeft(after_name);
    // The first character was skipped above before anyone looked at it, so it is checked here
    // together with the name and the equals sign.
    if (v[0] != ';' || name.empty() || after_name.empty() || after_name[0] != '=') {
      if (Trim(v) == ";") break;  // a trailing semicolon is tolerated
      return Error("mime: invalid media parameter", ErrorKind::kInvalid);
    }
    std::string_view value_text = TrimLeft(after_name.substr(1));
    auto [param_value, after_value] = ConsumeValue(value_text);
    // Comparing the lengths separates two empty values: a="" goes from 2 characters to 0 and is
    // accepted, while a= consumes nothing and is rejected.
    if (param_value.empty() && after_value.size() == value_text.size()) {
      return Error("mime: invalid media parameter", ErrorKind::kInvalid);
    }
    // Names are compared in lower case, so "charset" and "Charset" in one value are duplicates,
    // even with equal contents.
    if (!seen.insert(Lower(name)).second) return Error("mime: duplicate parameter name", ErrorKind::kInvalid);
    v = after_value;
  }
  return media_type;
}

// The comparison is exact against a lowered type, so media_type must be given in lower case and
// without parameters. A malformed element ends the search: "text/html,,application/json" does not
// match "application/json", because the empty second element fails first.
bool HasMediaType(std::string_view content_type, std::string_view media_type) {
  while (true) {
    size_t comma = content_type.find(',');
    Result<std::string> parsed = ParseMediaType(content_type.substr(0, comma));
    if (!parsed.ok()) return false;
    if (*parsed == media_type) return true;
    if (comma == std::string_view::npos) return false;
    content_type.remove_prefix(comma + 1);
  }
}

}  // namespace fernwick::core::http
