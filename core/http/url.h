// URL: a parsed URL with the parsing, escaping and printing rules of Go's net/url, which the configuration's
// URLs (Splunk endpoints, the Docker daemon, the API server) are written for.
//
//   FW_ASSIGN_OR_RETURN(URL u, URL::Parse("https://user:pw@hec:8088/services/collector?x=1"));
//   u.Scheme == "https"; u.Host == "hec:8088"; u.Path == "/services/collector"; u.RawQuery == "x=1"
//   u.String()               -> the URL again, escaped
//   u.StringWithoutUser()    -> "https://hec:8088/services/collector?x=1", for logs
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace fernwick::core::http {

struct Userinfo {
  std::string Username;
  std::string Password;
  bool PasswordSet = false;

  // "user" or "user:password", escaped.
  std::string String() const;
  auto operator<=>(const Userinfo&) const = default;
};

struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // the rest of a URL whose scheme is not followed by "/": "mailto:x" has Opaque "x"
  std::optional<Userinfo> User;
  std::string Host;         // host or host:port, brackets kept around IPv6 addresses
  std::string Path;         // decoded
  std::string RawPath;      // the encoded path, only when it differs from the default encoding of Path
  bool ForceQuery = false;  // a "?" with an empty query
  std::string RawQuery;     // encoded, without "?"
  std::string Fragment;     // decoded, without "#"
  std::string RawFragment;  // the encoded fragment, only when it differs from the default encoding

  // Parses an absolute or relative URL. Errors read `parse "<text>": <reason>`.
  static Result<URL> Parse(std::string_view text);

  std::string String() const;
  // String() without the user information: the form in which URLs are logged.
  std::string StringWithoutUser() const;
  // The path as it is sent: RawPath when it is a valid encoding of Path, else Path escaped.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The path (at least "/") and query, as in a request line.
  std::string RequestURI() const;
  // Host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port of Host, empty when none.
  std::string Port() const;
  bool IsAbs() const { return !Scheme.empty(); }
  // The URL `ref` names when read relative to this one (RFC 3986 section 5.2).
  URL ResolveReference(const URL& ref) const;

  auto operator<=>(const URL&) const = default;
};

// A URL text as it may be logged: without its user information, also when it does not parse.
std::string LoggableURL(std::string_view text);

// Escapes text for use as one query key or value ("a b" -> "a+b") or one path segment ("a b" -> "a%20b").
std::string QueryEscape(std::string_view text);
std::string PathEscape(std::string_view text);

}  // namespace fernwick::core::http
