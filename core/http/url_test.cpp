#include "core/http/url.h"

#include <gtest/gtest.h>

namespace fernwick::core::http {
namespace {

TEST(URL, ParseAndPrint) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* path;
    const char* query;
    const char* printed;  // nullptr: the text itself
  };
  const Case cases[] = {
      {"https://hec.example:8088/services/collector?channel=1#frag", "https", "hec.example:8088",
       "/services/collector", "channel=1", nullptr},
      {"HTTP://Example.COM/", "http", "Example.COM", "/", "", "http://Example.COM/"},
      {"unix:///var/run/docker.sock", "unix", "", "/var/run/docker.sock", "", nullptr},
      {"http://[::1]:8080/x", "http", "[::1]:8080", "/x", "", nullptr},
      {"/info?x=1", "", "", "/info", "x=1", nullptr},
      {"/a%20b/c%2Fd", "", "", "/a b/c/d", "", nullptr},  // the raw path is kept where it differs
      {"http://h/p?", "http", "h", "/p", "", nullptr},    // force query
      {"//other:2/x", "", "other:2", "/x", "", nullptr},
      {"http://h/path with space", "http", "h", "/path with space", "", "http://h/path%20with%20space"},
      {"mailto:someone", "mailto", "", "", "", nullptr},
      // Escaped slashes that begin a path without a host stay a path, not a host, when printed.
      {"%2F%2Fevil.example/x<", "", "", "//evil.example/x<", "", "/.//evil.example/x%3C"},
      {"/%2f\xff", "", "", "//\xff", "", "/.//%FF"},
  };
  for (const Case& c : cases) {
    Result<URL> u = URL::Parse(c.text);
    ASSERT_TRUE(u.ok()) << c.text << ": " << u.error().message();
    EXPECT_EQ(u->Scheme, c.scheme) << c.text;
    EXPECT_EQ(u->Host, c.host) << c.text;
    EXPECT_EQ(u->Path, c.path) << c.text;
    EXPECT_EQ(u->RawQuery, c.query) << c.text;
    EXPECT_EQ(u->String(), c.printed ? c.printed : c.text);
    Result<URL> again = URL::Parse(u->String());
    ASSERT_TRUE(again.ok()) << u->String();
    EXPECT_EQ(again->Host, u->Host) << c.text;
    EXPECT_EQ(again->String(), u->String()) << c.text;
  }
  URL mail = URL::Parse("mailto:someone").value();
  EXPECT_EQ(mail.Opaque, "someone");
}

TEST(URL, UserInformation) {
  URL u = URL::Parse("https://admin:p%40ss@hec:8088/services").value();
  ASSERT_TRUE(u.User);
  EXPECT_EQ(u.User->Username, "admin");
  EXPECT_EQ(u.User->Password, "p@ss");
  EXPECT_EQ(u.String(), "https://admin:p%40ss@hec:8088/services");
  EXPECT_EQ(u.StringWithoutUser(), "https://hec:8088/services");
  EXPECT_EQ(u.Hostname(), "hec");
  EXPECT_EQ(u.Port(), "8088");
  URL v6 = URL::Parse("http://[fe80::1%25eth0]:80/").value();
  EXPECT_EQ(v6.Hostname(), "fe80::1%eth0");
  EXPECT_EQ(v6.Port(), "80");

  EXPECT_EQ(LoggableURL("https://admin:secret@hec:8088/x"), "https://hec:8088/x");
  // A text that does not parse still loses its credentials.
  EXPECT_EQ(LoggableURL("https://admin:sec ret@hec:80%zz/x"), "https://hec:80%zz/x");
  EXPECT_EQ(LoggableURL("hec:8088"), "hec:8088");
}

TEST(URL, Errors) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"127.0.0.1:3128", "parse \"127.0.0.1:3128\": first path segment in URL cannot contain colon"},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"http://[::1/x", "parse \"http://[::1/x\": missing ']' in host"},
      {"http://h:port/", "parse \"http://h:port/\": invalid port \":port\" after host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/\n", "parse \"http://h/\\n\": net/url: invalid control character in URL"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      // User information never shows, also where it is what does not parse.
      {"http://us{er@h/", "parse \"http://h/\": net/url: invalid userinfo"},
      {"ht!tp://user:PASSWORD@127.0.0.1:1/x",
       "parse \"ht!tp://127.0.0.1:1/x\": first path segment in URL cannot contain colon"},
      {"http://user:pa/ss@h/", "parse \"http://h/\": invalid port \"xxxxx\" after host"},
      {"http://user:pa ss@h/%zz#x", "parse \"http://h/%zz\": net/url: invalid userinfo"},
  };
  for (const Case& c : cases) {
    Result<URL> u = URL::Parse(c.text);
    ASSERT_FALSE(u.ok()) << c.text;
    EXPECT_EQ(u.error().message(), c.message);
    EXPECT_TRUE(u.error().Is(ErrorKind::kInvalid));
  }
}

TEST(URL, ResolveReference) {
  // RFC 3986 section 5.4.
  URL base = URL::Parse("http://a/b/c/d;p?q").value();
  struct Case {
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},
      {"..", "http://a/b/"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"https://other/x/../y", "https://other/y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base.ResolveReference(URL::Parse(c.ref).value()).String(), c.want) << c.ref;
  }
}

TEST(URL, RequestURIAndEscapes) {
  EXPECT_EQ(URL::Parse("http://h").value().RequestURI(), "/");
  EXPECT_EQ(URL::Parse("http://h/a%2Fb?x=1").value().RequestURI(), "/a%2Fb?x=1");
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("ns/pod name"), "ns%2Fpod%20name");
}

}  // namespace
}  // namespace fernwick::core::http
