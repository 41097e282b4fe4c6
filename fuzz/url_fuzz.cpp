// URLs come from configuration files, annotations and Location headers of peers.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernwick::core::http;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fernwick::core::Result<URL> u = URL::Parse(text);
  if (!u.ok()) return 0;
  (void)u->RequestURI();
  (void)u->Hostname();
  (void)u->Port();
  (void)u->StringWithoutUser();
  static const URL base = URL::Parse("http://a/b/c/d;p?q").value();
  (void)base.ResolveReference(*u);
  // What prints reads back the same, where it reads back at all: like the URLs of Go's net/url, an escaped
  // non-ASCII byte in an IPv6 zone does not.
  std::string printed = u->String();
  fernwick::core::Result<URL> again = URL::Parse(printed);
  if (again.ok() && again->String() != printed) std::abort();
  return 0;
}
