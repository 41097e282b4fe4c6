/*
 * Stores header fields in an ordered map and checks them for sending. Lookups go through Less,
 * which ignores ASCII case, so any spelling of a name finds its field; the canonical form only
 * decides how the key is written. Add and Set accept any text, and CheckHeader is the separate
 * step that rejects names and values a header cannot carry.
 */
#include "core/http/header.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/quote.h"

namespace fernwick::core::http {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
  }
  return false;
}

}  // namespace

// The flag starts true and is set again after each dash, so "x-REQUEST-id" becomes "X-Request-Id".
// A digit uses it up too: "x-1a" becomes "X-1a".
std::string CanonicalHeaderKey(std::string_view name) {
  if (!ValidHeaderFieldName(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? Upper(c) : Lower(c);
    upper = c == '-';
  }
  return out;
}

bool ValidHeaderFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); });
}

bool ValidHeaderFieldValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and fail as
    // control characters; as it is, they pass.
    unsigned char u = static_cast<unsigned char>(c);
    return (u < ' ' && u != '\t') || u == 0x7f;
  });
}

// The result is a view into the caller's text, so it lives no longer than that. Line breaks
// elsewhere stay: "a\nb\r\n" gives "a\nb".
std::string_view TrimTrailingLineBreaks(std::string_view value) {
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
  return value;
}

Error CheckHeader(const Header& header) {
  for (const auto& [name, values] : header) {
    if (!ValidHeaderFieldName(name)) {
      return Error(fmt::format("invalid header field name {}", Quote(name)), ErrorKind::kInvalid);
    }
    for (const std::string& value : values) {
      if (!ValidHeaderFieldValue(value)) {
        return Error(fmt::format("invalid header field value for {}", Quote(name)), ErrorKind::kInvalid);
      }
    }
  }
  return Error();
}

// Two names are the same key when neither sorts before the other, as with "ETag" and "etag".
bool Header::Less::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return Lower(x) < Lower(y); });
}

Header::Header(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [name, value] : fields) Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  auto it = fields_.find(name);
  // The key is written once, when the field is first added; later values join it whatever spelling
  // they come with.
  if (it == fields_.end()) it = fields_.emplace(CanonicalHeaderKey(name), std::vector<std::string>()).first;
  it->second.emplace_back(value);
}

void Header::Set(std::string_view name, std::string_view value) {
  // Removes all earlier values, not just the first. The value passed in must not be a view
  // obtained from this same field, since it would be freed before Add copies it.
  Del(name);
  Add(name, value);
}

void Header::Del(std::string_view name) {
  auto it = fields_.find(name);
  if (it != fields_.end()) fields_.erase(it);
}

std::string_view Header::Get(std::string_view name) const {
  auto it = fields_.find(name);
  if (it == fields_.end() || it->second.empty()) return {};
  return it->second.front();
}

const std::vector<std::string>& Header::Values(std::string_view name) const {
  // Gives a missing field something to refer to that outlives the call.
  static const std::vector<std::string> kNone;
  auto it = fields_.find(name);
  return it == fields_.end() ? kNone : it->second;
}

}  // namespace fernwick::core::http
