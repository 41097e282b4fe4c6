// Header: HTTP header fields, a map from name to its values. Names compare without regard to case and are
// kept in their canonical form ("content-type" -> "Content-Type").
//
//   Header h{{"Accept", "application/json"}};
//   h.Add("X-Splunk-Request-Channel", channel);
//   if (h.Has("content-length")) ParseInt(h.Get("Content-Length"));
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace fernwick::core::http {

// The canonical form of a header name: the first letter and every letter after "-" upper case, the rest
// lower case. Names holding a character outside the token characters are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Whether text is a valid header name (token characters only) or value (no control characters other than
// horizontal tab: CR and LF in a value would end the field and start another).
bool ValidHeaderFieldName(std::string_view name);
bool ValidHeaderFieldValue(std::string_view value);

// A secret as a header carries it: without the CR and LF characters that end it. Tokens kept in files
// and environment variables often end with a line break, which no header value can hold.
std::string_view TrimTrailingLineBreaks(std::string_view value);

// Checks a whole set before it is sent: the error names the offending field, never its value, since
// values are often credentials.
class Header;
Error CheckHeader(const Header& header);

class Header {
 public:
  struct Less {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  using Map = std::map<std::string, std::vector<std::string>, Less>;

  Header() = default;
  Header(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

  void Add(std::string_view name, std::string_view value);
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value; empty when the field is missing.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const { return fields_.find(name) != fields_.end(); }
  // Every value of the field, empty when it is missing.
  const std::vector<std::string>& Values(std::string_view name) const;

  Map::const_iterator begin() const { return fields_.begin(); }
  Map::const_iterator end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  bool operator==(const Header&) const = default;

 private:
  Map fields_;
};

}  // namespace fernwick::core::http
