// Requests through a forward proxy: credentials reach the proxy and nothing else, and the environment's
// proxy settings are not used.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/http/client.h"
#include "core/log/log.h"
#include "testing/forward_proxy.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace fernwick::core::http {
namespace {

using ::fernwick::testing::ForwardProxy;
using ::fernwick::testing::HttpAnswer;
using ::fernwick::testing::HttpServer;
using ::testing::HasSubstr;

// The header value the client has to build from the user and password that the tests configure.
// The same string also serves as a ready-made header where a request brings its own.
constexpr char kProxyAuthorization[] = "Basic dXNlcjpzM2NyZXQ=";  // user:s3cret

// Builds a new client on every call, so a change made to conf between two calls takes effect and
// no open connection or tunnel carries over. The request comes by value, which lets the default
// "/info" be filled in without touching the caller's copy. A failure of NewClient and one of Do
// both come back as the error.
Result<std::string> Fetch(const ClientConfiguration& conf, ClientRequest req = {}) {
  FW_ASSIGN_OR_RETURN(std::shared_ptr<Client> client, NewClient(conf));
  if (!req.Url) req.Url = URL::Parse("/info").value();
  FW_ASSIGN_OR_RETURN(std::unique_ptr<ClientResponse> resp, client->Do(req));
  return resp->BodyText();
}

TEST(ClientProxy, PlainHttpThroughTheProxy) {
  HttpServer server;
  server.Answer("/info", HttpAnswer::Text(200, "via proxy"));
  ForwardProxy proxy("user:s3cret");
  ClientConfiguration conf;
  conf.Url = URL::Parse(server.url()).value();
  conf.ProxyURL = proxy.url();
  conf.ProxyBasicAuthorization = "user:s3cret";

  Result<std::string> body = Fetch(conf);
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(*body, "via proxy");
  // An ASSERT, because the lines below index the first element.
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "GET");
  // For plain http the proxy gets the whole URL as its target, since that is all it has to find
  // the destination by.
  EXPECT_EQ(proxy.requests()[0].target, server.url() + "/info");
  EXPECT_EQ(proxy.requests()[0].headers.Get("Proxy-Authorization"), kProxyAuthorization);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_FALSE(server.requests()[0].headers.Has("Proxy-Authorization"));

  // Wrong credentials: the proxy's refusal is the answer.
  conf.ProxyBasicAuthorization = "user:wrong";
  // Fetch turns the 407 into an error like any other unsuccessful status.
  EXPECT_EQ(Fetch(conf).error().http_status(), 407);
}

TEST(ClientProxy, CredentialsNeverReachTheDestination) {
  ::fernwick::testing::TempDir dir;
  ::fernwick::testing::TestCA ca(dir.path());
  HttpServer server({.tls = ca.IssueServer("server")});
  server.Answer("/info", HttpAnswer::Text(200, "tunnelled"));
  ForwardProxy proxy("user:s3cret");
  ClientConfiguration conf;
  conf.Url = URL::Parse(server.url()).value();
  // The server's certificate was issued by this CA, so the handshake inside the tunnel can be
  // verified against it.
  conf.CAPath = ca.ca_file();
  conf.ProxyURL = proxy.url();
  conf.ProxyBasicAuthorization = "user:s3cret";

  // Through a tunnel the destination reads every header the client writes after CONNECT.
  Result<std::string> body = Fetch(conf);
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(*body, "tunnelled");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  // CONNECT names only host and port. The path "/info" travels inside the tunnel, where the proxy
  // does not see it.
  EXPECT_EQ(proxy.requests()[0].target, fmt::format("127.0.0.1:{}", server.port()));
  EXPECT_EQ(proxy.requests()[0].headers.Get("Proxy-Authorization"), kProxyAuthorization);

  // A request's own Proxy-Authorization goes to the proxy in place of the configured one.
  ClientRequest own;
  own.Headers.Set("Proxy-Authorization", kProxyAuthorization);
  // The configured password is now wrong, so this fetch can succeed only if the request's own
  // header was the one used.
  conf.ProxyBasicAuthorization = "user:wrong";
  body = Fetch(conf, own);
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(proxy.requests().back().headers.Get("Proxy-Authorization"), kProxyAuthorization);

  // Credentials without a proxy go nowhere.
  conf.ProxyURL.clear();
  ASSERT_TRUE(Fetch(conf).ok());

  // Two fetches through the tunnel and one direct. Checking the count first keeps the loop from
  // passing on an empty list.
  ASSERT_EQ(server.request_count(), 3u);
  for (const auto& r : server.requests()) EXPECT_FALSE(r.headers.Has("Proxy-Authorization"));
}

TEST(ClientProxy, EnvironmentProxiesAreIgnored) {
  HttpServer server;
  server.Answer("/info", HttpAnswer::Text(200, "direct"));
  ForwardProxy proxy;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    setenv(name, proxy.url().c_str(), 1);
  }
  ClientConfiguration conf;
  conf.Url = URL::Parse(server.url()).value();
  Result<std::string> body = Fetch(conf);
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    // The variables belong to the whole process. They go before the first ASSERT, which would
    // leave the test and let later ones see them.
    unsetenv(name);
  }
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(*body, "direct");
  // A proxy that forwarded the request would deliver "direct" as well, so only its empty list
  // proves that it was bypassed.
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(ClientProxy, BadProxyURLs) {
  log::SetLevel("debug");
  ::testing::internal::CaptureStdout();
  ClientConfiguration conf;
  conf.ProxyURL = "127.0.0.1:3128";  // no scheme: the first segment holds a colon
  // The proxy URL is checked while the client is built, so no request is needed to see the error.
  Error err = NewClient(conf).error();
  std::string out = ::testing::internal::GetCapturedStdout();
  log::SetLevel("info");
  EXPECT_THAT(err.message(), HasSubstr("first path segment in URL cannot contain colon"));
  EXPECT_THAT(out, HasSubstr("Failed to construct Proxy from url 127.0.0.1:3128"));

  // This one parses, so the refusal is about the scheme alone.
  conf.ProxyURL = "ftp://proxy:21";
  EXPECT_EQ(NewClient(conf).error().message(), "unsupported proxy scheme \"ftp\"");
}

}  // namespace
}  // namespace fernwick::core::http
