/*
 * Builds request paths for the Kubernetes API server and refuses any part that breaks its rules.
 * ListPath checks the kind and version, adds the namespace when there is one, and ends with the
 * resource name; ObjectPath extends that result with a checked and escaped object name. The first
 * failed check ends the build with a kInvalid error, so a caller gets a whole path or none.
 */
#include "pipeline/input/kube/client/http/rest_path.h"

#include "core/http/url.h"
#include "core/quote.h"
#include "pipeline/input/kube/client/resource_name.h"

namespace fernwick::pipeline::input::kube::client::http {
namespace {

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// RFC 1123 label: lower-case letters, digits and "-", beginning and ending with a letter or digit.
bool IsDNSLabel(std::string_view s, size_t max = 63) {
  // The emptiness test must come first, since front() and back() below need at least one
  // character.
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    if (!IsLowerAlnum(c) && c != '-') return false;
  }
  return IsLowerAlnum(s.front()) && IsLowerAlnum(s.back());
}

// RFC 1123 subdomain: labels joined by ".".
bool IsDNSSubdomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  // Takes one label per pass. With "a..b" the second pass sees an empty label and fails, and a
  // trailing dot fails the same way.
  while (true) {
    size_t dot = s.find('.');
    if (!IsDNSLabel(s.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

core::Error Invalid(std::string_view what, std::string_view value, std::string_view why) {
  return core::Errorf(core::ErrorKind::kInvalid, "invalid {} {}: {}", what, core::Quote(value), why);
}

}  // namespace

core::Error CheckNamespace(std::string_view namespace_) {
  if (!IsDNSLabel(namespace_)) {
    return Invalid("namespace", namespace_, "must be lower-case letters, digits and '-', at most 63");
  }
  return core::Error();
}

core::Error CheckKind(std::string_view kind) {
  if (kind.empty() || kind.size() > 63) return Invalid("kind", kind, "must have 1 to 63 characters");
  for (char c : kind) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return Invalid("kind", kind, "must be letters and digits");
    }
  }
  return core::Error();
}

core::Error CheckAPIVersion(std::string_view version) {
  // Splits at the first slash only, so "apps/v1/x" leaves "v1/x" as the version, which fails
  // because a label has no slash.
  size_t slash = version.find('/');
  std::string_view group = slash == std::string_view::npos ? std::string_view() : version.substr(0, slash);
  std::string_view v = slash == std::string_view::npos ? version : version.substr(slash + 1);
  if ((slash != std::string_view::npos && !IsDNSSubdomain(group)) || !IsDNSLabel(v)) {
    return Invalid("api version", version, "must be a version or a group and a version");
  }
  return core::Error();
}

// Looser than the DNS checks: spaces, capitals and dots pass, and ObjectPath relies on escaping
// for the rest.
core::Error CheckName(std::string_view name) {
  if (name.empty() || name.size() > 253) return Invalid("name", name, "must have 1 to 253 characters");
  if (name == "." || name == "..") return Invalid("name", name, "may not be '.' or '..'");
  for (char c : name) {
    if (c == '/' || c == '%') return Invalid("name", name, "may not contain '/' or '%'");
    // The cast matters where char is signed: bytes of UTF-8 text would be negative there and be
    // taken for control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Invalid("name", name, "has a control character");
  }
  return core::Error();
}

core::Result<std::string> ListPath(std::string_view namespace_, std::string_view kind,
                                   std::string_view api_version) {
  FW_RETURN_IF_ERROR(CheckKind(kind));
  FW_RETURN_IF_ERROR(CheckAPIVersion(api_version));
  std::string path = api_version == "v1" ? "/api/" : "/apis/";
  path += api_version;
  // An empty namespace is not an error: the path then has no namespaces segment.
  if (!namespace_.empty()) {
    FW_RETURN_IF_ERROR(CheckNamespace(namespace_));
    path += "/namespaces/";
    path += namespace_;
  }
  path += '/';
  path += ResourceName(kind);
  return path;
}

core::Result<std::string> ObjectPath(std::string_view namespace_, std::string_view kind,
                                     std::string_view api_version, std::string_view name) {
  // ListPath runs first, so a bad kind, version or namespace is reported before a bad name.
  FW_ASSIGN_OR_RETURN(std::string path, ListPath(namespace_, kind, api_version));
  FW_RETURN_IF_ERROR(CheckName(name));
  path += '/';
  path += core::http::PathEscape(name);
  return path;
}

}  // namespace fernwick::pipeline::input::kube::client::http
