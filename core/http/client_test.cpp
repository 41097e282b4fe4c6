// The client against real peers over loopback TCP and a Unix socket.
#include "core/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace fernwick::core::http {
namespace {

using ::fernwick::testing::HttpAnswer;
using ::fernwick::testing::HttpServer;
using ::testing::HasSubstr;

URL U(std::string_view text) { return URL::Parse(text).value(); }

std::shared_ptr<Client> MakeClient(const std::string& url) {
  ClientConfiguration conf;
  conf.Url = U(url);
  Result<std::shared_ptr<Client>> client = NewClient(conf);
  EXPECT_TRUE(client.ok()) << client.error().message();
  return *client;
}

TEST(Client, GetAndPost) {
  HttpServer server;
  server.Answer("/info", HttpAnswer::Json(200, R"({"name":"node-1"})"));
  server.Handle("/echo",
                [](const ::fernwick::testing::HttpRequest& r) { return HttpAnswer::Text(200, r.body); });
  auto client = MakeClient(server.url());

  ClientRequest get;
  get.Url = U("/info?x=1");
  auto resp = client->Do(get);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  nlohmann::json doc;
  ASSERT_TRUE((*resp)->BodyJSON(&doc).ok());
  EXPECT_EQ(doc["name"], "node-1");
  EXPECT_TRUE((*resp)->IsJSON());
  EXPECT_EQ((*resp)->Raw()->StatusCode, 200);
  (*resp)->Close();

  BytesReader body("hello");
  ClientRequest post;
  post.Url = U("/echo");
  post.Body = &body;
  resp = client->Do(post);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ((*resp)->BodyText().value(), "hello");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/info?x=1");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, "hello");
  EXPECT_EQ(reqs[1].connection, 1);
}

}  // namespace
}  // namespace fernwick::core::http
