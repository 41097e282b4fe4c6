/*
 * Turns URL text into its parts and back, percent-encoding each part by its own rules. Parse cuts
 * the text at "#", then scheme, query, authority and path are split off in that order, and the
 * host, user information, path and fragment are decoded. Path and Fragment hold decoded text,
 * while RawPath and RawFragment remember a spelling that re-encoding would lose; String,
 * RequestURI and ResolveReference go through EscapedPath, which picks between the two. All rules
 * about single bytes meet in ShouldEscape, so a change there affects parsing, printing and the
 * validity checks together.
 */
#include "core/http/url.h"

#include <fmt/format.h>

#include "core/quote.h"

namespace fernwick::core::http {
namespace {

// The part of the URL a byte stands in. The same byte can be plain text in one part and a
// separator in another, so encoding and decoding must use the same mode to round-trip.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The sub-delimiters of RFC 3986, allowed unescaped in most parts of a URL.
bool IsSubDelim(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// The value of one hex digit. Anything that is not a digit or a-f is taken as A-F, so callers must
// have checked the byte with IsHex.
int Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether byte c must be percent-encoded in the given part of a URL (RFC 3986, as net/url reads it).
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // Host text keeps its port colon and IPv6 brackets, so these must pass unescaped: "[::1]:80"
  // prints as it is.
  if (mode == Mode::kHost || mode == Mode::kZone) {
    if (IsSubDelim(c)) return false;
    switch (c) {
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          // "/" stays, so a whole path can be escaped at once; a raw "?" would start the query.
          return c == '?';
        case Mode::kPathSegment:
          // Here the text is one segment, so "/" must not split it: "a/b" becomes "a%2Fb".
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          // "&", "=" and "+" have a meaning between and inside query pairs, so a key or value must
          // not contain them raw.
          return true;
        case Mode::kFragment:
          return false;
        // In host and zone modes only "/", "?" and "@" get this far, the others having passed
        // above; they go on to be escaped, since each would end or split the authority.
        default:
          break;
      }
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
    }
  }
  // What is left is escaped, including "%", space, "#", control bytes and all non-ASCII bytes.
  return true;
}

// Works byte by byte, so a UTF-8 "é" becomes "%C3%A9". The input must be decoded text: "%" is
// escaped too, and "%20" would turn into "%2520".
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Decodes in two passes. The first checks every escape and, for hosts and zones, every raw byte;
// the second can then read the two bytes after a "%" without bounds checks.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      // Also catches an escape cut off by the end of the text: in "a%4", i is 1 and i + 2 equals
      // the size 3.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Error(fmt::format("invalid URL escape {}", Quote(s.substr(i, 3))), ErrorKind::kInvalid);
      }
      std::string_view seq = s.substr(i, 3);
      // In a host, escapes may only stand for non-ASCII bytes (RFC 3986 section 3.2.2).
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && seq != "%25") {
        return Error(fmt::format("invalid URL escape {}", Quote(seq)), ErrorKind::kInvalid);
      }
      if (mode == Mode::kZone) {
        unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        // A zone may escape "%", a space, or a byte that a host could also hold unescaped; "%2F"
        // is refused because "/" is not such a byte.
        if (seq != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return Error(fmt::format("invalid URL escape {}", Quote(seq)), ErrorKind::kInvalid);
        }
      }
      i += 3;
      continue;
    }
    // Raw non-ASCII bytes are accepted in a host; ASCII ones must be allowed there unescaped, so a
    // space fails.
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return Error(fmt::format("invalid character {} in host name", Quote(s.substr(i, 1))),
                   ErrorKind::kInvalid);
    }
    i++;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      // Together with the loop's own step this moves past all three bytes of the escape.
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether s could stand in a URL as it is. It is looser than ShouldEscape, accepting
// sub-delimiters and brackets that Escape would encode. A "%" passes without a look at its digits,
// so callers still run Unescape on the text.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    if (IsSubDelim(c)) continue;
    switch (c) {
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        continue;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// Takes the port with its colon. Empty text and a lone ":" both pass; after the colon only digits
// are allowed, and their value is not checked.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Looks at the still encoded text. "%" is let through for Unescape to check, and "@" because the
// authority is split at its last "@", which leaves earlier ones in here.
bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c) || IsSubDelim(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool ContainsCTLByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < ' ' || c == 0x7f) return true;
  }
  return false;
}

// Splits off "scheme:" when the text begins with a valid scheme.
Result<std::pair<std::string_view, std::string_view>> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); i++) {
    unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair<std::string_view, std::string_view>{{}, raw};
      continue;
    }
    if (c == ':') {
      // Only a colon at the very start is an error. With a name before it, "localhost:8080" reads
      // as the scheme "localhost" followed by "8080".
      if (i == 0) return Error("missing protocol scheme", ErrorKind::kInvalid);
      return std::pair<std::string_view, std::string_view>{raw.substr(0, i), raw.substr(i + 1)};
    }
    // Another byte before any colon, such as "/", means the text has no scheme and is a relative
    // reference.
    break;
  }
  return std::pair<std::string_view, std::string_view>{{}, raw};
}

// Checks the port and returns the host decoded, with brackets and port still in place. A bracketed
// host is searched for its last "]" first, because the colons inside an IPv6 address are not port
// separators.
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host", ErrorKind::kInvalid);
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Error(fmt::format("invalid port {} after host", Quote(colon_port)), ErrorKind::kInvalid);
    }
    // An IPv6 zone ("%25" and the zone name) follows the address inside the brackets.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      // The three pieces follow different escape rules. "[fe80::1%25en0]:80" splits into
      // "[fe80::1", "%25en0" and "]:80" and gives "[fe80::1%en0]:80"; String turns the "%" back
      // into "%25".
      FW_ASSIGN_OR_RETURN(std::string h1, Unescape(host.substr(0, zone), Mode::kHost));
      FW_ASSIGN_OR_RETURN(std::string h2, Unescape(host.substr(zone, close - zone), Mode::kZone));
      FW_ASSIGN_OR_RETURN(std::string h3, Unescape(host.substr(close), Mode::kHost));
      return h1 + h2 + h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return Error(fmt::format("invalid port {} after host", Quote(colon_port)), ErrorKind::kInvalid);
    }
  }
  return Unescape(host, Mode::kHost);
}

Error ParseAuthority(std::string_view authority, URL& url) {
  // The last "@" ends the user information, so "a@b@h" has the host "h".
  size_t at = authority.rfind('@');
  FW_ASSIGN_OR_RETURN(url.Host,
                      ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  // An empty Error means success. User stays unset here, which differs from "@h", where it is set
  // with an empty name.
  if (at == std::string_view::npos) return Error();
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error("net/url: invalid userinfo", ErrorKind::kInvalid);
  Userinfo user;
  // The first colon splits name from password, so "u:a:b" has the password "a:b". Splitting comes
  // before decoding, so an escaped colon in the name does not count.
  size_t colon = userinfo.find(':');
  FW_ASSIGN_OR_RETURN(user.Username, Unescape(userinfo.substr(0, colon), Mode::kUserPassword));
  if (colon != std::string_view::npos) {
    FW_ASSIGN_OR_RETURN(user.Password, Unescape(userinfo.substr(colon + 1), Mode::kUserPassword));
    // Keeps "u:" apart from "u", as both have an empty Password.
    user.PasswordSet = true;
  }
  url.User = std::move(user);
  return Error();
}

// Sets Path and RawPath together. "/a%20b" decodes to "/a b" and encodes back to the same text, so
// RawPath is empty; "/a%2Fb" decodes to "/a/b", which encodes differently, so RawPath keeps the
// original. Path is written before p is compared, so p must not point into url.Path.
Error SetPath(URL& url, std::string_view p) {
  FW_ASSIGN_OR_RETURN(url.Path, Unescape(p, Mode::kPath));
  if (Escape(url.Path, Mode::kPath) == p) {
    url.RawPath.clear();
  } else {
    url.RawPath = std::string(p);
  }
  return Error();
}

// The same pairing as SetPath, for Fragment and RawFragment.
Error SetFragment(URL& url, std::string_view f) {
  FW_ASSIGN_OR_RETURN(url.Fragment, Unescape(f, Mode::kFragment));
  if (Escape(url.Fragment, Mode::kFragment) == f) {
    url.RawFragment.clear();
  } else {
    url.RawFragment = std::string(f);
  }
  return Error();
}

Result<URL> ParseWithoutFragment(std::string_view raw) {
  if (ContainsCTLByte(raw)) return Error("net/url: invalid control character in URL", ErrorKind::kInvalid);
  URL url;
  // The request target "*" is not a path to be encoded; EscapedPath treats it specially as well.
  if (raw == "*") {
    url.Path = "*";
    return url;
  }
  FW_ASSIGN_OR_RETURN(auto split, GetScheme(raw));
  url.Scheme = std::string(split.first);
  for (char& c : url.Scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = split.second;

  size_t question = rest.find('?');
  // An empty RawQuery cannot show that there was a "?", so a lone trailing one is kept as a flag.
  if (question != std::string_view::npos && question == rest.size() - 1) {
    url.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (question != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  // With a scheme, text that does not start with "/" stays undivided: "mailto:x?y" gets Opaque "x"
  // and RawQuery "y", and no host or path.
  if (rest.empty() || rest[0] != '/') {
    if (!url.Scheme.empty()) {
      url.Opaque = std::string(rest);
      return url;
    }
    // Refuse what looks like a malformed scheme, such as cache_object:foo/bar.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon", ErrorKind::kInvalid);
    }
  }
  if ((!url.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    // The authority ends at the first "/", which stays with the path, so a path after an authority
    // is empty or begins with "/".
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    FW_RETURN_IF_ERROR(ParseAuthority(authority, url));
  }
  FW_RETURN_IF_ERROR(SetPath(url, rest));
  return url;
}

// Removes "." and ".." segments, keeping a leading "/" and a trailing one after a final "." or "..".
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  // An empty reference keeps the whole base path; a relative one replaces what follows the base's
  // last "/". Callers pass encoded paths, so that "%2F" is not mistaken for a separator here.
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref[0] != '/') {
    size_t slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full += ref;
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return "";

  // The result is built behind an extra "/", dropped at the end. "/a/b" with "../c" gives
  // "/a/../c": dst grows to "//a", ".." cuts it to "/", "c" makes it "//c", and the result is
  // "/c".
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      // Nothing is left to remove, so ".." at the root stays at the root: "/../a" gives "/a".
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view host_port) {
  std::string_view host = host_port;
  std::string_view port;
  size_t colon = host.rfind(':');
  // Without this check the last colon of "[::1]" would count as the start of a port; ":1]" is not
  // all digits, so the host stays whole and only loses its brackets. The returned views point into
  // host_port.
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string Userinfo::String() const {
  // Escaping turns a colon in the name into "%3A", so the first raw colon is the separator that
  // ParseAuthority looks for.
  std::string s = Escape(Username, Mode::kUserPassword);
  if (PasswordSet) {
    s += ':';
    s += Escape(Password, Mode::kUserPassword);
  }
  return s;
}

namespace {

// What may be user information in a URL text that does not parse: everything between the scheme's "//"
// (or the start) and the last "@". A password may hold "/", "?" or "#", which would end the authority
// early, so the last "@" anywhere counts. The text without it; `removed` gets the part taken out.
std::string WithoutUserinfo(std::string_view text, std::string_view* removed) {
  const size_t scheme_end = text.find("://");
  const size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  // The part taken out includes the "@" and points into text, so text must outlive it. When
  // nothing is taken out, `removed` is left as it was.
  if (removed != nullptr) *removed = text.substr(start, at + 1 - start);
  return std::string(text.substr(0, start)) + std::string(text.substr(at + 1));
}

// "parse <text>: <reason>" for a URL that does not parse, with no user information in either part: a
// quoted piece of the reason that comes from the user information (a port cut out of "user:pass") is
// replaced too.
Error ParseError(std::string_view text, std::string_view reason) {
  std::string_view removed;
  const std::string shown = WithoutUserinfo(text, &removed);
  std::string why(reason);
  if (!removed.empty()) {
    for (size_t open = why.find('"'); open != std::string::npos; open = why.find('"', open + 1)) {
      size_t close = open + 1;
      while (close < why.size() && why[close] != '"') close += why[close] == '\\' ? 2 : 1;
      if (close >= why.size()) break;
      const std::string_view inner = std::string_view(why).substr(open + 1, close - open - 1);
      if (!inner.empty() && removed.find(inner) != std::string_view::npos) {
        why.replace(open + 1, inner.size(), "xxxxx");
        // The closing quote now sits after the opening one and five x's. The search has to go on
        // from there, or this quote would be taken for the next opening one.
        close = open + 6;
      }
      open = close;
    }
  }
  return Error(fmt::format("parse {}: {}", Quote(shown), why), ErrorKind::kInvalid);
}

}  // namespace

Result<URL> URL::Parse(std::string_view text) {
  // The fragment is cut first, so a "?" or "/" after "#" cannot be taken for a query or path.
  size_t hash = text.find('#');
  std::string_view without_fragment = text.substr(0, hash);
  Result<URL> url = ParseWithoutFragment(without_fragment);
  if (!url.ok()) return ParseError(without_fragment, url.error().message());
  // A "#" with nothing after it is dropped and does not come back in String.
  if (hash != std::string_view::npos && hash + 1 < text.size()) {
    if (Error err = SetFragment(*url, text.substr(hash + 1)); !err.ok())
      return ParseError(text, err.message());
  }
  return url;
}

std::string URL::EscapedPath() const {
  // RawPath counts only while it still decodes to Path, so code that changes Path alone gets the
  // new path encoded, not the stale spelling. "/a!b" is sent unchanged this way, although Escape
  // alone would give "/a%21b".
  if (!RawPath.empty() && ValidEncoded(RawPath, Mode::kPath)) {
    Result<std::string> p = Unescape(RawPath, Mode::kPath);
    if (p.ok() && *p == Path) return RawPath;
  }
  if (Path == "*") return "*";
  return Escape(Path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && ValidEncoded(RawFragment, Mode::kFragment)) {
    Result<std::string> f = Unescape(RawFragment, Mode::kFragment);
    if (f.ok() && *f == Fragment) return RawFragment;
  }
  return Escape(Fragment, Mode::kFragment);
}

std::string URL::String() const {
  std::string buf;
  if (!Scheme.empty()) {
    buf += Scheme;
    buf += ':';
  }
  if (!Opaque.empty()) {
    buf += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!Host.empty() || !Path.empty() || User) buf += "//";
      if (User) {
        buf += User->String();
        buf += '@';
      }
      if (!Host.empty()) buf += Escape(Host, Mode::kHost);
    }
    std::string path = EscapedPath();
    // Keeps a path set without its leading "/" from running into the host: "h" and "a" print as
    // "//h/a".
    if (!path.empty() && path[0] != '/' && !Host.empty()) buf += '/';
    // An empty buffer means neither scheme nor authority came before, so a path "a:b" is written
    // as "./a:b".
    if (buf.empty()) {
      // A relative path whose first segment holds a colon would read as a scheme (RFC 3986 section 4.2).
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    // Without an authority, a path that begins with two slashes would read back as one: "/." keeps it a
    // path and means the same once dot segments are removed.
    if (Scheme.empty() && Host.empty() && !User && path.compare(0, 2, "//") == 0) buf += "/.";
    buf += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    buf += '?';
    buf += RawQuery;
  }
  if (!Fragment.empty()) {
    buf += '#';
    buf += EscapedFragment();
  }
  return buf;
}

std::string URL::StringWithoutUser() const {
  if (!User) return String();
  URL copy = *this;
  copy.User.reset();
  return copy.String();
}

std::string URL::RequestURI() const {
  std::string result = Opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.substr(0, 2) == "//") {
    // Parse does not produce an Opaque that begins with "//"; one set by code is sent in absolute
    // form, with the scheme in front.
    result = Scheme + ":" + result;
  }
  if (ForceQuery || !RawQuery.empty()) {
    result += '?';
    result += RawQuery;
  }
  return result;
}

std::string URL::Hostname() const { return std::string(SplitHostPort(Host).first); }

// Empty both for "h" and for "h:".
std::string URL::Port() const { return std::string(SplitHostPort(Host).second); }

URL URL::ResolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.Scheme.empty()) url.Scheme = Scheme;
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.User) {
    // An absolute reference only has its dot segments removed.
    (void)SetPath(url, ResolvePath(ref.EscapedPath(), ""));  // an escaped path always sets
    // The reference names its own authority, so the host and user information of this URL are not
    // carried over.
    return url;
  }
  if (!ref.Opaque.empty()) {
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  // A reference with neither path nor query keeps this URL's query, so "#f" only changes the
  // fragment. ForceQuery is tested because a bare "?" replaces the query with an empty one.
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    url.RawQuery = RawQuery;
    if (ref.Fragment.empty()) {
      url.Fragment = Fragment;
      url.RawFragment = RawFragment;
    }
  }
  url.Host = Host;
  url.User = User;
  (void)SetPath(url, ResolvePath(EscapedPath(), ref.EscapedPath()));  // an escaped path always sets
  return url;
}

std::string QueryEscape(std::string_view text) { return Escape(text, Mode::kQueryComponent); }

std::string PathEscape(std::string_view text) { return Escape(text, Mode::kPathSegment); }

std::string LoggableURL(std::string_view text) {
  Result<URL> url = URL::Parse(text);
  if (url.ok()) return url->StringWithoutUser();
  return WithoutUserinfo(text, nullptr);
}

}  // namespace fernwick::core::http
